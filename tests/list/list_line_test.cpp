/*
 * Checks that lines built by ListLine and ReleaseLine come back unchanged through ListReader,
 * HasLine and ReadEntry: each line alone, then all lines joined into one list. The release-line
 * tests check that IsReleaseLine accepts a line only when its name is empty (or a lone blank) and
 * its second field is exactly the mark, wherever the line stands in the list.
 */
#include "list/list_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "list/list_reader.h"

namespace listing {

namespace {

// Reads entries until HasLine reports none left, so an empty string gives an empty vector and a
// last line without its CRLF still gives an entry.
std::vector<ListEntry> ReadAll(std::string_view list) {
  ListReader reader(list);
  std::vector<ListEntry> entries;
  while (HasLine(reader)) entries.push_back(ReadEntry(reader));
  return entries;
}

// One written line: the name, stamp and field handed to ListLine, and the exact bytes it must
// produce; the field comes back as signedField.
struct LineCase {
  const char* what;
  std::string name;
  std::string stamp;
  std::string field;
  std::string line;  // the bytes written
};

// The field holds blanks, so reading it back whole shows that blanks inside the third field do not
// split it.
const std::string kField = "20260715103456Z 3 ba7816bf";

// An empty stamp still writes its TAB, so "a.dat\t\t" keeps the field in third place instead of
// reading it as the stamp.
const LineCase kLines[] = {
    {"a file", "data.dat", "20260715123456", "", "data.dat\t20260715123456\r\n"},
    {"a signed file", "data.dat", "20260715123456", kField,
     "data.dat\t20260715123456\t" + kField + "\r\n"},
    {"a file in a subfolder", "sub\\x.dat", "20260715123456", "", "sub\\x.dat\t20260715123456\r\n"},
    {"a leading blank", " lead.dat", "20260715123456", "", " lead.dat\t20260715123456\r\n"},
    {"bytes of the code page", "Caf\x82 Nou.DAT", "20260715123456", "",
     "Caf\x82 Nou.DAT\t20260715123456\r\n"},
    {"no stamp", "a.dat", "", "", "a.dat\t\r\n"},
    {"a manifest line: no stamp, a field", "a.dat", "", kField, "a.dat\t\t" + kField + "\r\n"},
};

// Each line as the server writes it, and read back as the program reads it:
// alone, and all of them one after another in one list.
TEST(ListLine, ReadsBackWhatWasWritten) {
  std::string list;
  for (const LineCase& c : kLines) {
    SCOPED_TRACE(c.what);
    std::string line = ListLine(c.name, c.stamp, c.field);
    EXPECT_EQ(line, c.line);
    std::vector<ListEntry> read = ReadAll(line);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].name, c.name);
    EXPECT_EQ(read[0].stamp, c.stamp);
    EXPECT_EQ(read[0].signedField, c.field);
    EXPECT_FALSE(read[0].nameTooLong);
    list += line;
  }
  // The joined list must read back line for line in the table's order, so each CRLF ends its own
  // line and nothing carries into the next.
  std::vector<ListEntry> read = ReadAll(list);
  ASSERT_EQ(read.size(), std::size(kLines));
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].name, kLines[i].name) << i;
    EXPECT_EQ(read[i].stamp, kLines[i].stamp) << i;
    EXPECT_EQ(read[i].signedField, kLines[i].field) << i;
  }
}

// The written line starts with a TAB for the empty name, and the signed field comes back as the
// third field.
TEST(ReleaseLine, HasNoNameAndTheMarkInField2) {
  const std::string field = "7 20270111103456Z ed25519:AAAA";
  std::string line = ReleaseLine(field);
  EXPECT_EQ(line, "\tfarnolix-release-v1\t" + field + "\r\n");
  std::vector<ListEntry> read = ReadAll(line);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_TRUE(IsReleaseLine(read[0]));
  EXPECT_EQ(read[0].signedField, field);
}

// The release line is found wherever it stands; only a line without a name
// and with exactly the mark in field 2 is one.
TEST(ReleaseLine, IsFoundWhereverItStands) {
  const std::string release = ReleaseLine("7 20270111103456Z ed25519:AAAA");
  const std::string a = ListLine("a.dat", "20260715123456", "");
  const std::string b = ListLine("b.dat", "20260715123456", "");
  struct Case {
    const char* what;
    std::string list;
    std::vector<bool> release;  // per line read
  };
  const Case cases[] = {
      {"first, as the server writes it", release + a + b, {true, false, false}},
      {"between the files", a + release + b, {false, true, false}},
      {"last, without its line end", a + release.substr(0, release.size() - 2), {false, true}},
      {"none", a + b, {false, false}},
      {"the mark with a name", "a.dat\tfarnolix-release-v1\tx\r\n", {false}},
      {"the mark with a blank after it", "\tfarnolix-release-v1 \tx\r\n", {false}},
      {"a blank for a name", " \tfarnolix-release-v1\tx\r\n", {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ListEntry> read = ReadAll(c.list);
    ASSERT_EQ(read.size(), c.release.size());
    for (size_t i = 0; i < read.size(); ++i) EXPECT_EQ(IsReleaseLine(read[i]), c.release[i]) << i;
  }
}

}  // namespace

}  // namespace listing
