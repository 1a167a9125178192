#include "server/escaped_bytes.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

struct EscapeCase {
  std::string bytes;
  std::string shown;
};

TEST(EscapeBytesTest, ShowsEveryByteButPrintableAsciiAsHex) {
  const EscapeCase cases[] = {
      {"sub/a b.dat", "sub/a b.dat"},
      {std::string("x\0y", 3), "x\\x00y"},
      {"a\x01 b\x7F\r\n", "a\\x01 b\\x7F\\x0D\\x0A"},
      {"\x1B[2J", "\\x1B[2J"},
      // A listed name in UTF-8 and in a code page: the bytes, never a glyph.
      {"caf\xC3\xA9", "caf\\xC3\\xA9"},
      {"\xE9\xFF\x80", "\\xE9\\xFF\\x80"},
      // The escape's own byte and the quote: nothing can pass for an escape
      // that was not there, or close a quoted field.
      {"sub\\a.dat", "sub\\x5Ca.dat"},
      {"\\x41", "\\x5Cx41"},
      {"a\"b", "a\\x22b"},
      {"", ""},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(EscapeBytes(c.bytes), c.shown) << c.shown;
}

}  // namespace
}  // namespace server
