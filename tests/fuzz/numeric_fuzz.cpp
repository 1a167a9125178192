// The numeric value of a text, as ports, status codes, body lengths and stamp
// fields are read from whatever a server, a user or the settings hand over.
#include <cmath>
#include <string>

#include "fuzz_check.h"
#include "text/numeric.h"

namespace {

bool SameValue(long double a, long double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

// The integer forms keep the low bits of one and the same rounded value, so the
// narrower ones are the low bits of the wider one.
void CheckIntegerForms(long double value) {
  int32_t low32 = text::LowInt32(value);
  FUZZ_REQUIRE(text::LowInt16(value) == static_cast<int16_t>(low32));
  FUZZ_REQUIRE(text::LowUint16(value) == static_cast<uint16_t>(low32));
  if (!std::isfinite(value)) {
    FUZZ_REQUIRE(low32 == 0 && !text::FitsInt32(value));
    return;
  }
  if (text::FitsInt32(value)) {
    // Rounded to the nearest integer, and a half to the even neighbour.
    long double distance = std::fabs(static_cast<long double>(low32) - value);
    FUZZ_REQUIRE(distance <= 0.5L);
    if (distance == 0.5L) FUZZ_REQUIRE(low32 % 2 == 0);
  } else {
    FUZZ_REQUIRE(value > 2147483647.0L || value < -2147483648.0L);
  }
  if (value >= -2147483647.0L && value <= 2147483646.0L) FUZZ_REQUIRE(text::FitsInt32(value));
}

// "&H", "&O", "&Q", "&B" or "&" alone, then digits of that radix: the exact value.
void CheckRadix(std::string_view text, long double value) {
  if (text.size() < 2 || text[0] != '&') return;
  int radix = 8;
  size_t pos = 1;
  switch (text[1] | 0x20) {
    case 'h':
      radix = 16, pos = 2;
      break;
    case 'o':
    case 'q':
      pos = 2;
      break;
    case 'b':
      radix = 2, pos = 2;
      break;
    default:
      break;
  }
  unsigned long long exact = 0;
  size_t digits = 0;
  for (; pos < text.size() && digits < 15; ++pos, ++digits) {
    char c = static_cast<char>(text[pos] | 0x20);
    int digit = IsDecimalDigit(text[pos]) ? text[pos] - '0'
                : (c >= 'a' && c <= 'f')  ? c - 'a' + 10
                                          : 99;
    if (digit >= radix) break;
    exact = exact * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
  }
  if (pos == text.size()) FUZZ_REQUIRE(value == static_cast<long double>(exact));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = InputText(data, size);
  long double value = text::NumericValue(text);
  CheckIntegerForms(value);
  CheckRadix(text, value);

  // Reading stops at the first character that cannot continue the number, and
  // a text that holds none gives 0: a tail that can never continue a number
  // changes nothing.
  std::string withTail(text);
  withTail += "x\x01";
  FUZZ_REQUIRE(SameValue(text::NumericValue(withTail), value));
  // Leading blanks, TABs and line feeds are skipped.
  std::string withBlanks = " \t\n";
  withBlanks += text;
  FUZZ_REQUIRE(SameValue(text::NumericValue(withBlanks), value));

  // A leading minus gives the negative of the number that follows.
  if (!text.empty() && (IsDecimalDigit(text[0]) || text[0] == '.')) {
    std::string negative = "-";
    negative += text;
    FUZZ_REQUIRE(SameValue(text::NumericValue(negative), -value));
  }

  // Plain digits read as their exact value.
  long long plain = 0;
  if (PlainDigits(text, plain)) FUZZ_REQUIRE(value == static_cast<long double>(plain));
  return 0;
}
