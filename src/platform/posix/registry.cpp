#include "platform/registry.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "text/ascii.h"

// There is no registry here. The current user's Internet settings are those
// that Linux users give in the environment: the proxy of http_proxy, else of
// HTTP_PROXY. They show as the one key that holds them on Windows, with
// ProxyEnable a 32-bit number and ProxyServer the proxy's host and port. The
// hosts reached without it are those of no_proxy, else of NO_PROXY.

namespace platform {

namespace {

constexpr RegistryKey kInternetSettings = 1;
constexpr std::string_view kInternetSettingsPath =
    "software\\microsoft\\windows\\currentversion\\internet settings";
constexpr std::string_view kSchemePrefix = "http://";

// The first of the two variables that holds a text; empty when neither does.
std::string FirstSetVariable(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

std::string EnvironmentProxy() {
  return FirstSetVariable("http_proxy", "HTTP_PROXY");
}

// "http://user:password@host:port/path" gives "host:port".
std::string ProxyHostAndPort(std::string address) {
  if (text::AsciiLower(std::string_view(address).substr(0, kSchemePrefix.size())) == kSchemePrefix)
    address.erase(0, kSchemePrefix.size());
  address.resize(std::min(address.find_first_of("/?#"), address.size()));
  size_t at = address.rfind('@');
  if (at != std::string::npos) address.erase(0, at + 1);
  return address;
}

// The value's data as the registry would store it; false when it is missing.
bool ValueData(const std::string& name, std::string& data) {
  std::string proxy = EnvironmentProxy();
  std::string lowerName = text::AsciiLower(name);
  if (lowerName == "proxyenable") {
    // A 32-bit number, least significant byte first.
    data = std::string(proxy.empty() ? "\0\0\0\0" : "\1\0\0\0", 4);
    return true;
  }
  if (lowerName == "proxyserver" && !proxy.empty()) {
    // A text with its zero byte.
    data = ProxyHostAndPort(proxy);
    data.push_back('\0');
    return true;
  }
  return false;
}

}  // namespace

bool RegistryOpenKey(uint32_t hive, const std::string& path, RegistryKey& key) {
  if (hive != kHiveCurrentUser || text::AsciiLower(path) != kInternetSettingsPath) return false;
  key = kInternetSettings;
  return true;
}

bool RegistryQueryValue(RegistryKey key, const std::string& name, char* buffer, uint32_t size) {
  std::string data;
  if (key != kInternetSettings || !ValueData(name, data) || data.size() > size) return false;
  std::memcpy(buffer, data.data(), data.size());
  return true;
}

void RegistryCloseKey(RegistryKey) {}

std::string ProxyExceptions() {
  return FirstSetVariable("no_proxy", "NO_PROXY");
}

}  // namespace platform
