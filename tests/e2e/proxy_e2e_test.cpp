// Update runs through the current user's proxy, as a person sees them on a
// terminal: every request goes to the proxy with the page's absolute address.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/scripted_server.h"

namespace {

// The proxy that the current user's settings name, for the runs of one test:
// on Linux the http_proxy variable as given, on Windows the server setting of
// the harness's own Wine prefix for the test (see RunProxy), which may differ
// from the variable's form.
class UserProxy {
 public:
  UserProxy(Backend backend, const std::string& linuxVariable, const std::string& windowsServer)
      : backend_(backend), linuxVariable_(linuxVariable), windows_(backend, windowsServer) {}

  bool Ready() const { return windows_.Ready(); }

  RunOptions Options(const std::string& work) const {
    RunOptions options;
    options.workDir = work;
    options.environment = {{"TEMP", ProgramPath(backend_, work)}};
    if (backend_ == Backend::Linux) options.environment.push_back({"http_proxy", linuxVariable_});
    return options;
  }

 private:
  Backend backend_;
  std::string linuxVariable_;
  RunProxy windows_;  // its prefix on Windows; nothing on Linux
};

std::string Proxy(uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// The request line and the Host line that the proxy must receive.
void ExpectProxyRequest(const std::string& request, const std::string& address) {
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET " + address + " HTTP/1.0");
  EXPECT_NE(request.find("\r\nHost: 127.0.0.1\r\n"), std::string::npos) << request;
}

class ProxyRunTest : public testing::TestWithParam<Backend> {};

// A host that nobody looks up: only the proxy is asked for it.
const std::string kPage = "http://updates.invalid:888/tav/llista";

TEST_P(ProxyRunTest, FetchesTheListAndItsFilesThroughTheProxy) {
  const std::string list =
      "dades.txt\t20240105103000\r\n"
      "taula.dat\t20240106113000\r\n";
  ScriptedServer proxy([&](const std::string& request) {
    if (request.find("?FITX=dades.txt ") != std::string::npos) return PageWithLength("dades");
    if (request.find("?FITX=taula.dat ") != std::string::npos) return PageUntilClose("taula");
    return PageWithLength(list);
  });
  // The variable as Linux users write it, with a path.
  UserProxy settings(GetParam(), "http://" + Proxy(proxy.Port()) + "/", Proxy(proxy.Port()));
  ASSERT_TRUE(settings.Ready()) << "no Wine prefix with these proxy settings";
  std::string work = TempDir();
  ScreenResult run = RunOnTerminal(GetParam(), {kPage, ProgramPath(GetParam(), work + "/dest")},
                                   settings.Options(work));

  std::vector<std::string> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u) << run.Text();
  ExpectProxyRequest(requests[0], kPage);
  ExpectProxyRequest(requests[1], kPage + "?FITX=dades.txt");
  ExpectProxyRequest(requests[2], kPage + "?FITX=taula.dat");
  EXPECT_EQ(ReadWholeFile(work + "/dest/dades.txt"), "dades");
  EXPECT_EQ(ReadWholeFile(work + "/dest/taula.dat"), "taula");
  EXPECT_EQ(run.Text(), "") << "a successful run ends with a cleared screen";
  EXPECT_EQ(run.exitStatus, 0);
}

// Without a port the proxy is asked on the URL's port.
TEST_P(ProxyRunTest, ProxyWithoutPortIsAskedOnTheUrlsPort) {
  ScriptedServer proxy(PageWithLength(""));
  std::string page = "http://127.0.0.1:" + std::to_string(proxy.Port()) + "/llista";
  UserProxy settings(GetParam(), "127.0.0.1", "127.0.0.1");
  ASSERT_TRUE(settings.Ready()) << "no Wine prefix with these proxy settings";
  std::string work = TempDir();
  ScreenResult run = RunOnTerminal(GetParam(), {page, ProgramPath(GetParam(), work + "/dest")},
                                   settings.Options(work));
  std::vector<std::string> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u) << run.Text();
  ExpectProxyRequest(requests[0], page);
}

// The connection failure names the proxy, not the page's server, which is
// there and would have answered.
TEST_P(ProxyRunTest, ProxyNotListeningIsReportedWithItsHostAndPort) {
  ScriptedServer direct(PageWithLength(""));
  uint16_t closedPort = 0;
  {
    ScriptedServer gone(PageWithLength(""));
    closedPort = gone.Port();
  }
  UserProxy settings(GetParam(), Proxy(closedPort), Proxy(closedPort));
  ASSERT_TRUE(settings.Ready()) << "no Wine prefix with these proxy settings";
  std::string work = TempDir();
  std::string page = "http://127.0.0.1:" + std::to_string(direct.Port()) + "/llista";
  ScreenResult run = RunOnTerminal(GetParam(), {page, ProgramPath(GetParam(), work + "/dest")},
                                   settings.Options(work));
  ASSERT_GE(run.rows.size(), 4u) << run.Text();
  EXPECT_EQ(run.rows[3], ">> No s'ha pogut obrir 127.0.0.1, port " + std::to_string(closedPort));
  EXPECT_TRUE(direct.Requests().empty());
  EXPECT_TRUE(run.cursorVisible);
  EXPECT_EQ(run.exitStatus, 0);
}

// A list of proxies per protocol is not taken apart: its host is everything
// before the first colon, which no lookup finds.
TEST_P(ProxyRunTest, PerProtocolProxyListFailsToConnect) {
  ScriptedServer proxy(PageWithLength(""));
  std::string perProtocol = "http=" + Proxy(proxy.Port()) + ";https=" + Proxy(proxy.Port());
  UserProxy settings(GetParam(), perProtocol, perProtocol);
  ASSERT_TRUE(settings.Ready()) << "no Wine prefix with these proxy settings";
  std::string work = TempDir();
  ScreenResult run = RunOnTerminal(GetParam(), {kPage, ProgramPath(GetParam(), work + "/dest")},
                                   settings.Options(work));
  ASSERT_GE(run.rows.size(), 4u) << run.Text();
  EXPECT_EQ(run.rows[3],
            ">> No s'ha pogut obrir http=127.0.0.1, port " + std::to_string(proxy.Port()));
  EXPECT_TRUE(proxy.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Terminal, ProxyRunTest, testing::ValuesIn(Backends()),
                         [](const auto& param) { return BackendName(param.param); });

}  // namespace
