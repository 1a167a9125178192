// The built server at its start: what the command line prints and ends with,
// listening on IPv6, start-up errors that name their cause, and a signature
// manifest too large to take.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "server/command_line.h"
#include "server/release_manifest.h"
#include "server/support/server_process.h"
#include "support/test_files.h"

namespace server {
namespace {

TEST(ServerStartTest, HelpVersionAndMistakes) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, std::string(kServerVersion) + "\n", ""},
      {{"--help"}, 0, kServerUsage, ""},
      {{"--lisen", "[::1]:80", "pub"},
       2,
       "",
       "farnolix-server: unknown option --lisen (did you mean --listen?)\n"
       "Try 'farnolix-server --help'.\n"},
      {{"pub", "--page"},
       2,
       "",
       "farnolix-server: --page needs a value\nTry 'farnolix-server --help'.\n"},
      {{"--listen", "::1:80", "pub"},
       2,
       "",
       "farnolix-server: --listen takes HOST:PORT or [IPV6]:PORT, not ::1:80\n"
       "Try 'farnolix-server --help'.\n"},
      {{"--listen", "[::1]\x1B[2J:80", "pub"},
       2,
       "",
       "farnolix-server: --listen takes HOST:PORT or [IPV6]:PORT, not [::1]\\x1B[2J:80\n"
       "Try 'farnolix-server --help'.\n"},
  };
  EXPECT_TRUE(std::string(kServerVersion).starts_with("farnolix-server ")) << kServerVersion;
  for (const Case& c : cases) {
    ServerRun run = RunServer(c.arguments);
    EXPECT_EQ(run.status, c.status) << c.arguments[0];
    EXPECT_EQ(run.out, c.out) << c.arguments[0];
    EXPECT_EQ(run.err, c.err) << c.arguments[0];
  }
}

class ServerStart : public testing::Test {
 protected:
  TempFolder parent;
  std::string folder = parent.Path("pub");

  void SetUp() override {
    std::filesystem::create_directories(folder);
    WriteWholeFile(folder + "/a.dat", "alpha");
  }
};

// Whether the machine has an IPv6 loopback to listen on.
bool HasIPv6Loopback() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 local{};
  local.sin6_family = AF_INET6;
  local.sin6_addr = in6addr_loopback;
  bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  close(fd);
  return bound;
}

// Sends the request to [::1]:port and returns all that comes back.
std::string ExchangeIPv6(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in6 peer{};
  peer.sin6_family = AF_INET6;
  peer.sin6_addr = in6addr_loopback;
  peer.sin6_port = htons(port);
  std::string answer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;)
      answer.append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return answer;
}

