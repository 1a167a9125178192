/*
 * NumericValue skips leading blanks, TABs and line feeds, then reads either an ampersand radix
 * number through RadixValue or a decimal prefix that DecimalToken rebuilds for strtold. The Low
 * functions round halves to even through LowBits and keep the low 32 or 16 bits, so a value out of
 * range wraps. FitsInt32 tells whether the rounded value needs no such wrap.
 */
#include "text/numeric.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace text {

namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Value of a radix digit, or -1.
int DigitValue(char c, int radix) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  // A digit too large for the radix gives -1, so '8' ends an octal number.
  return value < radix ? value : -1;
}

long double RadixValue(std::string_view text, size_t pos) {
  // With no radix letter the digits are octal: "&17" gives 1 * 8 + 7 = 15.
  int radix = 8;
  if (pos < text.size()) {
    switch (text[pos]) {
      case 'H':
      case 'h':
        radix = 16;
        ++pos;
        break;
      case 'O':
      case 'o':
      case 'Q':
      case 'q':
        radix = 8;
        ++pos;
        break;
      case 'B':
      case 'b':
        radix = 2;
        ++pos;
        break;
      default:
        break;
    }
  }
  long double value = 0;
  for (; pos < text.size() && DigitValue(text[pos], radix) >= 0; ++pos)
    value = value * radix + DigitValue(text[pos], radix);
  return value;
}

// Copies the longest prefix that forms a decimal number into a form that
// strtold reads the same way (the exponent letter D becomes E).
std::string DecimalToken(std::string_view text, size_t pos) {
  std::string token;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) token += text[pos++];
  bool anyDigit = false;
  while (pos < text.size() && IsDigit(text[pos])) token += text[pos++], anyDigit = true;
  if (pos < text.size() && text[pos] == '.') {
    token += text[pos++];
    while (pos < text.size() && IsDigit(text[pos])) token += text[pos++], anyDigit = true;
  }
  // A text such as "-." or "abc" has no digit and reads as 0, whatever sign came before.
  if (!anyDigit) return "0";
  if (pos < text.size() &&
      (text[pos] == 'E' || text[pos] == 'e' || text[pos] == 'D' || text[pos] == 'd')) {
    size_t exponent = pos + 1;
    std::string sign;
    if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-'))
      sign = text[exponent++];
    // An exponent letter with no digit after it is left out, so "2E+" reads as 2.
    if (exponent < text.size() && IsDigit(text[exponent])) {
      token += 'E';
      token += sign;
      while (exponent < text.size() && IsDigit(text[exponent])) token += text[exponent++];
    }
  }
  return token;
}

// Rounds halves to even and keeps the value modulo 2^bits, in 0 .. 2^bits - 1.
uint64_t LowBits(long double value, int bits) {
  if (!std::isfinite(value)) return 0;
  long double rounded = std::nearbyintl(value);  // the numeric mode rounds ties to even
  long double modulus = std::ldexp(1.0L, bits);
  // fmod keeps the sign of the rounded value, so -1 gives -1 here and becomes 2^16 - 1 = 65535 for
  // 16 bits.
  long double low = std::fmod(rounded, modulus);
  if (low < 0) low += modulus;
  return static_cast<uint64_t>(low);
}

}  // namespace

long double NumericValue(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n')) ++pos;
  if (pos < text.size() && text[pos] == '&') return RadixValue(text, pos + 1);
  return std::strtold(DecimalToken(text, pos).c_str(), nullptr);
}

int32_t LowInt32(long double value) {
  return static_cast<int32_t>(LowBits(value, 32));
}
int16_t LowInt16(long double value) {
  return static_cast<int16_t>(LowBits(value, 16));
}
uint16_t LowUint16(long double value) {
  return static_cast<uint16_t>(LowBits(value, 16));
}

bool FitsInt32(long double value) {
  if (!std::isfinite(value)) return false;
  long double rounded = std::nearbyintl(value);
  // Ties round to even: -2147483648.5 becomes -2147483648 and fits, while 2147483647.5 becomes
  // 2147483648 and does not.
  return rounded >= -2147483648.0L && rounded <= 2147483647.0L;
}

}  // namespace text
