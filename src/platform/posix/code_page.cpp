#include "platform/code_page.h"

#include "platform/posix/cp850.h"

namespace platform {

namespace {

// The length of the UTF-8 sequence that begins at the text's start, 0 when it
// is no whole sequence there (a stray continuation byte, a lead byte without
// its continuation bytes).
size_t SequenceLength(std::string_view text) {
  unsigned char lead = static_cast<unsigned char>(text[0]);
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 0;
  return length;
}

// The code page 850 byte above 127 whose glyph is the sequence; 0 for none.
// Each glyph has one UTF-8 form only, so an overlong form finds none.
unsigned char Cp850Byte(std::string_view sequence) {
  for (int byte = 0x80; byte <= 0xFF; ++byte)
    if (Cp850Glyph(static_cast<unsigned char>(byte)) == sequence)
      return static_cast<unsigned char>(byte);
  return 0;
}

}  // namespace

std::string ConsoleTextOf(std::string_view systemText) {
  std::string shown;
  shown.reserve(systemText.size());
  while (!systemText.empty()) {
    size_t length =
        static_cast<unsigned char>(systemText[0]) < 0x80 ? 1 : SequenceLength(systemText);
    unsigned char byte = length > 1 ? Cp850Byte(systemText.substr(0, length)) : 0;
    if (byte != 0) {
      shown.push_back(static_cast<char>(byte));
    } else {
      if (length == 0) length = 1;
      shown.append(systemText.substr(0, length));
    }
    systemText.remove_prefix(length);
  }
  return shown;
}

}  // namespace platform