// On [::1] and on [::] (which takes IPv4 clients too): the address line in
// brackets, the list answered, and IPv6 peers logged as [ADDRESS]:PORT.
TEST_F(ServerStart, ListensOnIPv6) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  for (const char* listen : {"[::1]:0", "[::]:0"}) {
    ServerProcess server({"--listen", listen, folder}, {{"TZ", "UTC0"}});
    ASSERT_TRUE(server.Started()) << listen << "\n" << server.Log();
    EXPECT_EQ(server.Address(), "http://[::1]:" + std::to_string(server.Port()) + "/llista");
    HttpAnswer answer = SplitAnswer(ExchangeIPv6(server.Port(), ProgramRequest("/llista")));
    EXPECT_EQ(answer.statusLine, "HTTP/1.0 200 OK") << listen;
    EXPECT_NE(answer.body.find("a.dat\t"), std::string::npos) << listen;
    std::string fromIPv4 = Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"));
    bool everyInterface = std::string(listen) == "[::]:0";
    EXPECT_EQ(SplitAnswer(fromIPv4).body, everyInterface ? "alpha" : "") << listen;
    ASSERT_EQ(server.Stop(), 0);
    std::string log = server.Log();
    EXPECT_NE(log.find(" [::1]:"), std::string::npos) << log;
    EXPECT_NE(log.find(" GET 200 "), std::string::npos) << log;
    // An IPv4 client of the IPv6 listener is logged as IPv4.
    if (everyInterface) {
      EXPECT_NE(log.find(" 127.0.0.1:"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("::ffff:"), std::string::npos) << log;
  }
}

// Failures at the start name their cause in the system's words.
TEST_F(ServerStart, StartFailuresNameTheirCause) {
  ServerProcess first({folder});
  ASSERT_TRUE(first.Started());
  std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  // A name that draws a warning: the reason the server does not start comes
  // first, and alone.
  WriteWholeFile(folder + "/versi\xC3\xB3.txt", "notes");
  ServerRun busy = RunServer({"--listen", taken, folder});
  EXPECT_EQ(busy.status, 1);
  EXPECT_EQ(busy.err, "farnolix-server: cannot listen on " + taken + ": Address already in use\n");
  EXPECT_EQ(busy.out, "");
  ServerProcess warned({folder});
  ASSERT_TRUE(warned.Started());
  EXPECT_EQ(warned.Stop(), 0);
  EXPECT_EQ(warned.Log().rfind("farnolix-server: warning: names that are not ASCII go out as "
                               "stored (1 of them, the first: versi\\xC3\\xB3.txt)",
                               0),
            0u)
      << warned.Log();

  ServerRun keyless = RunServer({"--new-key", parent.Path("missing/publisher.key")});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_EQ(keyless.err, "farnolix-server: cannot create the key file " +
                             parent.Path("missing/publisher.key") + ": its folder " +
                             parent.Path("missing") +
                             " does not exist; make it first (readable by you alone)\n");

  // 192.0.2.1 (a documentation address) belongs to no interface here.
  ServerRun foreign = RunServer({"--listen", "192.0.2.1:0", folder});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_EQ(foreign.err,
            "farnolix-server: cannot listen on 192.0.2.1:0: Cannot assign requested address\n");

  ServerRun missing = RunServer({parent.Path("missing")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "farnolix-server: cannot read the folder " + parent.Path("missing") +
                             ": No such file or directory\n");
  WriteWholeFile(parent.Path("plain"), "x");
  ServerRun plain = RunServer({parent.Path("plain")});
  EXPECT_EQ(plain.status, 2);
  EXPECT_EQ(plain.err, "farnolix-server: cannot read the folder " + parent.Path("plain") +
                           ": Not a directory\n");
}

// A manifest far beyond any real one (a sparse file of 64 GiB, which takes no
// disk) is refused at the start with its size; one that grows so while the
// server runs leaves the list without signatures, said once, and the server
// goes on answering.
TEST_F(ServerStart, ManifestTooLargeToTake) {
  std::string manifest = folder + "/" + kManifestName;
  std::string message = std::string("the signature manifest ") + kManifestName +
                        " holds 68719476736 bytes, more than the 384 MiB a manifest may hold";
  WriteWholeFile(manifest, "");
  std::filesystem::resize_file(manifest, uint64_t{64} << 30);

  ServerRun refused = RunServer({"--listen", "127.0.0.1:0", folder});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "farnolix-server: " + folder + ": " + message + "\n");

  // Just over the limit, and the 64 GiB again, while the server runs.
  std::filesystem::remove(manifest);
  ServerProcess server({folder}, {{"TZ", "UTC0"}});
  ASSERT_TRUE(server.Started());
  for (uint64_t size : {uint64_t{kLargestManifest} + 1, uint64_t{64} << 30}) {
    WriteWholeFile(manifest, "");
    std::filesystem::resize_file(manifest, size);
    for (int i = 0; i < 2; ++i) {
      HttpAnswer answer = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista")));
      EXPECT_EQ(answer.statusLine, "HTTP/1.0 200 OK") << size;
      EXPECT_EQ(answer.body.find("a.dat\t"), 0u) << answer.body;
      EXPECT_EQ(answer.body.find("ed25519:"), std::string::npos) << answer.body;
    }
  }
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"))).body,
            "alpha");
  EXPECT_EQ(server.Stop(), 0) << server.Log();
  std::string log = server.Log();
  std::string told = message + ": the list goes out without signatures\n";
  size_t first = log.find(told);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(told, first + 1), std::string::npos) << "told twice:\n" << log;
  EXPECT_NE(log.find(std::to_string(kLargestManifest + 1) + " bytes"), std::string::npos) << log;
}

}  // namespace
}  // namespace server
