// The current user's proxy settings: when they enable a proxy, every request
// of the run goes to it with the page's absolute address.
#pragma once

#include <cstdint>
#include <string>

namespace proxy {

// One registry value as a text: its bytes up to the first zero byte, at most
// 1024; the empty text when the key or the value cannot be read. Hive 0 is the
// current user's.
std::string ReadRegistryText(uint32_t hive, std::string keyPath, const std::string& valueName);

// When the current user's settings enable a proxy and name it, host and port
// become the proxy's and the page path the page's absolute address, "http://"
// followed by the host part and the page path; otherwise nothing changes.
void ApplyProxySettings(std::string& host, uint16_t& port, std::string& pagePath,
                        const std::string& hostPart);

// The same for a proxy text as read from the settings: "host:port", or a host
// alone, which keeps the URL's port. The empty text changes nothing.
void RedirectToProxy(std::string proxy, std::string& host, uint16_t& port, std::string& pagePath,
                     const std::string& hostPart);

}  // namespace proxy
