/*
 * Reads a request head from the bytes a client sent. HeadEnd finds where the head stops, and
 * ParseHead splits its request line and keeps three header fields. RouteTarget maps the target to
 * the list, a file name or nothing, and the date helpers decide a 304 from If-Modified-Since.
 * Parsing gives up at the first line that breaks the rules, so `understood` stays false. Dates are
 * compared in whole seconds since 1970, with file times converted by platform::InstantOfFileTime.
 */
#include "server/request.h"

#include <algorithm>
#include <ctime>
#include <string_view>
#include <vector>

#include "platform/file_time.h"
#include "text/ascii.h"

namespace server {

namespace {

// Returns the offset just past any leading "\r\n" or "\n" lines, so "\r\n\nGET" gives 3. At the
// end of the string, compare sees an empty substring, which matches neither ending, so the loop
// stops.
size_t SkipEmptyLines(const std::string& received) {
  size_t start = 0;
  for (;;) {
    if (received.compare(start, 2, "\r\n") == 0)
      start += 2;
    else if (received.compare(start, 1, "\n") == 0)
      start += 1;
    else
      return start;
  }
}

// The token characters of HTTP: letters, digits and the listed punctuation. Blanks, colons and
// controls are not among them.
bool IsTokenByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsTokenByte(c)) return false;
  return true;
}

// HTTP/1.0, HTTP/1.1 and any other 1.x.
bool IsHttpOneVersion(std::string_view version) {
  // "HTTP/1." must be followed by at least one digit and only digits: "HTTP/1.1" and "HTTP/1.10"
  // pass, while "HTTP/1." is too short.
  if (version.size() < 8 || version.substr(0, 7) != "HTTP/1.") return false;
  for (char c : version.substr(7))
    if (c < '0' || c > '9') return false;
  return true;
}

// A header line: a field name, a colon, a value; or the continuation of the
// field before (a line that begins with a blank or TAB).
bool IsHeaderLine(std::string_view line, bool afterField) {
  // The caller never passes an empty line. A continuation is only accepted once a field has been
  // seen.
  if (line.front() == ' ' || line.front() == '\t') return afterField;
  size_t colon = line.find(':');
  // The name before the first colon must be a non-empty token, so "Host : x" fails because of the
  // blank before the colon.
  return colon != std::string_view::npos && IsToken(line.substr(0, colon));
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  // Rounds the era toward minus infinity for negative years.
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t yearOfEra = year - era * 400;
  int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Matches case-sensitively and gives 0 for an unknown name.
int MonthNumber(std::string_view name) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (name == kMonths[i]) return i + 1;
  return 0;
}

// Reads the digits of text, all of them; false for an empty or other text.
bool ReadNumber(std::string_view text, int64_t& value) {
  // At most four digits, which is enough for a year and keeps the value small.
  if (text.empty() || text.size() > 4) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// "08:49:37" as seconds of the day.
bool ReadClock(std::string_view text, int64_t& seconds) {
  int64_t hour = 0;
  int64_t minute = 0;
  int64_t second = 0;
  // A second of 60 is allowed for a leap second.
  if (text.size() != 8 || text[2] != ':' || text[5] != ':' ||
      !ReadNumber(text.substr(0, 2), hour) || !ReadNumber(text.substr(3, 2), minute) ||
      !ReadNumber(text.substr(6, 2), second) || hour > 23 || minute > 59 || second > 60)
    return false;
  seconds = hour * 3600 + minute * 60 + second;
  return true;
}

// Splits only at spaces. A run of spaces makes no empty word, so the asctime form "Nov  6" gives
// "Nov" and "6".
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t start = 0;
  while (start < text.size()) {
    if (text[start] == ' ') {
      ++start;
      continue;
    }
    size_t end = std::min(text.find(' ', start), text.size());
    words.push_back(text.substr(start, end - start));
    start = end;
  }
  return words;
}

// An HTTP date as seconds since 1970: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" or "Sun Nov  6 08:49:37 1994".
bool ReadHttpDate(std::string_view text, int64_t& unixSeconds) {
  std::vector<std::string_view> words = Words(text);
  int64_t year = 0;
  int64_t day = 0;
  int64_t clock = 0;
  int month = 0;
  // The form "Sun, 06 Nov 1994 08:49:37 GMT". The weekday is not checked against the date, and a
  // one-digit day is taken.
  if (words.size() == 6 && words[5] == "GMT" && words[0].ends_with(",")) {
    month = MonthNumber(words[2]);
    if (!ReadNumber(words[1], day) || !ReadNumber(words[3], year) || words[3].size() != 4 ||
        !ReadClock(words[4], clock))
      return false;
  } else if (words.size() == 4 && words[3] == "GMT" && words[0].ends_with(",")) {
    // The form "Sunday, 06-Nov-94 08:49:37 GMT", with the date as a single word.
    std::string_view date = words[1];  // 06-Nov-94
    if (date.size() != 9 || date[2] != '-' || date[6] != '-' ||
        !ReadNumber(date.substr(0, 2), day) || !ReadNumber(date.substr(7, 2), year) ||
        !ReadClock(words[2], clock))
      return false;
    month = MonthNumber(date.substr(3, 3));
    // A two-digit year more than 50 years ahead is of the century before.
    year += year < 70 ? 2000 : 1900;
  } else if (words.size() == 5) {
    // The asctime form has no zone, and its weekday word is not read.
    month = MonthNumber(words[1]);
    if (!ReadNumber(words[2], day) || !ReadClock(words[3], clock) || !ReadNumber(words[4], year) ||
        words[4].size() != 4)
      return false;
  } else {
    return false;
  }
  // A month name that was not recognized comes back as 0 here.
  if (month == 0 || day < 1 || day > 31) return false;
  // "Sun, 06 Nov 1994 08:49:37 GMT" gives 9075 days * 86400 + 31777 = 784111777.
  unixSeconds = DaysFromCivil(year, month, static_cast<int>(day)) * 86400 + clock;
  return true;
}

}  // namespace

