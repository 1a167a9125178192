// Names as the Linux terminal console shows them: each UTF-8 character that
// code page 850 holds becomes its cell byte; everything else keeps its bytes.
#include <gtest/gtest.h>

#include <string>

#include "platform/code_page.h"

namespace {

struct ShownCase {
  const char* name;
  std::string systemText;
  std::string cells;
};

class ConsoleTextTest : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ConsoleTextTest, ShowsCharactersOfCodePage850) {
  EXPECT_EQ(platform::ConsoleTextOf(GetParam().systemText), GetParam().cells);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConsoleTextTest,
    ::testing::Values(
        ShownCase{"Ascii", "dest\\a.dat", "dest\\a.dat"},
        ShownCase{"TwoByteLetters", "C\xc3\xa0lcul \xc3\x87\xc3\xb1", "C\x85lcul \x80\xa4"},
        ShownCase{"ThreeByteGlyph", "\xe2\x96\x91.dat", "\xb0.dat"},
        ShownCase{"NoBreakSpace", "a\xc2\xa0"
                                  "b",
                  "a\xff"
                  "b"},
        // Characters that code page 850 lacks keep their bytes.
        ShownCase{"GreekKept", "\xce\xb1\xce\xb2.dat", "\xce\xb1\xce\xb2.dat"},
        ShownCase{"EuroKept", "\xe2\x82\xac", "\xe2\x82\xac"},
        ShownCase{"FourByteKept", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        // Bytes that are no whole UTF-8 character keep their bytes.
        ShownCase{"Windows1252Kept", "C\xe0lcul", "C\xe0lcul"},
        ShownCase{"LeadByteAtTheEnd", "a\xc3", "a\xc3"},
        ShownCase{"ContinuationAlone", "\xa0x", "\xa0x"},
        ShownCase{"OverlongFormKept", "\xc1\xa1", "\xc1\xa1"},
        // A glyph of a control byte is no name's character: its bytes stay.
        ShownCase{"ControlGlyphKept", "\xe2\x98\xba", "\xe2\x98\xba"}),
    [](const ::testing::TestParamInfo<ShownCase>& tested) { return tested.param.name; });

}  // namespace
