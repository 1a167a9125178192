/*
 * Parameterized tests for CutArgumentText, which drops the program name from a raw command line,
 * and SplitArgumentText, which fills a fixed table with the remaining arguments and returns their
 * count. Each PrintTo shows only a case's input text when gtest reports it.
 */
#include "main/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace updater {

namespace {

struct CutCase {
  std::string raw;
  std::string argumentText;
};

// Without this, gtest would print the case's raw bytes; the quoted command line is easier to read.
void PrintTo(const CutCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.raw);
}

class CutArgumentTextTest : public testing::TestWithParam<CutCase> {};

TEST_P(CutArgumentTextTest, DropsTheProgramName) {
  EXPECT_EQ(CutArgumentText(GetParam().raw), GetParam().argumentText);
}

// A quoted name ends at its closing quote even with no blank after it, and an unclosed quote takes
// the whole line. A TAB ends an unquoted name but stays at the start of the rest, blanks after the
// name are skipped, trailing blanks are kept, and leading blanks end an empty name so "farnolix
// url" stays whole.
INSTANTIATE_TEST_SUITE_P(RawCommandLines, CutArgumentTextTest,
                         testing::Values(CutCase{"", ""}, CutCase{"farnolix", ""},
                                         CutCase{"\"C:\\a b\\farnolix.exe\"", ""},
                                         CutCase{"\"C:\\a b\\farnolix.exe\"  url dest", "url dest"},
                                         CutCase{"\"C:\\farnolix.exe\"url", "url"},
                                         CutCase{"\"C:\\farnolix.exe url dest", ""},
                                         CutCase{"farnolix\turl", "\turl"},
                                         CutCase{"farnolix  url  ", "url  "},
                                         CutCase{"  farnolix url", "farnolix url"},
                                         CutCase{"farnolix \"a b\" c", "\"a b\" c"}));

struct SplitCase {
  std::string text;
  std::vector<std::string> entries;
};

void PrintTo(const SplitCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.text);
}

class SplitArgumentTextTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitArgumentTextTest, FillsTheTable) {
  // One slot more than kArgumentSlots; entries are checked from index 1, and every slot starts as
  // "stale" so the test shows that slots past the count are cleared to empty.
  std::array<std::string, kArgumentSlots + 1> table;
  table.fill("stale");
  int16_t count = SplitArgumentText(GetParam().text, table);
  const std::vector<std::string>& expected = GetParam().entries;
  ASSERT_EQ(count, static_cast<int16_t>(expected.size()));
  for (size_t i = 1; i <= kArgumentSlots; ++i)
    EXPECT_EQ(table[i], i <= expected.size() ? expected[i - 1] : "") << "entry " << i;
}

INSTANTIATE_TEST_SUITE_P(
    ArgumentTexts, SplitArgumentTextTest,
    testing::Values(SplitCase{"", {}}, SplitCase{"url", {"url"}},
                    SplitCase{"url dest", {"url", "dest"}}, SplitCase{"url,dest", {"url", "dest"}},
                    SplitCase{"url;dest", {"url", "dest"}}, SplitCase{"url\tdest", {"url", "dest"}},
                    SplitCase{"url dest ", {"url", "dest"}},
                    // runs of separators and a leading TAB make no empty entries
                    SplitCase{"\turl ,; dest", {"url", "dest"}},
                    // quotes have no meaning of their own
                    SplitCase{"\"a b\" c", {"\"a", "b\"", "c"}},
                    // the table holds nine entries
                    SplitCase{"1 2 3 4 5 6 7 8 9 10 11",
                              {"1", "2", "3", "4", "5", "6", "7", "8", "9"}}));

}  // namespace

}  // namespace updater
