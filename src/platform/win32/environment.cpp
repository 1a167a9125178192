#include "platform/environment.h"

#include <windows.h>

namespace platform {

// The system compares the names without regard to case.
std::string EnvironmentValue(const std::string& name) {
  std::string value(256, '\0');
  for (;;) {
    DWORD length =
        GetEnvironmentVariableA(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (length == 0) return "";
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);  // too small: length is the room the value needs
  }
}

std::string TemporaryFolder() {
  return EnvironmentValue("TEMP");
}

}  // namespace platform
