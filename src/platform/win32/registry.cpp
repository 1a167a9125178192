#include "platform/registry.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace platform {

namespace {

// A root handle value such as 0x80000001 is a 32-bit LONG that the system
// widens with its sign to the size of a handle.
HKEY RootHandle(uint32_t hive) {
  return reinterpret_cast<HKEY>(static_cast<LONG_PTR>(static_cast<LONG>(hive)));
}

}  // namespace

bool RegistryOpenKey(uint32_t hive, const std::string& path, RegistryKey& key) {
  HKEY opened = nullptr;
  if (RegOpenKeyExA(RootHandle(hive), path.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS)
    return false;
  key = reinterpret_cast<RegistryKey>(opened);
  return true;
}

bool RegistryQueryValue(RegistryKey key, const std::string& name, char* buffer, uint32_t size) {
  // The system leaves the buffer undefined when the data does not fit, so the
  // data lands in a buffer of its own first.
  std::vector<BYTE> data(size > 0 ? size : 1);
  DWORD length = size;
  if (RegQueryValueExA(reinterpret_cast<HKEY>(key), name.c_str(), nullptr, nullptr, data.data(),
                       &length) != ERROR_SUCCESS)
    return false;
  std::memcpy(buffer, data.data(), length);
  return true;
}

void RegistryCloseKey(RegistryKey key) {
  RegCloseKey(reinterpret_cast<HKEY>(key));
}

std::string ProxyExceptions() {
  return "";
}

}  // namespace platform
