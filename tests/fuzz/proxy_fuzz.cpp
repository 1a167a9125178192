// The proxy text as the current user's settings hold it (any bytes but zero,
// at most 1023 of them) and the redirection of a run's host, port and page path
// to it. Input: the URL, a zero byte, the proxy text.
#include <string>

#include "fuzz_check.h"
#include "main/updater_main.h"
#include "proxy/proxy_settings.h"

namespace {

constexpr std::string_view kPrefix = "http://";
constexpr size_t kLongestProxyText = 1023;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = InputText(data, size);
  std::string_view url = TakeUpToZero(input);
  std::string_view proxy = TakeUpToZero(input).substr(0, kLongestProxyText);

  const updater::UrlParts direct = updater::SplitUrl(url);
  updater::UrlParts parts = direct;
  proxy::RedirectToProxy(std::string(proxy), parts.host, parts.port, parts.pagePath,
                         parts.hostPart);

  // The host part is only read.
  FUZZ_REQUIRE(parts.hostPart == direct.hostPart);
  if (proxy.empty()) {
    FUZZ_REQUIRE(parts.host == direct.host && parts.port == direct.port &&
                 parts.pagePath == direct.pagePath);
    return 0;
  }

  // The proxy is asked for the page's absolute address, which names the same
  // server, port and page as the direct request would.
  FUZZ_REQUIRE(parts.pagePath == std::string(kPrefix) + direct.hostPart + direct.pagePath);
  updater::UrlParts named = updater::SplitUrl(parts.pagePath);
  FUZZ_REQUIRE(named.host == direct.host && named.port == direct.port &&
               named.pagePath == direct.pagePath);

  // The host is the text before the first colon; the port is the number after
  // it, or the URL's port when the text has no colon.
  size_t colon = proxy.find(':');
  FUZZ_REQUIRE(parts.host == proxy.substr(0, colon));
  if (colon == std::string_view::npos) {
    FUZZ_REQUIRE(parts.port == direct.port);
  } else {
    long long plain = 0;
    std::string_view portText = proxy.substr(colon + 1);
    if (PlainDigits(portText, plain)) FUZZ_REQUIRE(parts.port == plain % 65536);
    if (portText.empty()) FUZZ_REQUIRE(parts.port == 0);
  }
  return 0;
}
