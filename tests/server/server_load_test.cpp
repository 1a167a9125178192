// The built server pressed hard: a log that nobody reads, more connections
// than it takes, one address that opens many, a flood of half heads, and
// clients that never read their answers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/support/server_process.h"
#include "support/test_files.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kServerAddress = 0x7F000001;  // 127.0.0.1
const std::string kNotFound =
    "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connection to the server from the loopback address given (127.0.0.x all
// lead to this machine), with a receive buffer of that size when not 0.
int ConnectFrom(uint32_t source, uint16_t port, int receiveBuffer = 0) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(source);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(kServerAddress);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t done = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (done <= 0) return false;
    sent += static_cast<size_t>(done);
  }
  return true;
}

// Everything until the server closes, or nothing came for timeoutMs.
std::string ReceiveAll(int fd, int timeoutMs = 5000) {
  std::string got;
  for (;;) {
    struct pollfd entry {
      fd, POLLIN, 0
    };
    if (poll(&entry, 1, timeoutMs) != 1) return got;
    char chunk[65536];
    ssize_t count = recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) return got;
    got.append(chunk, static_cast<size_t>(count));
  }
}

// Whether the server ended the connection within timeoutMs, whatever it
// sent before that is left unread.
bool EndedWithin(int fd, int timeoutMs) {
  struct pollfd entry {
    fd, POLLRDHUP, 0
  };
  return poll(&entry, 1, timeoutMs) == 1;
}

// The status line of a request's answer on a new connection from source.
std::string StatusFrom(uint32_t source, uint16_t port, const std::string& target) {
  int fd = ConnectFrom(source, port);
  if (fd < 0) return "no connection";
  SendAll(fd, ProgramRequest(target));
  std::string answer = ReceiveAll(fd);
  close(fd);
  return SplitAnswer(answer).statusLine;
}

int RaiseOwnOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// The server's resident memory, in KiB.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return -1;
}

// The sockets the server holds: its listener and its connections.
size_t OpenSockets(pid_t pid) {
  std::error_code error;
  size_t count = 0;
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:")) ++count;
  }
  return count;
}

