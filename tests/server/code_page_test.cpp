// Names between the folder's UTF-8 and the code pages Windows clients name
// files in: the tables byte by byte, conversions both ways, and the letters
// Windows takes for the same in a file name.
#include "server/code_page.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace server {
namespace {

// The system's own conversion of one byte into UTF-8; empty when it has none.
std::string SystemUtf8(const char* systemName, unsigned char byte) {
  iconv_t converter = iconv_open("UTF-8", systemName);
  if (converter == reinterpret_cast<iconv_t>(-1)) return "?";
  char in[1] = {static_cast<char>(byte)};
  char out[8] = {};
  char* inPointer = in;
  char* outPointer = out;
  size_t inLeft = 1;
  size_t outLeft = sizeof out;
  size_t done = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
  iconv_close(converter);
  if (done == static_cast<size_t>(-1)) return "";
  return std::string(out, sizeof out - outLeft);
}

// Every byte above 127 means what the C library's converters say it means,
// and comes back from UTF-8 as the same byte.
TEST(CodePageTest, TablesAgreeWithTheSystemsConverters) {
  struct Case {
    const char* ours;
    const char* system;
  } cases[] = {{"windows-1252", "CP1252"}, {"850", "IBM850"}};
  for (const Case& c : cases) {
    const CodePage* page = FindCodePage(c.ours);
    ASSERT_NE(page, nullptr) << c.ours;
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
      std::string expected = SystemUtf8(c.system, static_cast<unsigned char>(byte));
      ASSERT_NE(expected, "?") << c.system << " is not installed";
      std::string bytes(1, static_cast<char>(byte));
      std::string utf8 = ToUtf8(*page, bytes);
      if (expected.empty()) {
        EXPECT_EQ(utf8, "\xEF\xBF\xBD") << c.ours << " byte " << byte;
        continue;
      }
      EXPECT_EQ(utf8, expected) << c.ours << " byte " << byte;
      std::string back;
      EXPECT_EQ(FromUtf8(*page, expected, back), "") << c.ours << " byte " << byte;
      EXPECT_EQ(back, bytes) << c.ours << " byte " << byte;
    }
  }
}

TEST(CodePageTest, FindsCodePagesByTheirUsualNames) {
  for (const char* name : {"windows-1252", "Windows-1252", "CP1252", "1252"})
    EXPECT_EQ(FindCodePage(name), &DefaultCodePage()) << name;
  for (const char* name : {"850", "cp850", "IBM850"}) {
    ASSERT_NE(FindCodePage(name), nullptr) << name;
    EXPECT_STREQ(FindCodePage(name)->name, "850");
  }
  for (const char* name : {"", "utf-8", "437", "windows-1250", "1252 "})
    EXPECT_EQ(FindCodePage(name), nullptr) << name;
}

TEST(CodePageTest, ConvertsNamesOrSaysWhyNot) {
  struct Case {
    const char* page;
    std::string utf8;
    std::string converted;  // empty: refused
    std::string why;        // the start of the reason
  } cases[] = {
      {"windows-1252", "Notes de versi\xC3\xB3.txt", "Notes de versi\xF3.txt", ""},
      {"850", "Notes de versi\xC3\xB3.txt", "Notes de versi\xA2.txt", ""},
      {"windows-1252", "sub\\\xC3\x89s.dat", "sub\\\xC9s.dat", ""},
      {"windows-1252", "\xE2\x82\xAC \xC5\x92uvre", "\x80 \x8Cuvre", ""},  // € Œ
      {"windows-1252", "plain.dat", "plain.dat", ""},
      {"850", "\xE2\x95\x94", "\xC9", ""},  // a box-drawing corner
      {"850", "\xE2\x82\xAC.txt", "", "a character that code page 850"},
      {"windows-1252", "\xCE\xB1.txt", "", "a character that code page windows-1252"},  // α
      {"windows-1252", "\xF0\x9F\x98\x80", "", "a character"},                          // emoji
      {"windows-1252", "caf\xE9.txt", "", "a name that is not UTF-8"},   // Latin-1 on disk
      {"windows-1252", "\xC0\xAF", "", "a name that is not UTF-8"},      // an overlong slash
      {"windows-1252", "\xED\xA0\x80", "", "a name that is not UTF-8"},  // a surrogate
      {"windows-1252", "cut\xC3", "", "a name that is not UTF-8"},
      {"windows-1252", "\xC3\xC3", "", "a name that is not UTF-8"},
  };
  for (const Case& c : cases) {
    std::string converted = "left over";
    std::string why = FromUtf8(*FindCodePage(c.page), c.utf8, converted);
    EXPECT_EQ(converted, c.converted) << c.page << " " << c.utf8;
    EXPECT_EQ(why.substr(0, c.why.size()), c.why) << c.page << " " << c.utf8;
    EXPECT_EQ(why.empty(), c.why.empty()) << c.page << " " << c.utf8;
  }
}

TEST(CodePageTest, FoldsLettersAsWindowsComparesFileNames) {
  struct Case {
    const char* page;
    std::string a;
    std::string b;
    bool same;
  } cases[] = {
      {"windows-1252", "data.dat", "DATA.DAT", true},
      {"windows-1252", "lat1-\xE9.txt", "lat1-\xC9.txt", true},  // é É
      {"windows-1252", "\xE0\xE7\xF1\xF6\xFE", "\xC0\xC7\xD1\xD6\xDE", true},
      {"windows-1252", "\x9A\x9C\x9E", "\x8A\x8C\x8E", true},  // š œ ž
      {"windows-1252", "\xFF", "\x9F", true},                  // ÿ Ÿ
      {"windows-1252", "\xF7", "\xD7", false},                 // ÷ ×, no letters
      {"windows-1252", "\xDF", "ss", false},                   // ß
      {"windows-1252", "e", "\xE9", false},
      {"windows-1252", "\x81", "\x8D", false},  // undefined bytes stay apart
      {"850", "\x82", "\x90", true},            // é É
      {"850", "\xA4", "\xA5", true},            // ñ Ñ
      {"850", "\x87", "\x80", true},            // ç Ç
      {"850", "\xD5", "I", true},               // dotless i
      {"850", "\x82", "\xC9", false},           // é and a box corner
      {"850", "\xE1", "\xDF", false},           // ß and a block
  };
  for (const Case& c : cases) {
    const CodePage& page = *FindCodePage(c.page);
    EXPECT_EQ(FoldedForWindows(page, c.a) == FoldedForWindows(page, c.b), c.same)
        << c.page << " " << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace server
