// The server started as the service manager starts it under socket
// activation: its listening socket as descriptor 3, LISTEN_PID and LISTEN_FDS
// saying so. Also through the system's own tool that hands sockets over.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/support/server_process.h"
#include "support/test_files.h"

namespace server {
namespace {

// A listening TCP socket on a free loopback port.
int ListeningSocket(uint16_t& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return -1;
  port = ntohs(address.sin_port);
  return fd;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(got));
  return text;
}

// A run of the server with these sockets as descriptors 3, 4, ... and the
// variables as the service manager sets them (LISTEN_PID naming the server,
// or its parent for variables meant for another process).
struct HandedOver {
  pid_t pid = -1;
  int out = -1;  // the server's standard output
  int err = -1;  // and its standard error

  HandedOver(const std::vector<int>& sockets, bool forThisProcess,
             const std::vector<std::string>& arguments) {
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(outPipe[1], 1);
      dup2(errPipe[1], 2);
      // Moved out of the way first, so that no socket lands on another's place.
      std::vector<int> moved;
      for (int fd : sockets) moved.push_back(fcntl(fd, F_DUPFD, 100));
      for (size_t i = 0; i < moved.size(); ++i) dup2(moved[i], 3 + static_cast<int>(i));
      setenv("LISTEN_PID", std::to_string(forThisProcess ? getpid() : getppid()).c_str(), 1);
      setenv("LISTEN_FDS", std::to_string(sockets.size()).c_str(), 1);
      std::vector<std::string> all = {FARNOLIX_SERVER_PROGRAM};
      all.insert(all.end(), arguments.begin(), arguments.end());
      std::vector<char*> argv;
      for (std::string& argument : all) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    out = outPipe[0];
    err = errPipe[0];
  }

  // The first line of the standard output: the page's address.
  std::string AddressLine() const {
    std::string line;
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

  int Stop() {
    kill(pid, SIGTERM);
    return Wait();
  }

  int Wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  ~HandedOver() {
    if (pid > 0) Stop();
    if (out >= 0) close(out);
    if (err >= 0) close(err);
  }
};

class SocketActivationTest : public testing::Test {
 protected:
  TempFolder work;
  std::string folder = work.Path("pub");

  void SetUp() override {
    std::filesystem::create_directory(folder);
    WriteWholeFile(folder + "/a.dat", "alpha");
  }
};

TEST_F(SocketActivationTest, ServesTheSocketItWasHanded) {
  uint16_t port = 0;
  int listener = ListeningSocket(port);
  ASSERT_GE(listener, 0);
  // --listen names another address: the socket handed over is served.
  HandedOver server({listener}, true, {"--listen", "127.0.0.1:1", folder});
  close(listener);
  EXPECT_EQ(server.AddressLine(), "http://127.0.0.1:" + std::to_string(port) + "/llista");
  HttpAnswer list = SplitAnswer(Exchange(port, ProgramRequest("/llista")));
  EXPECT_EQ(list.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(list.body.substr(0, 6), "a.dat\t");
  EXPECT_EQ(SplitAnswer(Exchange(port, ProgramRequest("/llista?FITX=a.dat"))).body, "alpha");
  EXPECT_EQ(server.Stop(), 0);
}

// Variables meant for another process (a parent that did not take them) are
// not the server's: it listens itself.
TEST_F(SocketActivationTest, VariablesOfAnotherProcessAreNotTaken) {
  uint16_t port = 0;
  int listener = ListeningSocket(port);
  ASSERT_GE(listener, 0);
  HandedOver server({listener}, false, {"--listen", "127.0.0.1:0", folder});
  close(listener);
  std::string address = server.AddressLine();
  EXPECT_TRUE(address.starts_with("http://127.0.0.1:")) << address;
  EXPECT_NE(address, "http://127.0.0.1:" + std::to_string(port) + "/llista");
  EXPECT_EQ(server.Stop(), 0);
}

TEST_F(SocketActivationTest, RefusesWhatItCannotServe) {
  uint16_t port = 0;
  int first = ListeningSocket(port);
  int second = ListeningSocket(port);
  int unbound = socket(AF_INET, SOCK_STREAM, 0);
  int datagram = socket(AF_INET, SOCK_DGRAM, 0);
  struct Case {
    std::vector<int> sockets;
    std::string message;
  } cases[] = {
      {{first, second}, "passed 2 sockets, not one"},
      {{unbound}, "is not listening"},
      {{datagram}, "is no stream socket"},
  };
  for (const Case& c : cases) {
    HandedOver server(c.sockets, true, {folder});
    EXPECT_EQ(server.Wait(), 2) << c.message;
    EXPECT_NE(ReadAll(server.err).find(c.message), std::string::npos) << c.message;
  }
  for (int fd : {first, second, unbound, datagram}) close(fd);
}

// The system's tool listens and starts the server on the first connection,
// with the socket handed over as the service manager hands it.
TEST_F(SocketActivationTest, StartedByTheSystemsTool) {
  const char* tool = "/usr/bin/systemd-socket-activate";
  if (access(tool, X_OK) != 0) GTEST_SKIP() << "systemd-socket-activate is not installed";
  uint16_t port = 0;
  int probe = ListeningSocket(port);  // a free port, given back for the tool
  ASSERT_GE(probe, 0);
  close(probe);
  std::string address = "127.0.0.1:" + std::to_string(port);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(tool, tool, "-l", address.c_str(), FARNOLIX_SERVER_PROGRAM, folder.c_str(), nullptr);
    _exit(127);
  }
  std::string answer;
  for (int attempt = 0; attempt < 100 && answer.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answer = Exchange(port, ProgramRequest("/llista?FITX=a.dat"));
  }
  EXPECT_EQ(SplitAnswer(answer).body, "alpha");
  EXPECT_EQ(SplitAnswer(Exchange(port, ProgramRequest("/llista"))).body.substr(0, 6), "a.dat\t");
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace server
