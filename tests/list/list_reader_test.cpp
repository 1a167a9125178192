#include "list/list_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace listing {

namespace {

// Hands out a list in blocks of the given sizes, then the end. Bytes after an
// empty block stand for what a read after a failed one would bring.
class Blocks : public ListSource {
 public:
  explicit Blocks(std::vector<std::string> blocks) : blocks_(std::move(blocks)) {}
  std::string_view NextBlock() override {
    ++asked_;
    return next_ < blocks_.size() ? std::string_view(blocks_[next_++]) : std::string_view();
  }
  size_t Asked() const { return asked_; }

 private:
  std::vector<std::string> blocks_;
  size_t next_ = 0;
  size_t asked_ = 0;
};

struct Line {
  std::string name, stamp, field;
  bool operator==(const Line&) const = default;
};

std::vector<Line> ReadAll(ListReader& reader) {
  std::vector<Line> lines;
  while (HasLine(reader)) {
    ListEntry entry = ReadEntry(reader);
    lines.push_back({entry.name, entry.stamp, entry.signedField});
  }
  return lines;
}

// A list with every kind of line end and the end mark, cut into blocks of
// each size: a CR at the end of one block and its LF at the start of the
// next, a TAB or the end mark at a block's edge, all read as from one piece.
TEST(ListReader, ReadsTheSameLinesWhereverTheBlocksEnd) {
  const std::string list =
      "a.dat\t1\r\nb.dat \t2\tx\rc.dat\t3\r\r\nd\ne\t4\t5\t6\r\n\r\nf\t7\x1a"
      "g\t8\r\n";
  const std::vector<Line> expected = {{"a.dat", "1", ""}, {"b.dat", "2", "x"}, {"c.dat", "3", ""},
                                      {"", "", ""},       {"d\ne", "4", "5"},  {"", "", ""},
                                      {"f", "7", ""}};
  ListReader whole(list);
  ASSERT_EQ(ReadAll(whole), expected);
  for (size_t size = 1; size <= list.size(); ++size) {
    std::vector<std::string> blocks;
    for (size_t at = 0; at < list.size(); at += size) blocks.push_back(list.substr(at, size));
    Blocks source(blocks);
    ListReader reader(source);
    EXPECT_EQ(ReadAll(reader), expected) << "blocks of " << size;
  }
}

// The end of the bytes ends the list for good: a read that failed is not
// followed by another, whose bytes would start a line in the middle of one.
TEST(ListReader, EndsAtTheFirstEmptyBlock) {
  Blocks source({"a.dat\t1\r\nlong", "", "name.dat\t2\r\n"});
  ListReader reader(source);
  EXPECT_EQ(ReadAll(reader), (std::vector<Line>{{"a.dat", "1", ""}, {"long", "", ""}}));
  EXPECT_FALSE(HasLine(reader));
  EXPECT_EQ(source.Asked(), 2u);
}

// Only a bounded piece of a line is held, whatever its length.
TEST(ListReader, KeepsABoundedPieceOfEachField) {
  const std::string longStamp(kLongestStamp + 100, '9');
  const std::string longField(kLongestSignedField + 100, 'f');
  const std::string longName(kLongestName + 1, 'n');
  const std::string list = "a\t" + longStamp + "\t" + longField + "\r\n" + longName + "\t1\r\n" +
                           std::string(kLongestName, 'm') + "      \t2\r\n";
  ListReader reader(list);
  ListEntry first = ReadEntry(reader);
  EXPECT_EQ(first.stamp, longStamp.substr(0, kLongestStamp));
  EXPECT_EQ(first.signedField, longField.substr(0, kLongestSignedField));
  ListEntry tooLong = ReadEntry(reader);
  EXPECT_TRUE(tooLong.nameTooLong);
  EXPECT_EQ(tooLong.stamp, "1");
  ListEntry longestWithBlanks = ReadEntry(reader);
  EXPECT_FALSE(longestWithBlanks.nameTooLong) << "trailing blanks are no part of the name";
  EXPECT_EQ(longestWithBlanks.name.size(), kLongestName);
  EXPECT_FALSE(HasLine(reader));
}

}  // namespace

}  // namespace listing
