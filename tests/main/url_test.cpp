#include <gtest/gtest.h>

#include <string>

#include "main/updater_main.h"

namespace updater {

namespace {

// hostPart keeps the port text as written; port is the number SplitUrl derives from it.
struct UrlCase {
  std::string url;
  std::string hostPart;
  std::string host;
  uint16_t port;
  std::string pagePath;
};

// Names each case in test output by its quoted url alone.
void PrintTo(const UrlCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.url);
}

class SplitUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(SplitUrlTest, GivesHostPortAndPagePath) {
  const UrlCase& c = GetParam();
  UrlParts parts = SplitUrl(c.url);
  EXPECT_EQ(parts.hostPart, c.hostPart);
  EXPECT_EQ(parts.host, c.host);
  EXPECT_EQ(parts.port, c.port);
  EXPECT_EQ(parts.pagePath, c.pagePath);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SplitUrlTest,
    testing::Values(UrlCase{"http://server/upd/llista", "server", "server", 80, "/upd/llista"},
                    UrlCase{"HTTP://Server:888/Upd", "Server:888", "Server", 888, "/Upd"},
                    UrlCase{"server/upd", "server", "server", 80, "/upd"},
                    UrlCase{"http://server", "server", "server", 80, ""},
                    UrlCase{"server:81", "server:81", "server", 81, ""},
                    UrlCase{"http://server:/x", "server:", "server", 0, "/x"},
                    UrlCase{"https://server/x", "https:", "https", 0, "//server/x"},
                    UrlCase{"xhttp://server/p", "server", "server", 80, "/p"},
                    // ports are carried unsigned: all of 1 to 65535 reach the connection
                    UrlCase{"http://h:65535/p", "h:65535", "h", 65535, "/p"},
                    UrlCase{"http://h:65536/p", "h:65536", "h", 0, "/p"},
                    UrlCase{"http://h: 8080x/p", "h: 8080x", "h", 8080, "/p"},
                    UrlCase{"http://h:a:1/", "h:a:1", "h", 0, "/"}));

}  // namespace

}  // namespace updater
