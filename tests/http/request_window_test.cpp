#include "http/request_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/system_calls.h"
#include "support/injected_calls.h"
#include "support/memory_console.h"
#include "support/scripted_server.h"
#include "support/test_files.h"
#include "support/test_sockets.h"

namespace http {

namespace {

constexpr char kHost[] = "127.0.0.1";

std::string ContentsOf(const std::string& path) {
  return "contents of " + path;
}

std::string RequestFor(const std::string& path) {
  return "GET " + path +
         " HTTP/1.0\r\n"
         "User-Agent: Farnolix/1.00 [ca] [DOS]\r\n"
         "Host: 127.0.0.1\r\n"
         "\r\n";
}

// How the second connect of a window goes: to the server like the others,
// refused, or to a listener that holds it in progress.
enum class SecondConnect { Served, Refused, Stalled };

// The test thread's connects and host lookups, counted through the table.
int connects = 0;
int lookups = 0;
SecondConnect second = SecondConnect::Served;
uint16_t stalledPort = 0;

platform::ConnectStatus ScriptedConnect(uint32_t address, uint16_t port,
                                        platform::SocketHandle& socket) {
  if (InjectedCalls::OnTestThread() && ++connects == 2) {
    if (second == SecondConnect::Refused) {
      socket = platform::kNoSocket;
      return platform::ConnectStatus::Refused;
    }
    if (second == SecondConnect::Stalled) port = stalledPort;
  }
  return platform::native::StartConnect(address, port, socket);
}

bool CountedLookup(const std::string& host, uint32_t& address) {
  if (InjectedCalls::OnTestThread()) ++lookups;
  return platform::native::LookupHostIPv4(host, address);
}

class RequestWindowTest : public ::testing::Test {
 protected:
  RequestWindowTest() { console::OpenConsoleOn(screen); }

  void SetUp() override {
    connects = 0;
    lookups = 0;
    second = SecondConnect::Served;
    if (!stalled.Ready()) GTEST_SKIP() << "no listener that holds connection attempts here";
    stalledPort = stalled.Port();
    platform::systemCalls.startConnect = ScriptedConnect;
    platform::systemCalls.lookupHostIPv4 = CountedLookup;
  }

  static std::vector<std::string> SortedRequests(const ScriptedServer& answering) {
    std::vector<std::string> requests = answering.Requests();
    std::sort(requests.begin(), requests.end());
    return requests;
  }

  TempFolder folder;
  MemoryConsole screen{250, 25};
  ScriptedServer server{[](const std::string& request) {
    std::string path = request.substr(4, request.find(' ', 4) - 4);
    return PageWithLength(ContentsOf(path));
  }};
  StalledListener stalled;
  InjectedCalls calls;
};

// A connect that fails ends its own file alone, without a request: a refused
// one is worth asking once more, one that ran out of its time limit is not.
// The files before and after it arrive, and the host is looked up again only
// for the connects that follow the failure.
TEST_F(RequestWindowTest, FailedConnectEndsItsFileAlone) {
  struct Case {
    const char* name;
    SecondConnect how;
    DownloadOutcome outcome;
    bool turnedAway;
    int lookups;
  };
  for (const Case& c :
       {Case{"Served", SecondConnect::Served, DownloadOutcome::Accepted, false, 1},
        Case{"Refused", SecondConnect::Refused, DownloadOutcome::NoConnection, true, 2},
        Case{"Stalled", SecondConnect::Stalled, DownloadOutcome::NoConnection, false, 2}}) {
    SCOPED_TRACE(c.name);
    connects = 0;
    lookups = 0;
    second = c.how;
    std::string prefix = std::string("/") + c.name + "/";
    // A limit that a stalled connect reaches soon, and a loopback connect
    // never does.
    RequestWindow window(kHost, server.Port(), 1000);
    std::vector<std::string> paths;
    std::vector<RequestWindow::RequestId> ids;
    for (const char* name : {"a", "b", "c"}) {
      paths.push_back(prefix + name);
      ids.push_back(window.Start(paths.back()));
    }
    std::vector<std::string> expectedRequests;
    for (size_t i = 0; i < ids.size(); ++i) {
      std::string local = folder.Path(std::string(c.name) + char('a' + i));
      bool turnedAway = true;
      DownloadResult result = window.Receive(ids[i], local, nullptr, nullptr, {}, &turnedAway);
      bool failing = i == 1;
      EXPECT_EQ(result.outcome, failing ? c.outcome : DownloadOutcome::Accepted) << i;
      EXPECT_EQ(turnedAway, failing && c.turnedAway) << i;
      if (result.outcome == DownloadOutcome::Accepted) {
        EXPECT_EQ(ReadWholeFile(local), ContentsOf(paths[i]));
        expectedRequests.push_back(RequestFor(paths[i]));
      } else {
        EXPECT_FALSE(FileExists(local));
      }
    }
    // A request started after the failure.
    std::string later = prefix + "d";
    DownloadResult result = window.Receive(
        window.Start(later), folder.Path(std::string(c.name) + "d"), nullptr, nullptr, {});
    EXPECT_EQ(result.outcome, DownloadOutcome::Accepted);
    expectedRequests.push_back(RequestFor(later));
    EXPECT_EQ(lookups, c.lookups);

    std::vector<std::string> requests;
    for (const std::string& request : server.Requests())
      if (request.find(prefix) != std::string::npos) requests.push_back(request);
    std::sort(requests.begin(), requests.end());
    std::sort(expectedRequests.begin(), expectedRequests.end());
    EXPECT_EQ(requests, expectedRequests) << "a failed connect sent nothing";
  }
}

// A connect that stays in progress holds up no file before it: the first
// file arrives and is in place while the second's connect still waits, and
// that connect is let through only then (which a window that waited for it
// first would never see before its limit). The second file then arrives over
// its late connection, and the third after it.
TEST_F(RequestWindowTest, PendingConnectHoldsUpNoFileThatArrived) {
  second = SecondConnect::Stalled;
  RequestWindow window(kHost, server.Port());
  RequestWindow::RequestId a = window.Start("/a");
  RequestWindow::RequestId b = window.Start("/b");
  RequestWindow::RequestId c = window.Start("/c");

  EXPECT_EQ(window.Receive(a, folder.Path("a"), nullptr, nullptr, {}).outcome,
            DownloadOutcome::Accepted);
  EXPECT_EQ(ReadWholeFile(folder.Path("a")), ContentsOf("/a"));

  ScriptedServer late(stalled.Release(), stalledPort, PageWithLength(ContentsOf("/b")));
  bool turnedAway = true;
  EXPECT_EQ(window.Receive(b, folder.Path("b"), nullptr, nullptr, {}, &turnedAway).outcome,
            DownloadOutcome::Accepted);
  EXPECT_FALSE(turnedAway);
  EXPECT_EQ(ReadWholeFile(folder.Path("b")), ContentsOf("/b"));
  EXPECT_EQ(window.Receive(c, folder.Path("c"), nullptr, nullptr, {}).outcome,
            DownloadOutcome::Accepted);
  EXPECT_EQ(ReadWholeFile(folder.Path("c")), ContentsOf("/c"));

  EXPECT_EQ(late.Requests(), std::vector<std::string>{RequestFor("/b")});
  EXPECT_EQ(SortedRequests(server), (std::vector<std::string>{RequestFor("/a"), RequestFor("/c")}));
  EXPECT_EQ(lookups, 1) << "the host is looked up once";
}

}  // namespace

}  // namespace http
