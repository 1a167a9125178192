// The hosts that Linux users exempt from the proxy in no_proxy (or NO_PROXY)
// are reached directly; every other host goes through the proxy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "proxy/proxy_settings.h"
#include "support/registry_fixture.h"

namespace proxy {

namespace {

struct NoProxyCase {
  const char* name;
  std::optional<std::string> lower;  // no_proxy
  std::optional<std::string> upper;  // NO_PROXY
  bool direct;                       // for http://server.example.com:8080/llista
};

class NoProxyTest : public ::testing::TestWithParam<NoProxyCase> {
 protected:
  RegistryFixture settings_;  // gives back every proxy variable afterwards
};

void SetOrUnset(const char* name, const std::optional<std::string>& value) {
  if (value)
    setenv(name, value->c_str(), 1);
  else
    unsetenv(name);
}

TEST_P(NoProxyTest, ExemptHostIsReachedDirectly) {
  const NoProxyCase& c = GetParam();
  setenv("http_proxy", "http://prx:3128/", 1);
  SetOrUnset("no_proxy", c.lower);
  SetOrUnset("NO_PROXY", c.upper);
  std::string host = "server.example.com";
  uint16_t port = 8080;
  std::string pagePath = "/llista";
  ApplyProxySettings(host, port, pagePath, "server.example.com:8080");
  if (c.direct) {
    EXPECT_EQ(host + ":" + std::to_string(port) + pagePath, "server.example.com:8080/llista");
  } else {
    EXPECT_EQ(host + ":" + std::to_string(port) + " " + pagePath,
              "prx:3128 http://server.example.com:8080/llista");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoProxyTest,
    ::testing::Values(NoProxyCase{"NoVariable", std::nullopt, std::nullopt, false},
                      NoProxyCase{"LowerCaseName", "localhost,.example.com", std::nullopt, true},
                      NoProxyCase{"UpperCaseName", std::nullopt, "example.com", true},
                      NoProxyCase{"LowerCaseNameFirst", "localhost", "example.com", false},
                      NoProxyCase{"EmptyLowerCaseNameFallsBack", "", "example.com", true},
                      NoProxyCase{"OtherPortOnly", "server.example.com:80", std::nullopt, false},
                      NoProxyCase{"Star", "*", std::nullopt, true}),
    [](const ::testing::TestParamInfo<NoProxyCase>& tested) { return tested.param.name; });

}  // namespace

}  // namespace proxy
