// The current user's proxy settings: when they enable a proxy, every request
// of the run goes to it with the page's absolute address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace proxy {

// One registry value as a text: its bytes up to the first zero byte, at most
// 1024; the empty text when the key or the value cannot be read. Hive 0 is the
// current user's.
std::string ReadRegistryText(uint32_t hive, std::string keyPath, const std::string& valueName);

// When the current user's settings enable a proxy and name it, host and port
// become the proxy's and the page path the page's absolute address, "http://"
// followed by the host part and the page path; otherwise nothing changes. A
// host that the settings' exceptions name is reached without the proxy.
void ApplyProxySettings(std::string& host, uint16_t& port, std::string& pagePath,
                        const std::string& hostPart);

// The same for a proxy text as read from the settings: "host:port", or a host
// alone, which keeps the URL's port. The empty text changes nothing.
void RedirectToProxy(std::string proxy, std::string& host, uint16_t& port, std::string& pagePath,
                     const std::string& hostPart);

// Whether the exception list names the host and port, so that they are reached
// without the proxy. The list is in the form of the no_proxy variable that
// Linux tools read: entries separated by commas or blanks, each a host name or
// a domain whose hosts it names too (a leading dot changes nothing:
// "example.com" and ".example.com" both name example.com and www.example.com,
// not badexample.com), compared without regard to case, optionally followed
// by ":port" for that port alone (an IPv6 address then in brackets); "*"
// names every host. A dot at the end of a name is not part of it.
bool BypassesProxy(std::string_view exceptions, std::string_view host, uint16_t port);

}  // namespace proxy
