// Runs a command on a pseudo-terminal of 80 x 25 whose reader takes at most
// BYTES_PER_SECOND bytes a second of what the command writes, as a terminal at
// the end of a slow line does. It answers the question for the cursor's
// position. Ends with the command's exit status.
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s BYTES_PER_SECOND COMMAND [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  long rate = std::atol(argv[1]);
  struct winsize size {};
  size.ws_col = 80;
  size.ws_row = 25;
  int terminal = -1;
  pid_t child = forkpty(&terminal, nullptr, nullptr, &size);
  if (child < 0) return 2;
  if (child == 0) {
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  // Reads in slices of 10 ms, each at most a hundredth of the rate.
  constexpr auto kSlice = std::chrono::milliseconds(10);
  size_t slice = static_cast<size_t>(rate / 100 > 0 ? rate / 100 : 1);
  std::string buffer(slice, '\0');
  std::string recent;
  auto next = std::chrono::steady_clock::now();
  int status = 0;
  bool ended = false;
  for (;;) {
    std::this_thread::sleep_until(next);
    next += kSlice;
    pollfd ready{terminal, POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) {
      ended = waitpid(child, &status, WNOHANG) == child;
      if (ended) break;
      continue;
    }
    ssize_t got = read(terminal, buffer.data(), slice);
    if (got <= 0) break;  // the command has ended and its output is all read
    recent.append(buffer.data(), static_cast<size_t>(got));
    if (recent.find("\x1b[6n") != std::string::npos) {
      ssize_t put = write(terminal, "\x1b[1;1R", 6);
      (void)put;
      recent.clear();
    }
    if (recent.size() > 8) recent.erase(0, recent.size() - 8);
  }
  if (!ended) waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
