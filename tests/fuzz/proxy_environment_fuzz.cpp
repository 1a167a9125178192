// The proxy value that Linux users give in the http_proxy variable,
// through the settings to the redirection of a run's host, port and page path.
// Input: the URL, a zero byte, the proxy value, and optionally a zero byte and
// the no_proxy value (the hosts reached without the proxy).
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "main/updater_main.h"
#include "proxy/proxy_settings.h"

namespace {

constexpr std::string_view kPrefix = "http://";

bool IsPlainHostByte(char c) {
  return (c >= 'a' && c <= 'z') || IsDecimalDigit(c) || c == '.' || c == '-';
}

// "host:port" of plain host bytes and digits, optionally after "http://":
// what a proxy value normally looks like.
bool PlainHostAndPort(std::string_view value, std::string_view& host, long long& port) {
  if (AsciiLowerCopy(value.substr(0, kPrefix.size())) == kPrefix)
    value.remove_prefix(kPrefix.size());
  size_t colon = value.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  host = value.substr(0, colon);
  for (char c : host)
    if (!IsPlainHostByte(c)) return false;
  return PlainDigits(value.substr(colon + 1), port);
}

// Sets the variable (and leaves its upper-case twin unset). setenv keeps
// every value it was ever given, which millions of runs would feel; putenv
// takes our own buffer, freed once the next value has replaced it.
void SetVariable(const std::string& name, const std::string& upperName, const std::string& value,
                 std::vector<char>& current) {
  unsetenv(upperName.c_str());
  if (value.empty()) {
    unsetenv(name.c_str());
    return;
  }
  std::string entry = name + "=" + value;
  std::vector<char> next(entry.c_str(), entry.c_str() + entry.size() + 1);
  putenv(next.data());
  current.swap(next);  // the buffer itself moves, so the environment's pointer stays good
}

// A host name that a no_proxy list can hold as one entry: no separator, no
// colon or bracket, no dot at either end.
bool IsListableHost(std::string_view host) {
  return !host.empty() && host.front() != '.' && host.back() != '.' &&
         host.find_first_of(std::string_view(", \t:[", 5)) == std::string_view::npos;
}

// How a list names the host and port: the host itself in any case, its domain
// with or without a leading dot, the port given; another port or a host that
// only ends alike names nothing.
void CheckExceptionsName(std::string_view host, uint16_t port) {
  std::string name(host);
  std::string portText = ":" + std::to_string(port);
  std::string otherPort = ":" + std::to_string(port == 65535 ? 1 : port + 1);
  FUZZ_REQUIRE(proxy::BypassesProxy(name, host, port));
  FUZZ_REQUIRE(proxy::BypassesProxy("x," + AsciiLowerCopy(name) + " ", host, port));
  FUZZ_REQUIRE(proxy::BypassesProxy(name + portText, host, port));
  FUZZ_REQUIRE(!proxy::BypassesProxy(name + otherPort, host, port));
  FUZZ_REQUIRE(!proxy::BypassesProxy("x" + name, host, port));
  size_t dot = name.find('.');
  if (dot != std::string::npos && dot + 1 < name.size()) {
    std::string domain = name.substr(dot + 1);
    FUZZ_REQUIRE(proxy::BypassesProxy(domain, host, port));
    FUZZ_REQUIRE(proxy::BypassesProxy("." + domain, host, port));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = InputText(data, size);
  std::string_view url = TakeUpToZero(input);
  std::string proxyValue(TakeUpToZero(input));  // the environment holds no zero byte
  std::string exceptions(TakeUpToZero(input));
  static std::vector<char> proxyEntry, exceptionsEntry;
  SetVariable("http_proxy", "HTTP_PROXY", proxyValue, proxyEntry);
  SetVariable("no_proxy", "NO_PROXY", exceptions, exceptionsEntry);

  const updater::UrlParts direct = updater::SplitUrl(url);
  updater::UrlParts parts = direct;
  proxy::ApplyProxySettings(parts.host, parts.port, parts.pagePath, parts.hostPart);

  if (IsListableHost(direct.host)) CheckExceptionsName(direct.host, direct.port);
  if (proxyValue.empty() || proxy::BypassesProxy(exceptions, direct.host, direct.port)) {
    FUZZ_REQUIRE(parts.host == direct.host && parts.port == direct.port &&
                 parts.pagePath == direct.pagePath);
    return 0;
  }
  bool redirected = parts.pagePath != direct.pagePath;
  if (!redirected) {
    // No proxy taken (a value too long for the settings): nothing changed.
    FUZZ_REQUIRE(parts.host == direct.host && parts.port == direct.port);
    return 0;
  }

  // The proxy is asked for the page's absolute address, which names the same
  // server, port and page as the direct request would.
  FUZZ_REQUIRE(parts.pagePath == std::string(kPrefix) + direct.hostPart + direct.pagePath);
  updater::UrlParts named = updater::SplitUrl(parts.pagePath);
  FUZZ_REQUIRE(named.host == direct.host && named.port == direct.port &&
               named.pagePath == direct.pagePath);

  // The host is a piece of the value: no port, no path, and no user name or
  // password in front of it.
  FUZZ_REQUIRE(proxyValue.find(parts.host) != std::string::npos);
  FUZZ_REQUIRE(parts.host.find_first_of(":/?#@") == std::string::npos);

  std::string_view plainHost;
  long long plainPort = 0;
  if (PlainHostAndPort(proxyValue, plainHost, plainPort))
    FUZZ_REQUIRE(parts.host == plainHost && parts.port == plainPort % 65536);
  if (proxyValue.find(':') == std::string::npos) FUZZ_REQUIRE(parts.port == direct.port);
  return 0;
}
