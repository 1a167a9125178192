// The registry of the current user's settings, read only.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

using RegistryKey = uintptr_t;
constexpr uint32_t kHiveCurrentUser = 0x80000001u;

bool RegistryOpenKey(uint32_t hive, const std::string& path, RegistryKey& key);
// Copies the value's data, whatever its type, into the buffer; false (buffer
// left alone) when the value is missing or does not fit.
bool RegistryQueryValue(RegistryKey key, const std::string& name, char* buffer, uint32_t size);
void RegistryCloseKey(RegistryKey key);

// The hosts that the current user reaches without the proxy, as a list in the
// form of the no_proxy variable (proxy/proxy_settings.h); the empty text for
// none. Linux: no_proxy, else NO_PROXY. Windows: the empty text (the
// exceptions of the Internet settings are not read).
std::string ProxyExceptions();

}  // namespace platform
