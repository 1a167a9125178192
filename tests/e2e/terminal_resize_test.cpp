// The Linux program on a pseudo-terminal of the test's own whose window
// changes its size (TIOCSWINSZ, which sends the program SIGWINCH) again and
// again while a file arrives: the download ends whole, the program ends as it
// should, and the terminal is given back; an ending signal in the middle of
// the resizes still finds a whole screen buffer to paint.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "support/scripted_server.h"

namespace {

using Clock = std::chrono::steady_clock;

struct WindowSize {
  unsigned short columns, rows;
};

// Sizes narrower than the counter's line too: the counter then wraps and
// scrolls the buffer.
const std::vector<WindowSize> kAnySizes = {{60, 20}, {100, 30}, {30, 10}, {80, 25}, {45, 40}};
// Sizes that keep the banner and the counter's line on their rows.
const std::vector<WindowSize> kWideSizes = {{70, 20}, {100, 30}, {90, 10}, {80, 25}, {120, 40}};

// The program on the program side of a new pseudo-terminal, its output read
// on the terminal side; it answers the program's question for the cursor with
// the top left cell.
class ProgramOnTerminal {
 public:
  ProgramOnTerminal(const std::string& url, const std::string& destination,
                    const std::string& work) {
    struct winsize size {};
    size.ws_col = 80;
    size.ws_row = 25;
    pid_ = forkpty(&terminal_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      if (chdir(work.c_str()) != 0) _exit(126);
      setenv("TEMP", work.c_str(), 1);
      unsetenv("http_proxy");
      unsetenv("HTTP_PROXY");
      execl(FARNOLIX_LINUX_PROGRAM, FARNOLIX_LINUX_PROGRAM, url.c_str(), destination.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~ProgramOnTerminal() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) close(terminal_);
  }

  bool Started() const { return pid_ > 0 && terminal_ >= 0; }
  pid_t Pid() const { return pid_; }
  const std::string& Output() const { return output_; }

  // Takes what the program wrote within the wait, answering its question.
  void Read(int waitMs) {
    struct pollfd ready {
      terminal_, POLLIN, 0
    };
    char block[65536];
    while (poll(&ready, 1, waitMs) > 0) {
      ssize_t got = read(terminal_, block, sizeof block);
      if (got <= 0) return;
      output_.append(block, static_cast<size_t>(got));
      if (!answered_ && output_.find("\x1b[6n") != std::string::npos) {
        answered_ = true;
        ASSERT_EQ(write(terminal_, "\x1b[1;1R", 6), 6);
      }
      waitMs = 0;
    }
  }

  void Resize(unsigned short columns, unsigned short rows) {
    struct winsize size {};
    size.ws_col = columns;
    size.ws_row = rows;
    ioctl(terminal_, TIOCSWINSZ, &size);
  }

  // Whether the program has ended; its wait status then in status.
  bool Ended(int& status) {
    if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    status = status_;
    return ended_;
  }

  // The terminal's modes as the program left them.
  struct termios Modes() const {
    struct termios modes {};
    tcgetattr(terminal_, &modes);
    return modes;
  }

 private:
  pid_t pid_ = -1;
  int terminal_ = -1;
  std::string output_;
  bool answered_ = false;
  bool ended_ = false;
  int status_ = 0;
};

// Resizes the window every few milliseconds, reading the program's output
// meanwhile, until the program ends or stop says so; false when a minute passed.
template <typename Stop>
bool ResizeUntil(ProgramOnTerminal& program, const std::vector<WindowSize>& sizes, Stop stop) {
  auto deadline = Clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (size_t i = 0; !program.Ended(status) && !stop(); ++i) {
    if (Clock::now() > deadline) return false;
    program.Resize(sizes[i % sizes.size()].columns, sizes[i % sizes.size()].rows);
    program.Read(3);
  }
  return true;
}

void ExpectModesGivenBack(const struct termios& modes) {
  EXPECT_NE(modes.c_lflag & ECHO, 0u);
  EXPECT_NE(modes.c_lflag & ICANON, 0u);
}

std::string RequestTarget(const std::string& request) {
  std::string line = request.substr(0, request.find("\r\n"));
  return line.substr(4, line.rfind(' ') - 4);
}

std::string BodyByte(size_t i) {
  return std::string(1, static_cast<char>('a' + i % 26));
}

TEST(TerminalResizeTest, ADownloadWhileTheWindowChangesSizeEndsWhole) {
  constexpr size_t kChunk = 2000;
  constexpr size_t kChunks = 150;
  std::string body;
  for (size_t i = 0; i < kChunks; ++i) body += std::string(kChunk, BodyByte(i)[0]);
  ScriptedServer server([&](const std::string& request) {
    if (RequestTarget(request) == "/llista") return PageWithLength("f.dat\t20240101120000\r\n");
    ServerScript script = {
        Send("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")};
    for (size_t i = 0; i < kChunks; ++i) {
      script.push_back(Send(body.substr(i * kChunk, kChunk)));
      script.push_back(Pause(8));
    }
    return script;
  });
  std::string work = TempDir(), destination = TempDir();
  ProgramOnTerminal program("http://127.0.0.1:" + std::to_string(server.Port()) + "/llista",
                            destination, work);
  ASSERT_TRUE(program.Started());
  ASSERT_TRUE(ResizeUntil(program, kAnySizes, [] { return false; }));
  int status = 0;
  ASSERT_TRUE(program.Ended(status));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(ReadWholeFile(destination + "/f.dat"), body);
  program.Read(100);
  ExpectModesGivenBack(program.Modes());
  EXPECT_NE(program.Output().find("\x1b[?25h"), std::string::npos) << "cursor shown at the end";
}

// A termination in the middle of the resizes ends the program by that signal
// (not by a fault of its own), after a last paint of the whole buffer.
TEST(TerminalResizeTest, ATerminationAmidResizesPaintsAWholeBufferAndEnds) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::atomic<bool> stopSending{false};
    ScriptedServer server([&](const std::string& request) {
      if (RequestTarget(request) == "/llista") return PageWithLength("f.dat\t20240101120000\r\n");
      return ServerScript{Send("HTTP/1.0 200 OK\r\nContent-Length: 100000000\r\n\r\n"),
                          SendEvery(std::string(500, 'x'), 2, [&] { return stopSending.load(); })};
    });
    std::string work = TempDir(), destination = TempDir();
    ProgramOnTerminal program("http://127.0.0.1:" + std::to_string(server.Port()) + "/llista",
                              destination, work);
    ASSERT_TRUE(program.Started());
    auto fetching = [&] { return server.Requests().size() >= 2; };
    ASSERT_TRUE(ResizeUntil(program, kWideSizes, fetching));
    // Resizes for a while longer, then the signal lands amid them.
    auto until = Clock::now() + std::chrono::milliseconds(100 + 37 * attempt);
    ASSERT_TRUE(ResizeUntil(program, kWideSizes, [&] { return Clock::now() > until; }));
    size_t before = program.Output().size();
    ASSERT_EQ(kill(program.Pid(), SIGTERM), 0);
    ASSERT_TRUE(ResizeUntil(program, kWideSizes, [] { return false; }));
    stopSending = true;
    int status = 0;
    ASSERT_TRUE(program.Ended(status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "exited with " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    program.Read(100);
    std::string last = program.Output().substr(before);
    EXPECT_NE(last.find("FARNOLIX"), std::string::npos) << "the banner was not painted again";
    ExpectModesGivenBack(program.Modes());
    EXPECT_FALSE(FileExists(destination + "/f.dat"));
  }
}

}  // namespace
