// The numeric value of a text, as ports, status codes, body lengths and the
// fields of a file stamp are read.
#pragma once

#include <cstdint>
#include <string_view>

namespace text {

// Skips leading blanks, TABs and line feeds, then reads an optional sign and a
// decimal number with optional fraction and exponent (E or D), or "&" and a radix
// letter (H 16, O or Q 8, B 2, none 8) followed by digits of that radix. Reading
// stops at the first character that cannot continue the number; no number at all
// gives 0.
long double NumericValue(std::string_view text);

// The value rounded to the nearest integer, halves to the even neighbour, with
// only its low bits kept. Values that are no number (infinite, NaN) give 0.
int32_t LowInt32(long double value);
int16_t LowInt16(long double value);
uint16_t LowUint16(long double value);

// True when the value rounds to an integer that a signed 32-bit integer holds.
bool FitsInt32(long double value);

}  // namespace text
