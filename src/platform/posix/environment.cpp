#include "platform/environment.h"

#include <cstring>

#include "text/ascii.h"

extern char** environ;

namespace platform {

namespace {

// Names compare without regard to case, as the environment of a Windows
// program does; the first variable of that name counts.
bool LookUp(const std::string& name, std::string& value) {
  std::string wanted = text::AsciiUpper(name);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    if (equals == nullptr) continue;
    if (text::AsciiUpper(std::string_view(*entry, static_cast<size_t>(equals - *entry))) ==
        wanted) {
      value = equals + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string EnvironmentValue(const std::string& name) {
  std::string value;
  if (LookUp(name, value)) return value;
  // The folder for temporary files: TEMP, else TMPDIR, else /tmp.
  if (text::AsciiUpper(name) == "TEMP") return LookUp("TMPDIR", value) ? value : "/tmp";
  return "";
}

}  // namespace platform
