// The split of the update page's URL, as the user types it, into host part,
// host, port and page path.
#include <string>

#include "fuzz_check.h"
#include "main/updater_main.h"

namespace {

constexpr std::string_view kPrefix = "http://";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url = InputText(data, size);
  updater::UrlParts parts = updater::SplitUrl(url);

  // Host part and page path are the URL's own bytes, case kept: together they
  // are its end, and what stands before them is nothing or ends in the first
  // "http://" of the URL (found in any case).
  std::string rest = parts.hostPart + parts.pagePath;
  FUZZ_REQUIRE(url.ends_with(rest));
  std::string_view before = url.substr(0, url.size() - rest.size());
  std::string lowerUrl = AsciiLowerCopy(url);
  size_t prefix = lowerUrl.find(kPrefix);
  if (prefix == std::string::npos)
    FUZZ_REQUIRE(before.empty());
  else
    FUZZ_REQUIRE(before.size() == prefix + kPrefix.size());

  // The host part runs to the first "/" after it; the page path starts there.
  FUZZ_REQUIRE(parts.hostPart.find('/') == std::string::npos);
  FUZZ_REQUIRE(parts.pagePath.empty() || parts.pagePath[0] == '/');
  if (parts.pagePath.empty()) FUZZ_REQUIRE(before.size() + parts.hostPart.size() == url.size());

  // The host is the host part up to its first ":"; the port follows that colon.
  FUZZ_REQUIRE(parts.hostPart.starts_with(parts.host));
  FUZZ_REQUIRE(parts.host.find(':') == std::string::npos);
  size_t colon = parts.hostPart.find(':');
  if (colon == std::string::npos) {
    FUZZ_REQUIRE(parts.host == parts.hostPart);
    FUZZ_REQUIRE(parts.port == 80);
  } else {
    FUZZ_REQUIRE(parts.host.size() == colon);
    long long number = 0;
    std::string_view portText = std::string_view(parts.hostPart).substr(colon + 1);
    if (PlainDigits(portText, number)) FUZZ_REQUIRE(parts.port == number % 65536);
    if (portText.empty()) FUZZ_REQUIRE(parts.port == 0);
  }

  // Splitting the page's absolute address (as the proxy is asked for it)
  // names the same host part, host, port and page path.
  updater::UrlParts again =
      updater::SplitUrl(std::string(kPrefix) + parts.hostPart + parts.pagePath);
  FUZZ_REQUIRE(again.hostPart == parts.hostPart && again.host == parts.host &&
               again.port == parts.port && again.pagePath == parts.pagePath);
  return 0;
}
