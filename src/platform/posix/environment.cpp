#include "platform/environment.h"

#include <cstring>

#include "platform/posix/private_folder.h"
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
  LookUp(name, value);
  return value;
}

// A shared folder such as /tmp would let another user take the list file's
// name first, or read and change the list between its download and its use.
// The private folder is chosen once: a run that had to make a folder of its
// own finds its list there again.
std::string TemporaryFolder() {
  for (const char* name : {"TEMP", "TMPDIR"}) {
    std::string value = EnvironmentValue(name);
    if (!value.empty()) return value;
  }
  static const std::string privateFolder =
      PrivateFolder(EnvironmentValue("XDG_RUNTIME_DIR"), "/tmp");
  return privateFolder;
}

}  // namespace platform