// Looks for a newline followed directly by "\n" or "\r\n", which is an empty line, so mixed line
// ends are accepted. For "GET / HTTP/1.0\r\n\r\n" the newline at 15 is followed by "\r\n", giving
// 18. The search begins after the skipped leading lines, so those do not end the head.
size_t HeadEnd(const std::string& received) {
  size_t start = SkipEmptyLines(received);
  for (size_t newline = received.find('\n', start); newline != std::string::npos;
       newline = received.find('\n', newline + 1)) {
    if (received.compare(newline + 1, 1, "\n") == 0) return newline + 2;
    if (received.compare(newline + 1, 2, "\r\n") == 0) return newline + 3;
  }
  return std::string::npos;
}

RequestLine ParseHead(const std::string& head) {
  RequestLine request;
  // Skips the same leading lines as HeadEnd, so both functions start at the same request line.
  std::string_view rest = std::string_view(head).substr(SkipEmptyLines(head));
  bool first = true;
  bool afterField = false;
  while (!rest.empty()) {
    size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    // A last line without a newline is still read.
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Anything after the empty line is ignored.
    if (line.empty()) break;  // the end of the head
    if (first) {
      size_t firstBlank = line.find(' ');
      size_t lastBlank = line.rfind(' ');
      // Needs two different blanks: "GET /" has only one and fails.
      if (firstBlank == std::string_view::npos || firstBlank == lastBlank) return request;
      request.method = line.substr(0, firstBlank);
      // "GET /a b HTTP/1.0" gives the target "/a b".
      request.target = line.substr(firstBlank + 1, lastBlank - firstBlank - 1);
      request.version = line.substr(lastBlank + 1);
      // Fields already set stay filled, but `understood` stays false.
      if (!IsToken(request.method) || request.target.empty() || !IsHttpOneVersion(request.version))
        return request;
      first = false;
    } else {
      if (!IsHeaderLine(line, afterField)) return request;
      afterField = true;
      size_t colon = line.find(':');
      // A continuation line without a colon adds nothing, and its text is not joined to the field
      // before it.
      if (colon == std::string_view::npos) continue;
      // Field names are matched without regard to case. A repeated field replaces the earlier
      // value.
      std::string field = text::AsciiLower(line.substr(0, colon));
      std::string_view value = TrimBlanks(line.substr(colon + 1));
      if (field == "if-modified-since") request.ifModifiedSince = value;
      if (field == "referer") request.referer = value;
      if (field == "user-agent") request.userAgent = value;
    }
  }
  // Reached only when no line failed, so the head is understood exactly when a valid request line
  // was read.
  request.understood = !first;
  return request;
}

// The scheme is matched without regard to case. The path must then equal the page exactly, or
// begin with the page followed by "?FITX=".
Route RouteTarget(const std::string& target, const std::string& page) {
  std::string_view path = target;
  if (text::AsciiUpper(std::string(path.substr(0, 7))) == "HTTP://") {
    // The host ends at the first slash; a host with a "?" or "#" is none, as
    // those would end it before (and nginx reads it so).
    size_t slash = path.find('/', 7);
    if (slash == std::string_view::npos) return {};
    if (path.substr(7, slash - 7).find_first_of("?#") != std::string_view::npos) return {};
    path = path.substr(slash);
  }
  // Any other query on the page, such as "?x", matches neither test and gives NotFound.
  if (path == page) return {Answer::List, ""};
  std::string fileQuery = page + "?FITX=";
  if (path.size() >= fileQuery.size() && path.substr(0, fileQuery.size()) == fileQuery)
    return {Answer::File, std::string(path.substr(fileQuery.size()))};
  return {};
}

std::string HttpDate(uint64_t utcFileTime) {
  int64_t seconds = platform::InstantOfFileTime(utcFileTime);
  // An empty result makes NotModifiedHead leave out Last-Modified.
  if (seconds < 0) return "";
  std::time_t moment = static_cast<std::time_t>(seconds);
  std::tm utc{};
  if (gmtime_r(&moment, &utc) == nullptr) return "";
  char text[64];
  // strftime gives 0 when the text does not fit, and that 0 is turned into an empty string.
  return std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc) > 0 ? text : "";
}

bool UnchangedSince(const std::string& httpDate, uint64_t utcFileTime, int64_t nowUnixSeconds) {
  int64_t since = 0;
  // A date that cannot be read, or one later than now, makes the answer a full send.
  if (!ReadHttpDate(httpDate, since) || since > nowUnixSeconds) return false;
  int64_t written = platform::InstantOfFileTime(utcFileTime);
  // With the field at 784111777, a file whose instant is 784111777 gets a 304, and one a second
  // later is sent.
  return written <= since;
}

std::string NotModifiedHead(uint64_t utcFileTime) {
  // Answers as HTTP/1.0 and closes the connection afterwards, matching the other answers, which
  // are sent once and closed.
  std::string head = "HTTP/1.0 304 Not Modified\r\n";
  std::string date = HttpDate(utcFileTime);
  if (!date.empty()) head += "Last-Modified: " + date + "\r\n";
  return head + "Connection: close\r\n\r\n";
}

}  // namespace server
