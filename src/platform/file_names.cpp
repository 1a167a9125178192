#include "platform/file_names.h"

#include <string_view>

#include "platform/file_system.h"

namespace platform {

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameLetters(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (Upper(text[i]) != upper[i]) return false;
  return true;
}

// A device name that Windows finds in any folder: CON, PRN, AUX, NUL, COM1 to
// COM9 and LPT1 to LPT9, in any case, whatever extension follows, and with
// blanks before the extension. Windows also takes the superscript digits 1, 2
// and 3 of its ANSI code page as the digit of a COM or LPT device.
bool IsDeviceName(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view device : {"CON", "PRN", "AUX", "NUL"})
    if (SameLetters(base, device)) return true;
  if (base.size() != 4 ||
      !(SameLetters(base.substr(0, 3), "COM") || SameLetters(base.substr(0, 3), "LPT")))
    return false;
  unsigned char digit = static_cast<unsigned char>(base[3]);
  return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

// Control bytes and the bytes that Windows reserves; * and ? would also turn a
// lookup by name into a wildcard search.
bool IsForbiddenByte(char c) {
  return static_cast<unsigned char>(c) < 32 ||
         std::string_view("*?<>|\":").find(c) != std::string_view::npos;
}

}  // namespace

bool CanBePlainFile(const std::string& relativeName) {
  if (relativeName.size() > kLongestPath) return false;
  for (char c : relativeName)
    if (IsForbiddenByte(c)) return false;
  size_t start = 0;
  while (start <= relativeName.size()) {
    size_t end = start;
    while (end < relativeName.size() && !IsSeparator(relativeName[end])) ++end;
    if (IsDeviceName(std::string_view(relativeName).substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  return path.substr(0, path.find_last_of("\\/") + 1);
}

}  // namespace platform
