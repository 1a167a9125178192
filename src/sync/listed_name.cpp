#include "sync/listed_name.h"

#include <string_view>

#include "text/ascii.h"

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// A device name that Windows finds in any folder: CON, PRN, AUX, NUL, COM1 to
// COM9 and LPT1 to LPT9, in any case, whatever extension follows, and with
// blanks before the extension. Windows also takes the superscript digits 1, 2
// and 3 of its ANSI code page as the digit of a COM or LPT device.
bool IsDeviceName(std::string_view component) {
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper = AsciiUpper(base);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() != 4 || (upper.compare(0, 3, "COM") != 0 && upper.compare(0, 3, "LPT") != 0))
    return false;
  unsigned char digit = static_cast<unsigned char>(upper[3]);
  return (digit >= '1' && digit <= '9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
}

// A byte that breaks the request line (control bytes) or that no Windows file
// name may hold; * and ? would also turn the stamp lookup into a wildcard search.
bool IsForbiddenByte(char c) {
  return static_cast<unsigned char>(c) < 32 ||
         std::string_view("*?<>|\"").find(c) != std::string_view::npos;
}

}  // namespace

bool IsSafeListedName(const std::string& name) {
  if (name.empty() || IsSeparator(name[0]) || name.find(':') != std::string::npos) return false;
  for (char c : name)
    if (IsForbiddenByte(c)) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    std::string_view component = std::string_view(name).substr(start, end - start);
    if (component == ".." || IsDeviceName(component)) return false;
    start = end + 1;
  }
  return true;
}
