#include "platform/posix/terminal_session.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>

namespace platform {

namespace {

// A cursor answer later than the wait at start is still taken off the input
// before the terminal is given back, if it comes within this time of the
// question.
constexpr int kLateAnswerMs = 2000;

constexpr int kEndingSignals[] = {SIGQUIT, SIGTERM, SIGHUP};

std::atomic<bool> windowResized{false};
void (*giveBackAtExit)() = nullptr;
void (*giveBackOnSignal)() = nullptr;

void NoteResize(int) {
  windowResized = true;
}

void GiveBackAtExit() {
  if (giveBackAtExit != nullptr) giveBackAtExit();
}

// Ctrl+\ (and a hang-up or termination) ends the program at once, as
// Ctrl+Break does on Windows, but shows the screen buffer as it stands and
// never leaves the terminal without echo.
void GiveBackAndEnd(int signalNumber) {
  giveBackAtExit = nullptr;
  if (giveBackOnSignal != nullptr) giveBackOnSignal();
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

}  // namespace

int64_t MonotonicMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

bool ParsePositionAnswer(std::string_view answer, int& row, int& column) {
  if (answer.size() < 6 || answer[0] != '\x1b' || answer[1] != '[') return false;
  row = 0;
  column = 0;
  int* field = &row;
  bool digits = false;
  for (size_t i = 2; i + 1 < answer.size(); ++i) {
    char c = answer[i];
    if (c >= '0' && c <= '9' && *field < 100000) {
      *field = *field * 10 + (c - '0');
      digits = true;
    } else if (c == ';' && field == &row && digits) {
      field = &column;
      digits = false;
    } else {
      return false;
    }
  }
  return field == &column && digits && answer.back() == 'R';
}

TerminalSession::TerminalSession(int fd) : fd_(fd) {
  pid_t foregroundGroup = tcgetpgrp(fd_);
  foreground_ = foregroundGroup < 0 || foregroundGroup == getpgrp();
}

TerminalSession::~TerminalSession() {
  CloseAnswerInput();
}

bool TerminalSession::TakeInputModes() {
  if (!foreground_) return true;
  struct termios modes {};
  if (tcgetattr(fd_, &modes) != 0) return false;
  if (!modesTaken_) savedModes_ = modes;
  modesTaken_ = true;
  modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  modes.c_cc[VINTR] = _POSIX_VDISABLE;
  modes.c_cc[VSUSP] = _POSIX_VDISABLE;
  modes.c_cc[VMIN] = 1;
  modes.c_cc[VTIME] = 0;
  return tcsetattr(fd_, TCSADRAIN, &modes) == 0;
}

bool TerminalSession::AskCursorPosition(int waitMs, int& column, int& row) {
  if (!foreground_ || answerFd_ >= 0) return false;
  // The answer is read through a descriptor of its own, as the output may be
  // a terminal that was opened for writing only.
  const char* name = ttyname(fd_);
  answerFd_ = open(name != nullptr ? name : "/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (answerFd_ < 0) return false;
  questionMs_ = MonotonicMs();
  answerOwed_ = write(fd_, "\x1b[6n", 4) == 4;
  return ReadPositionAnswer(waitMs, column, row);
}

bool TerminalSession::WindowSize(int& width, int& height) const {
  struct winsize size {};
  if (ioctl(fd_, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) return false;
  width = size.ws_col;
  height = size.ws_row;
  return true;
}

void TerminalSession::GiveBack() {
  if (answerOwed_ && answerFd_ >= 0) {
    int left = static_cast<int>(questionMs_ + kLateAnswerMs - MonotonicMs());
    int column = 0, row = 0;
    ReadPositionAnswer(std::max(left, 0), column, row);  // too late to place anything
  }
  CloseAnswerInput();
  if (modesTaken_) {
    tcsetattr(fd_, TCSADRAIN, &savedModes_);
    modesTaken_ = false;
  }
}

// Bytes before the answer are typed keys that the program does not read anyway.
bool TerminalSession::ReadPositionAnswer(int waitMs, int& column, int& row) {
  char answer[64];
  size_t length = 0;
  while (answerOwed_) {
    struct pollfd ready {
      answerFd_, POLLIN, 0
    };
    if (poll(&ready, 1, waitMs) <= 0) return false;
    char c;
    if (read(answerFd_, &c, 1) != 1) return false;
    if (c == '\x1b') length = 0;
    if (length < sizeof answer - 1) answer[length++] = c;
    if (c != 'R') continue;
    int answeredRow = 0, answeredColumn = 0;
    if (ParsePositionAnswer(std::string_view(answer, length), answeredRow, answeredColumn)) {
      answerOwed_ = false;
      CloseAnswerInput();
      row = answeredRow - 1;
      column = answeredColumn - 1;
      return true;
    }
  }
  return false;
}

void TerminalSession::CloseAnswerInput() {
  if (answerFd_ >= 0) close(answerFd_);
  answerFd_ = -1;
}

EndingSignalsHeld::EndingSignalsHeld() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int signalNumber : kEndingSignals) sigaddset(&ending, signalNumber);
  pthread_sigmask(SIG_BLOCK, &ending, &previous_);
}

EndingSignalsHeld::~EndingSignalsHeld() {
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void WatchWindowSize() {
  std::signal(SIGWINCH, NoteResize);
}

bool WindowResized() {
  return windowResized.exchange(false);
}

void GiveBackAtEnd(void (*atExit)(), void (*onSignal)()) {
  giveBackAtExit = atExit;
  giveBackOnSignal = onSignal;
  std::atexit(GiveBackAtExit);
  // While one ending signal is handled the others wait: the handler runs once.
  struct sigaction action {};
  action.sa_handler = GiveBackAndEnd;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signalNumber : kEndingSignals) sigaddset(&action.sa_mask, signalNumber);
  for (int signalNumber : kEndingSignals) sigaction(signalNumber, &action, nullptr);
}

void IgnoreInterrupt() {
  std::signal(SIGINT, SIG_IGN);
}

void WriteFromBackground() {
  std::signal(SIGTTOU, SIG_IGN);
}

}  // namespace platform