// Waits up to 10 s until the server holds `count` sockets.
bool WaitForSockets(pid_t pid, size_t count) {
  auto end = Clock::now() + std::chrono::seconds(10);
  while (OpenSockets(pid) != count) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class LoadedServer : public testing::Test {
 protected:
  TempFolder parent;
  std::string folder = parent.Path("pub");
  std::string big = std::string(32 << 20, 'z');

  void SetUp() override {
    std::filesystem::create_directories(folder);
    WriteWholeFile(folder + "/a.dat", "alpha");
    WriteWholeFile(folder + "/big.dat", big);
  }

  // A client that asks for the big file, takes its first bytes and then
  // reads no more: its answer stays under way.
  int StalledDownload(uint32_t source, uint16_t port) {
    int fd = ConnectFrom(source, port, 4096);
    char first[16];
    if (fd < 0 || !SendAll(fd, ProgramRequest("/llista?FITX=big.dat")) ||
        recv(fd, first, sizeof first, 0) <= 0) {
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }
};

// The standard error a pipe that nobody reads while requests go on: every
// answer comes whole and at once; once the pipe is read, it tells how many
// log lines were dropped.
TEST_F(LoadedServer, ALogNobodyReadsHoldsUpNoAnswer) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  fcntl(ends[1], F_SETPIPE_SZ, 4096);
  ServerProcess server({folder}, {}, true, ends[1]);
  close(ends[1]);
  ASSERT_TRUE(server.Started());
  // Long targets make long log lines: the pipe and the log's queue are full
  // after a few hundred.
  std::string longTarget = "/llista?FITX=" + std::string(7000, 'n');
  auto start = Clock::now();
  for (int i = 0; i < 400; ++i) {
    bool file = i % 50 == 49;
    std::string answer =
        Exchange(server.Port(), ProgramRequest(file ? "/llista?FITX=a.dat" : longTarget));
    if (file)
      ASSERT_EQ(SplitAnswer(answer).body, "alpha") << "request " << i;
    else
      ASSERT_EQ(answer, kNotFound) << "request " << i;
  }
  RecordProperty("seconds_for_400_requests", std::to_string(SecondsSince(start)));

  std::string log;
  auto end = Clock::now() + std::chrono::seconds(10);
  size_t told = std::string::npos;
  while ((told = log.find(" log lines dropped: ")) == std::string::npos ||
         log.find('\n', told) == std::string::npos) {
    struct pollfd entry {
      ends[0], POLLIN, 0
    };
    if (Clock::now() > end || poll(&entry, 1, 1000) != 1) break;
    char chunk[65536];
    ssize_t count = read(ends[0], chunk, sizeof chunk);
    if (count <= 0) break;
    log.append(chunk, static_cast<size_t>(count));
  }
  EXPECT_NE(told, std::string::npos) << log.substr(0, 2000);
  EXPECT_EQ(server.Stop(), 0);
  close(ends[0]);
}

// More connections than the limit: while the connections open are all being
// answered, one more gets 503 at once, and the others go on; once one of them
// ends, a new one is served. A connection that waits for its head makes room
// instead: it is closed, and the new one is served.
TEST_F(LoadedServer, TheLimitOfConnections) {
  ServerProcess server({"--max-connections", "3", folder});
  ASSERT_TRUE(server.Started());
  size_t atRest = OpenSockets(server.Pid());
  std::vector<int> downloads;
  for (int i = 0; i < 3; ++i) {
    downloads.push_back(StalledDownload(0x7F000002 + i, server.Port()));
    ASSERT_GE(downloads.back(), 0) << "download " << i;
  }
  auto start = Clock::now();
  EXPECT_EQ(StatusFrom(0x7F000009, server.Port(), "/llista?FITX=a.dat"),
            "HTTP/1.0 503 Service Unavailable");
  // Far below the head time limit (10 s) that a refusal made late would wait.
  EXPECT_LT(SecondsSince(start), 5.0) << "the refusal took its time";
  for (int fd : downloads) EXPECT_FALSE(EndedWithin(fd, 0)) << "a download was ended";

  close(downloads.back());
  downloads.pop_back();
  ASSERT_TRUE(WaitForSockets(server.Pid(), atRest + 2));
  EXPECT_EQ(StatusFrom(0x7F000009, server.Port(), "/llista?FITX=a.dat"), "HTTP/1.0 200 OK");
  ASSERT_TRUE(WaitForSockets(server.Pid(), atRest + 2));

  // Two downloads and a connection that sends nothing: the next one takes its place.
  int silent = ConnectFrom(0x7F000005, server.Port());
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(WaitForSockets(server.Pid(), atRest + 3));
  int asking = ConnectFrom(0x7F000009, server.Port());
  ASSERT_GE(asking, 0);
  ASSERT_TRUE(SendAll(asking, ProgramRequest("/llista?FITX=a.dat")));
  EXPECT_EQ(SplitAnswer(ReceiveAll(asking)).body, "alpha");
  EXPECT_TRUE(EndedWithin(silent, 2000)) << "the connection that sent nothing is still open";
  for (int fd : downloads) EXPECT_FALSE(EndedWithin(fd, 0)) << "a download was ended";
  close(asking);
  close(silent);
  for (int fd : downloads) close(fd);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Log().find("connections refused with 503: 1 at the limit of 3 open connections"),
            std::string::npos)
      << server.Log();
}

