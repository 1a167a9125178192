/*
 * Turns release and file facts into the update list's text fields and back, each parser taking
 * only the exact spelling its formatter writes. Instants use whole-day arithmetic on years that
 * begin on 1 March, and a parsed instant is printed again and compared. ReleaseContents::Add feeds
 * each file's big-endian record into a running SHA-256 and counts it, and ReleaseMessage joins the
 * prefix, version, expiry, count and digest.
 */
#include "signature/release.h"

#include <charconv>

namespace signature {

namespace {

// Separates release messages from anything else a publisher's key signs.
constexpr std::string_view kMessagePrefix{"farnolix-release-v1\0", 20};
constexpr int64_t kSecondsPerDay = 86400;
constexpr char kInstantZone = 'Z';
constexpr size_t kInstantDigits = 14;
constexpr char kFieldBlank = ' ';

// Writes the lowest bytes of value, most significant first: 5 in 4 bytes is 00 00 00 05; a
// negative instant cast to uint64_t keeps its two's-complement bits.
void AppendBigEndian(std::string& out, uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
    out += static_cast<char>(value >> shift & 0xff);
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, counted
// in eras of 400 years (146097 days) that begin on 1 March, so that the leap
// day is the last day of its year.
int64_t DaysFromDate(int64_t year, int month, int day) {
  // January and February count in the year before, so 1970-01-01 runs as year 1969, month index
  // 10: dayOfYear 306, era 4, yearOfEra 369, dayOfEra 135080, and 4 × 146097 + 135080 − 719468 =
  // 0.
  year -= month <= 2 ? 1 : 0;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  int64_t dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

void DateFromDays(int64_t days, int64_t& year, int& month, int& day) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t dayOfEra = days - era * 146097;
  // Taking out leap days before dividing by 365 gives the year: dayOfEra 135080 becomes 135080 −
  // 92 + 3 − 0 = 134991, so year 369, dayOfYear 306, month 1, day 1, year 369 + 1600 + 1 = 1970.
  int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

// Integer division truncates toward zero; this rounds down, so instant −1 gives day −1 and second
// 86399, that is 19691231235959Z.
int64_t FloorDivide(int64_t value, int64_t by) {
  int64_t quotient = value / by;
  return quotient * by > value ? quotient - 1 : quotient;
}

// Left-pads with zeros; within the instant range every value passed is non-negative and no wider
// than its field.
void AppendDigits(std::string& text, int64_t value, int width) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text.append(static_cast<size_t>(width) - static_cast<size_t>(end - digits), '0');
  text.append(digits, end);
}

// A decimal number without sign or leading zeros (0 itself is "0").
bool ParseDecimal(std::string_view text, uint64_t& value) {
  // Leading zeros are refused so each number has one spelling; a sign, an overflow or anything
  // after the digits also gives false.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
  return problem == std::errc() && end == text.data() + text.size();
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Lower-case hex only, so that a digest has one spelling.
bool ParseHex(std::string_view hex, std::string& bytes) {
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  bytes.clear();
  if (hex.size() % 2 != 0) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = nibble(hex[i]), low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes += static_cast<char>(high << 4 | low);
  }
  return true;
}

// Cuts the next blank-separated part off the front of text.
std::string_view NextPart(std::string_view& text) {
  // Without a blank the whole text is the part and nothing remains; two blanks in a row give an
  // empty part, which every caller's parser refuses.
  size_t blank = text.find(kFieldBlank);
  std::string_view part = text.substr(0, blank);
  text = blank == std::string_view::npos ? std::string_view() : text.substr(blank + 1);
  return part;
}

}  // namespace

std::string InstantText(int64_t instant) {
  if (instant < kEarliestInstant || instant > kLatestInstant) return "";
  int64_t days = FloorDivide(instant, kSecondsPerDay);
  int64_t second = instant - days * kSecondsPerDay;
  int64_t year = 0;
  int month = 0, day = 0;
  DateFromDays(days, year, month, day);
  std::string text;
  AppendDigits(text, year, 4);
  AppendDigits(text, month, 2);
  AppendDigits(text, day, 2);
  AppendDigits(text, second / 3600, 2);
  AppendDigits(text, second / 60 % 60, 2);
  AppendDigits(text, second % 60, 2);
  return text + kInstantZone;
}

bool ParseInstantText(std::string_view text, int64_t& instant) {
  if (text.size() != kInstantDigits + 1 || text.back() != kInstantZone) return false;
  for (size_t i = 0; i < kInstantDigits; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  auto number = [&](size_t first, size_t count) {
    int value = 0;
    for (size_t i = first; i < first + count; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  int month = number(4, 2), day = number(6, 2);
  int hour = number(8, 2), minute = number(10, 2), second = number(12, 2);
  // These bounds let through a day the month lacks, such as 31 February, and year 0000; both are
  // settled below.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return false;
  // The round trip refuses them: 20260231000000Z computes to 3 March 2026 and prints as
  // 20260303000000Z, and a year before 1601 prints as empty.
  instant =
      DaysFromDate(number(0, 4), month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // A day that its month does not have comes back as another date.
  return InstantText(instant) == text;
}

std::string FileField(const SignedFileFacts& facts) {
  return InstantText(facts.instant) + kFieldBlank + std::to_string(facts.length) + kFieldBlank +
         Hex(facts.digest);
}

bool ParseFileField(std::string_view field, SignedFileFacts& facts) {
  std::string_view instant = NextPart(field);
  std::string_view length = NextPart(field);
  std::string_view digest = field;
  // The digest is everything after the second blank, so extra blanks or upper-case hex fail the
  // 64-character or ParseHex check.
  return ParseInstantText(instant, facts.instant) && ParseDecimal(length, facts.length) &&
         facts.length <= static_cast<uint64_t>(INT64_MAX) && digest.size() == 2 * kDigestSize &&
         ParseHex(digest, facts.digest);
}

std::string ReleaseField(const ReleaseFacts& facts) {
  return std::to_string(facts.version) + kFieldBlank + InstantText(facts.expiry) + kFieldBlank +
         Ed25519Text(facts.signature);
}

bool ParseReleaseField(std::string_view field, ReleaseFacts& facts) {
  std::string_view version = NextPart(field);
  std::string_view expiry = NextPart(field);
  return ParseDecimal(version, facts.version) && ParseInstantText(expiry, facts.expiry) &&
         ParseEd25519Text(field, kSignatureSize, facts.signature);
}

// A record is the name's length in 4 bytes, the name, the instant and length in 8 bytes each, then
// the raw digest; the length prefix keeps names from running into the next field.
void ReleaseContents::Add(std::string_view name, const SignedFileFacts& facts) {
  std::string record;
  record.reserve(4 + name.size() + 16 + facts.digest.size());
  AppendBigEndian(record, name.size(), 4);
  record += name;
  AppendBigEndian(record, static_cast<uint64_t>(facts.instant), 8);
  AppendBigEndian(record, facts.length, 8);
  record += facts.digest;
  digest_.Add(record.data(), record.size());
  ++count_;
}

// A 20-byte prefix with its closing zero, then version, expiry and count as 8-byte big-endian
// values and the contents digest, so the signature also fixes how many files there are.
std::string ReleaseMessage(uint64_t version, int64_t expiry, uint64_t count,
                           std::string_view contentsDigest) {
  std::string message(kMessagePrefix);
  AppendBigEndian(message, version, 8);
  AppendBigEndian(message, static_cast<uint64_t>(expiry), 8);
  AppendBigEndian(message, count, 8);
  message += contentsDigest;
  return message;
}

}  // namespace signature
