#include "proxy/proxy_settings.h"

#include <algorithm>
#include <array>

#include "platform/registry.h"
#include "text/numeric.h"

namespace proxy {

namespace {

constexpr uint32_t kValueBufferSize = 1024;
constexpr const char* kInternetSettingsKey =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr const char* kAbsolutePrefix = "http://";

std::string WithoutEdgeBackslashes(const std::string& path) {
  size_t first = path.find_first_not_of('\\');
  if (first == std::string::npos) return "";
  size_t last = path.find_last_not_of('\\');
  return path.substr(first, last - first + 1);
}

}  // namespace

std::string ReadRegistryText(uint32_t hive, std::string keyPath, const std::string& valueName) {
  if (hive == 0) hive = platform::kHiveCurrentUser;
  // Preset to zero bytes: a failed query gives the empty text, and a value
  // shorter than the buffer ends where its data ends.
  std::array<char, kValueBufferSize> buffer{};
  keyPath = WithoutEdgeBackslashes(keyPath);
  platform::RegistryKey key = 0;
  if (platform::RegistryOpenKey(hive, keyPath, key)) {
    platform::RegistryQueryValue(key, valueName, buffer.data(), kValueBufferSize);
    platform::RegistryCloseKey(key);
  }
  // The data up to its first zero byte; all of the buffer when it has none.
  return std::string(buffer.begin(), std::find(buffer.begin(), buffer.end(), '\0'));
}

void ApplyProxySettings(std::string& host, uint16_t& port, std::string& pagePath,
                        const std::string& hostPart) {
  std::string proxy;
  // The enable test looks only at the first stored byte: a 32-bit number is
  // stored least significant byte first.
  if (!ReadRegistryText(0, kInternetSettingsKey, "ProxyEnable").empty())
    proxy = ReadRegistryText(0, kInternetSettingsKey, "ProxyServer");
  RedirectToProxy(proxy, host, port, pagePath, hostPart);
}

void RedirectToProxy(std::string proxy, std::string& host, uint16_t& port, std::string& pagePath,
                     const std::string& hostPart) {
  if (proxy.empty()) return;

  // The proxy needs the page's absolute address; the host part keeps the
  // URL's own port so that the proxy reaches the same server.
  pagePath = kAbsolutePrefix + hostPart + pagePath;
  // Only the single-proxy form "host:port" is understood; without a port the
  // URL's port stays.
  size_t colon = proxy.find(':');
  if (colon != std::string::npos) {
    port = text::LowUint16(text::NumericValue(std::string_view(proxy).substr(colon + 1)));
    proxy.resize(colon);
  }
  host = proxy;
}

}  // namespace proxy
