/*
 * Checks that NumericValue reads a number from text and that LowInt32, LowInt16, LowUint16 and
 * FitsInt32 narrow the resulting long double as expected. Each parameterised case pairs one input
 * text with its three expected narrowed values, and a separate test covers the 32-bit range check.
 */
#include "text/numeric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace text {

namespace {

// One input text and the expected result of each narrowing; lowUnsigned16 holds the same low 16
// bits as low16 read without sign, so -1 becomes 65535.
struct NumericCase {
  std::string text;
  int32_t low32;
  int16_t low16;
  uint16_t lowUnsigned16;
};

// Makes gtest name a failing case by its quoted text rather than by a byte dump of the struct.
void PrintTo(const NumericCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.text);
}

class NumericValueTest : public testing::TestWithParam<NumericCase> {};

// All three narrowings are applied to one parsed value, and the text is streamed on failure to
// show which case broke.
TEST_P(NumericValueTest, RoundsAndKeepsLowBits) {
  const NumericCase& c = GetParam();
  long double value = NumericValue(c.text);
  EXPECT_EQ(LowInt32(value), c.low32) << c.text;
  EXPECT_EQ(LowInt16(value), c.low16) << c.text;
  EXPECT_EQ(LowUint16(value), c.lowUnsigned16) << c.text;
}

// Worked truncations: 70000 minus 65536 leaves 4464 in 16 bits, 40000 read as signed 16-bit is
// -25536, and 4294967297 is 2^32 plus 1, so its low 32 bits are 1.
INSTANTIATE_TEST_SUITE_P(
    Texts, NumericValueTest,
    testing::Values(
        // plain numbers and what may stand before them
        NumericCase{"80", 80, 80, 80}, NumericCase{" \t\n81", 81, 81, 81},
        NumericCase{"+7", 7, 7, 7}, NumericCase{"-1", -1, -1, 65535},
        // halves go to the even neighbour
        NumericCase{"80.5", 80, 80, 80}, NumericCase{"81.5", 82, 82, 82},
        NumericCase{"-2.5", -2, -2, 65534}, NumericCase{".5", 0, 0, 0},
        NumericCase{"0.51", 1, 1, 1},
        // exponents with E or D
        NumericCase{"1E2", 100, 100, 100}, NumericCase{"1.5d1", 15, 15, 15},
        NumericCase{"25e-1", 2, 2, 2}, NumericCase{"1e", 1, 1, 1}, NumericCase{"2E+x", 2, 2, 2},
        // radix prefixes
        NumericCase{"&H1F", 31, 31, 31}, NumericCase{"&hff", 255, 255, 255},
        NumericCase{"&O17", 15, 15, 15}, NumericCase{"&Q17", 15, 15, 15},
        NumericCase{"&B101", 5, 5, 5}, NumericCase{"&17", 15, 15, 15},
        NumericCase{"&HFFFF", 65535, -1, 65535}, NumericCase{"&B102", 2, 2, 2},
        // reading stops at the first character that cannot continue the number
        NumericCase{"12ab", 12, 12, 12}, NumericCase{"200 OK", 200, 200, 200},
        NumericCase{"1.2.3", 1, 1, 1}, NumericCase{"abc", 0, 0, 0}, NumericCase{"", 0, 0, 0},
        NumericCase{"-", 0, 0, 0}, NumericCase{" \r5", 0, 0, 0},
        // only the low bits remain
        NumericCase{"65535", 65535, -1, 65535}, NumericCase{"40000", 40000, -25536, 40000},
        NumericCase{"70000", 70000, 4464, 4464}, NumericCase{"4294967297", 1, 1, 1},
        NumericCase{"1e400", 0, 0, 0}));

// A fraction above the maximum, 2147483647.4, still fits, while 2147483648, one past the maximum,
// does not.
TEST(NumericValueTest, TellsWhatFitsInThirtyTwoBits) {
  EXPECT_TRUE(FitsInt32(NumericValue("2147483647")));
  EXPECT_TRUE(FitsInt32(NumericValue("-2147483648")));
  EXPECT_TRUE(FitsInt32(NumericValue("2147483647.4")));
  EXPECT_FALSE(FitsInt32(NumericValue("2147483648")));
  EXPECT_FALSE(FitsInt32(NumericValue("1e400")));
}

}  // namespace

}  // namespace text
