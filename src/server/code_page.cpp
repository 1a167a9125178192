#include "server/code_page.h"

#include "platform/posix/cp850.h"
#include "text/ascii.h"

namespace server {

namespace {

// Bytes 0x80 to 0xFF of each code page as Unicode characters.
constexpr char32_t kWindows1252[128] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,       // 88
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,  // 98
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,  // A0
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,  // A8
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,  // B8
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,  // C0
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,  // C8
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,  // D0
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,  // D8
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,  // E0
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,  // E8
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,  // F0
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,  // F8
};

const CodePage kCodePages[] = {
    {"windows-1252", kWindows1252},
    {"850", platform::kCp850 + 128},
};

struct Alias {
  const char* alias;
  const CodePage* page;
};

const Alias kAliases[] = {
    {"windows-1252", &kCodePages[0]}, {"cp1252", &kCodePages[0]}, {"1252", &kCodePages[0]},
    {"850", &kCodePages[1]},          {"cp850", &kCodePages[1]},  {"ibm850", &kCodePages[1]},
};

// The character of a byte of the code page; 0 for a byte it leaves undefined.
char32_t CharacterOf(const CodePage& page, unsigned char byte) {
  return byte < 0x80 ? byte : page.upperHalf[byte - 0x80];
}

// The uppercase letter of a character of these code pages, as Windows
// compares file names. Where that is in doubt the letters fold together:
// two names taken for one file are both kept apart from the list rather than
// one overwriting the other on the client.
char32_t UpperOf(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  switch (c) {
    case 0x00FF:
      return 0x0178;  // ÿ Ÿ
    case 0x00B5:
      return 0x039C;  // µ, the Greek small mu
    case 0x0131:
      return 'I';  // dotless i
    case 0x0153:
      return 0x0152;  // œ Œ
    case 0x0161:
      return 0x0160;  // š Š
    case 0x017E:
      return 0x017D;  // ž Ž
    case 0x0192:
      return 0x0191;  // ƒ
    default:
      return c;
  }
}

void AppendUtf8(std::string& text, char32_t c) {
  if (c < 0x80) {
    text += static_cast<char>(c);
  } else if (c < 0x800) {
    text += static_cast<char>(0xC0 | (c >> 6));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    text += static_cast<char>(0xE0 | (c >> 12));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    text += static_cast<char>(0xF0 | (c >> 18));
    text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    text += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The character that begins at position, moving position past it; false for
// bytes that are no UTF-8 (overlong forms and surrogates included).
bool NextCharacter(const std::string& text, size_t& position, char32_t& c) {
  unsigned char lead = static_cast<unsigned char>(text[position]);
  size_t length = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    c = lead;
    position += 1;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, least = 0x80, c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, least = 0x800, c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, least = 0x10000, c = lead & 0x07;
  } else {
    return false;
  }
  if (text.size() - position < length) return false;
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[position + i]);
    if ((next & 0xC0) != 0x80) return false;
    c = (c << 6) | (next & 0x3F);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
  position += length;
  return true;
}

}  // namespace

const CodePage* FindCodePage(const std::string& name) {
  std::string lower = text::AsciiLower(name);
  for (const Alias& alias : kAliases)
    if (lower == alias.alias) return alias.page;
  return nullptr;
}

std::string KnownCodePages() {
  std::string known;
  for (const CodePage& page : kCodePages)
    known += (known.empty() ? "" : ", ") + std::string(page.name);
  return known;
}

const CodePage& DefaultCodePage() {
  return kCodePages[0];
}

std::string FromUtf8(const CodePage& page, const std::string& utf8, std::string& converted) {
  converted.clear();
  for (size_t position = 0; position < utf8.size();) {
    char32_t c = 0;
    if (!NextCharacter(utf8, position, c)) {
      converted.clear();
      return "a name that is not UTF-8";
    }
    if (c < 0x80) {
      converted += static_cast<char>(c);
      continue;
    }
    size_t byte = 0;
    while (byte < 128 && page.upperHalf[byte] != c) ++byte;
    if (byte == 128) {
      converted.clear();
      return std::string("a character that code page ") + page.name + " cannot hold";
    }
    converted += static_cast<char>(0x80 + byte);
  }
  return "";
}

std::string ToUtf8(const CodePage& page, const std::string& bytes) {
  std::string utf8;
  for (char byte : bytes) {
    char32_t c = CharacterOf(page, static_cast<unsigned char>(byte));
    AppendUtf8(utf8, c == 0 ? 0xFFFD : c);
  }
  return utf8;
}

namespace {

char32_t FoldedCharacter(const CodePage& page, unsigned char value) {
  char32_t c = CharacterOf(page, value);
  // An undefined byte stays itself: a private character of its own.
  return c == 0 ? 0xF700 + value : UpperOf(c);
}

}  // namespace

std::string FoldedForWindows(const CodePage& page, const std::string& bytes) {
  std::string folded;
  for (char byte : bytes)
    AppendUtf8(folded, FoldedCharacter(page, static_cast<unsigned char>(byte)));
  return folded;
}

CaseFold CaseFoldOf(const CodePage& page) {
  CaseFold fold;
  for (int value = 0; value < 256; ++value)
    fold.of[value] = FoldedCharacter(page, static_cast<unsigned char>(value));
  return fold;
}

bool HasNonAscii(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

}  // namespace server
