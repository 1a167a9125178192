/*
 * Makes bytes printable: each control or non-ASCII byte, and also backslash and double quote
 * unless Composed, becomes \x followed by two uppercase hex digits.
 */
#include "server/escaped_bytes.h"

namespace server {

std::string EscapeBytes(std::string_view bytes, Spelled spelled) {
  bool composed = spelled == Spelled::Composed;
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown;
  shown.reserve(bytes.size());
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F || (!composed && (byte == '\\' || byte == '"'))) {
      shown += "\\x";
      // For example, byte 0x1B: the high half 1 and the low half 11 give \x1B.
      shown += kHex[byte >> 4];
      shown += kHex[byte & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

}  // namespace server