// One address at its limit gets 503 for one more connection while another
// address is served; when one of its connections ends, it is served again.
TEST_F(LoadedServer, TheLimitOfConnectionsFromOneAddress) {
  constexpr uint32_t kBusy = 0x7F000002;
  constexpr uint32_t kOther = 0x7F000003;
  ServerProcess server({"--max-per-address", "2", "--timeout", "60", folder});
  ASSERT_TRUE(server.Started());
  size_t atRest = OpenSockets(server.Pid());
  int first = ConnectFrom(kBusy, server.Port());
  int second = ConnectFrom(kBusy, server.Port());
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(WaitForSockets(server.Pid(), atRest + 2));

  EXPECT_EQ(StatusFrom(kBusy, server.Port(), "/llista?FITX=a.dat"),
            "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(StatusFrom(kOther, server.Port(), "/llista?FITX=a.dat"), "HTTP/1.0 200 OK");
  close(first);
  ASSERT_TRUE(WaitForSockets(server.Pid(), atRest + 1));
  EXPECT_EQ(StatusFrom(kBusy, server.Port(), "/llista?FITX=a.dat"), "HTTP/1.0 200 OK");
  close(second);
  EXPECT_EQ(server.Stop(), 0);
}

// Two thousand connections each with 8,000 bytes of a head: the server holds
// about their bytes while they wait, and once they are gone its memory is
// back within a tenth of what it was before.
TEST_F(LoadedServer, AFloodOfHalfHeadsCostsItsBytesAndIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed memory for themselves";
#endif
  constexpr int kConnections = 2000;
  constexpr size_t kHeadBytes = 8000;
  ASSERT_GE(RaiseOwnOpenFileLimit(), kConnections + 200) << "too few descriptors for the test";
  ServerProcess server({"--timeout", "60", folder});
  ASSERT_TRUE(server.Started());
  // A server in service: every thread has answered many clients at once (and
  // set up its own memory) before the memory at rest is taken.
  for (int round = 0; round < 5; ++round) {
    std::vector<int> batch;
    for (int i = 0; i < 100; ++i) {
      batch.push_back(ConnectFrom(0x7F000002, server.Port()));
      ASSERT_GE(batch.back(), 0);
      ASSERT_TRUE(SendAll(batch.back(), ProgramRequest("/llista?FITX=a.dat")));
    }
    for (int fd : batch) {
      EXPECT_EQ(SplitAnswer(ReceiveAll(fd)).body, "alpha");
      close(fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t atRestSockets = OpenSockets(server.Pid());
  long before = ResidentKiB(server.Pid());

  std::string half = "GET /llista HTTP/1.0\r\nX-Filler: " + std::string(kHeadBytes - 32, 'f');
  ASSERT_EQ(half.size(), kHeadBytes);
  std::vector<int> clients;
  for (int i = 0; i < kConnections; ++i) {
    // Spread over addresses, as a flood from many hosts is.
    clients.push_back(ConnectFrom(0x7F000002 + static_cast<uint32_t>(i % 100), server.Port()));
    ASSERT_GE(clients.back(), 0) << "connection " << i;
    ASSERT_TRUE(SendAll(clients.back(), half));
  }
  ASSERT_TRUE(WaitForSockets(server.Pid(), atRestSockets + kConnections));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long during = ResidentKiB(server.Pid());
  for (int fd : clients) close(fd);
  ASSERT_TRUE(WaitForSockets(server.Pid(), atRestSockets));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long after = ResidentKiB(server.Pid());

  RecordProperty("rss_kib_before", std::to_string(before));
  RecordProperty("rss_kib_during", std::to_string(during));
  RecordProperty("rss_kib_after", std::to_string(after));
  long headsKiB = static_cast<long>(kConnections * kHeadBytes / 1024);
  EXPECT_LT(during - before, headsKiB * 3 / 2)
      << "before " << before << " KiB, with the heads " << during << " KiB";
  // The heads' memory is given back: what stays is a small part of it (the
  // loops' own tables grown by the flood), not the heads themselves.
  EXPECT_LE(after - before, headsKiB / 4) << "before " << before << " KiB, after " << after
                                          << " KiB, with the heads " << during << " KiB";
  EXPECT_EQ(server.Stop(), 0);
}

// A client that never reads its answer is cut off one rate window (three
// time limits) after the first byte that the kernel did not take, and the
// kernel holds little of the answer for it meanwhile.
TEST_F(LoadedServer, AClientThatNeverReadsIsCutOffAtTheLimit) {
  ServerProcess server({"--timeout", "1", folder});
  ASSERT_TRUE(server.Started());
  int client = ConnectFrom(0x7F000002, server.Port());
  ASSERT_GE(client, 0);
  auto start = Clock::now();
  ASSERT_TRUE(SendAll(client, ProgramRequest("/llista?FITX=big.dat")));
  bool ended = EndedWithin(client, 10000);
  double seconds = SecondsSince(start);
  close(client);
  EXPECT_TRUE(ended);
  EXPECT_GE(seconds, 2.8) << "cut off before the window was over";
  EXPECT_LT(seconds, 4.5) << "the window counted bytes that the kernel took";
  EXPECT_EQ(server.Stop(), 0);
  // The log's bytes of the body: what the kernel took for the client.
  std::string log = server.Log();
  std::string tail = "/" + std::to_string(big.size()) + " /llista?FITX=big.dat\n";
  size_t end = log.find(tail);
  ASSERT_NE(end, std::string::npos) << log;
  size_t begin = log.rfind(' ', end - 1) + 1;
  long long sent = std::atoll(log.substr(begin, end - begin).c_str());
  EXPECT_LT(sent, 1 << 20) << "bytes that the kernel held for a client that never read";
}

}  // namespace
}  // namespace server
