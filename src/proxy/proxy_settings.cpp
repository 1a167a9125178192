#include "proxy/proxy_settings.h"

#include <algorithm>
#include <array>

#include "platform/registry.h"
#include "text/ascii.h"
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

bool IsListSeparator(char c) {
  return c == ',' || c == ' ' || c == '\t';
}

std::string_view WithoutEdgeDots(std::string_view name, bool leading) {
  while (leading && !name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

// A port of 1 to 5 decimal digits below 65536.
bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Splits an entry into its name and, where it gives one, its port; false for
// an entry that names nothing (a port that is no number, an empty name).
bool SplitEntry(std::string_view entry, std::string_view& name, bool& hasPort, uint16_t& port) {
  hasPort = false;
  std::string_view portText;
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      hasPort = true;
      portText = rest.substr(1);
    }
  } else {
    size_t colon = entry.find(':');
    // More than one colon: an IPv6 address without a port.
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
      name = entry.substr(0, colon);
      hasPort = true;
      portText = entry.substr(colon + 1);
    } else {
      name = entry;
    }
  }
  if (hasPort && !ParsePort(portText, port)) return false;
  name = WithoutEdgeDots(name, true);
  return !name.empty();
}

// Digits and dots: an IPv4 address, which has no domain of its own.
bool IsAddress(std::string_view host) {
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The host itself, or a host inside the domain.
bool NamesHost(std::string_view name, std::string_view host) {
  std::string lowerName = text::AsciiLower(name);
  std::string lowerHost = text::AsciiLower(host);
  if (lowerHost == lowerName) return true;
  return !IsAddress(host) && lowerHost.size() > lowerName.size() &&
         lowerHost.compare(lowerHost.size() - lowerName.size(), lowerName.size(), lowerName) == 0 &&
         lowerHost[lowerHost.size() - lowerName.size() - 1] == '.';
}

}  // namespace

bool BypassesProxy(std::string_view exceptions, std::string_view host, uint16_t port) {
  host = WithoutEdgeDots(host, false);
  size_t start = 0;
  while (start < exceptions.size()) {
    if (IsListSeparator(exceptions[start])) {
      ++start;
      continue;
    }
    size_t end = start;
    while (end < exceptions.size() && !IsListSeparator(exceptions[end])) ++end;
    std::string_view entry = exceptions.substr(start, end - start);
    start = end;
    if (entry == "*") return true;
    std::string_view name;
    bool hasPort = false;
    uint16_t entryPort = 0;
    if (!SplitEntry(entry, name, hasPort, entryPort)) continue;
    if (hasPort && entryPort != port) continue;
    if (!host.empty() && NamesHost(name, host)) return true;
  }
  return false;
}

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
  if (BypassesProxy(platform::ProxyExceptions(), host, port)) return;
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
