// The console on a POSIX terminal. The screen buffer is the program's own grid
// of cells: every console operation changes the grid and returns. The terminal
// is a window onto that grid, painted from it as a console host paints its
// window: only the cells that changed, at most once a frame, and always before
// the program waits, when the cursor is shown or hidden, and before the
// program ends, on a signal too. Each cell byte is shown as its code page 850
// glyph, and the terminal's modes and cursor are given back at the end.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "platform/posix/cp850.h"
#include "platform/posix/terminal_console.h"

namespace platform {

namespace {

constexpr int kCursorSize = 25;          // the console's usual cursor height
constexpr int kPositionAnswerMs = 1000;  // how long a terminal may take to report its cursor
// A cursor answer later than that is still taken off the input before the
// terminal is given back, if it comes within this time of the question.
constexpr int kLateAnswerMs = 2000;
constexpr int kFrameMs = 16;  // about 60 paints a second
// Cells that the program never wrote show whatever the terminal had there;
// they are never painted.
constexpr uint8_t kTerminalOwn = 0xFF;
// A cell whose shown state is not known (after a resize): painted again.
constexpr uint8_t kStale = 0xFE;

std::atomic<bool> windowResized{false};

void NoteResize(int) {
  windowResized = true;
}

int64_t NowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reads ESC [ row ; column R; no library call, as this also runs in a
// signal handler.
bool ParsePositionAnswer(std::string_view answer, int& row, int& column) {
  if (answer.size() < 6 || answer[0] != '\x1b' || answer[1] != '[') return false;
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

struct Cell {
  char byte = ' ';
  uint8_t attribute = kTerminalOwn;
  bool operator==(const Cell&) const = default;
};

// Output to the terminal gathered in a fixed area and written when it is full
// or the paint is over; no allocation, so a signal handler can paint too.
class TerminalOutput {
 public:
  explicit TerminalOutput(int fd) : fd_(fd) {}
  ~TerminalOutput() { Flush(); }

  void Add(std::string_view bytes) {
    if (used_ + bytes.size() > sizeof area_) Flush();
    if (bytes.size() > sizeof area_) return;
    std::memcpy(area_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  void AddNumber(int number) {
    char digits[12];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + number % 10), number /= 10;
    while (number > 0);
    char text[12];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    Add(std::string_view(text, static_cast<size_t>(n)));
  }

  void Flush() {
    const char* bytes = area_;
    while (used_ > 0) {
      ssize_t written = write(fd_, bytes, used_);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) break;
      bytes += written;
      used_ -= static_cast<size_t>(written);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char area_[4096];
  size_t used_ = 0;
};

class TerminalConsole final : public ConsoleDevice {
 public:
  TerminalConsole(int fd, int frameMs, bool ownsProcess)
      : givenFd_(fd), frameMs_(frameMs), ownsProcess_(ownsProcess) {}

  bool GetMode(StandardHandle handle, uint32_t& mode) override {
    if (!IsTerminal(handle)) return false;
    mode = handle == StandardHandle::Input ? inputMode_ : 3;
    return true;
  }

  bool SetMode(StandardHandle handle, uint32_t mode) override {
    if (!IsTerminal(handle)) return false;
    if (handle == StandardHandle::Input) return SetInputMode(mode);
    return true;
  }

  void SelectOutput(StandardHandle handle) override {
    int fd = OutputFd(handle);
    if (fd < 0 || !isatty(fd)) return;
    fd_ = fd;
    lastPaintMs_ = NowMs();
    // A program in the background of a job-control shell leaves the modes
    // alone and asks nothing: the system would stop it until it is brought
    // to the foreground. Its output still shows, even where the terminal
    // would stop background writers.
    pid_t foregroundGroup = tcgetpgrp(fd_);
    foreground_ = foregroundGroup < 0 || foregroundGroup == getpgrp();
    if (!foreground_ && ownsProcess_) std::signal(SIGTTOU, SIG_IGN);
    if (ownsProcess_) std::signal(SIGWINCH, NoteResize);
    ReadWindowSize();
    column_ = 0;
    row_ = height_ - 1;
    if (foreground_) {
      // The input modes first: an answer that comes late is then neither
      // echoed nor handed to the shell.
      TakeInputModes();
      QueryStartPosition();
    }
    if (ownsProcess_) InstallRestore();
  }

  bool GetScreenInfo(ScreenInfo& info) override {
    if (fd_ < 0) return false;
    if (windowResized.exchange(false)) ReadWindowSize();
    info = {width_, height_, column_, row_};
    return true;
  }

  void SetCursorPosition(int column, int row) override {
    if (fd_ < 0 || column < 0 || column >= width_ || row < 0 || row >= height_) return;
    column_ = column;
    row_ = row;
    Changed();
  }

  void WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) override {
    if (fd_ < 0 || row < 0 || row >= height_ || column < 0) return;
    Cell* line = &cells_[static_cast<size_t>(row * width_)];
    for (size_t i = 0; i < bytes.size() && column + static_cast<int>(i) < width_; ++i)
      line[column + static_cast<int>(i)] = {bytes[i], attribute};
    Changed();
  }

  void ScrollUpRows(int firstRow, int lastRow, char fill, uint8_t attribute) override {
    if (fd_ < 0 || firstRow < 0 || lastRow >= height_ || firstRow > lastRow) return;
    ShiftUp(cells_, firstRow, lastRow, {fill, attribute});
    // The whole screen moves on the terminal too, so that the rows leaving
    // the top go where the terminal keeps what scrolled away.
    if (firstRow == 0 && lastRow == height_ - 1) {
      ShiftUp(shown_, firstRow, lastRow, {' ', attribute});
      ++scrollsOwed_;
    }
    Changed();
  }

  void FillCharacter(int column, int row, int count, char fill) override {
    if (fd_ < 0 || column < 0 || row < 0) return;
    size_t first = static_cast<size_t>(row * width_ + column);
    size_t end = std::min(first + static_cast<size_t>(std::max(count, 0)), cells_.size());
    for (size_t i = first; i < end; ++i) cells_[i] = {fill, attribute_};
    if (first == 0 && end == cells_.size() && fill == ' ') clearOwed_ = true;
    Changed();
  }

  void FillAttribute(int column, int row, int count, uint8_t attribute) override {
    if (fd_ < 0 || column < 0 || row < 0) return;
    attribute_ = attribute;
    size_t first = static_cast<size_t>(row * width_ + column);
    size_t end = std::min(first + static_cast<size_t>(std::max(count, 0)), cells_.size());
    for (size_t i = first; i < end; ++i) cells_[i].attribute = attribute;
    Changed();
  }

  bool GetCursorInfo(StandardHandle handle, int& size, bool& visible) override {
    if (!IsTerminal(handle)) return false;
    size = kCursorSize;
    visible = cursorVisible_;
    return true;
  }

  // A cursor shown or hidden is painted at once, with everything before it.
  void SetCursorInfo(int, bool visible) override {
    if (fd_ < 0) return;
    cursorVisible_ = visible;
    dirty_ = true;
    Paint();
  }

  // Paints every cell that differs from what the terminal shows, then the
  // cursor. The terminal gets the owed scrolls first, then a clear if one is
  // owed, then runs of changed cells.
  void Paint() {
    if (fd_ < 0) return;
    lastPaintMs_ = NowMs();
    if (!dirty_) return;
    dirty_ = false;
    TerminalOutput out(fd_);
    bool hideWhilePainting = cursorVisible_ && shownVisible_;
    if (hideWhilePainting) out.Add("\x1b[?25l");
    if (clearOwed_) {
      SelectAttribute(out, attribute_);
      out.Add("\x1b[2J");
      std::fill(shown_.begin(), shown_.end(), Cell{' ', attribute_});
      clearOwed_ = false;
      scrollsOwed_ = 0;
    }
    for (; scrollsOwed_ > 0; --scrollsOwed_) {
      SelectAttribute(out, attribute_);
      MoveTerminalCursor(out, 0, height_ - 1, true);
      out.Add(
          "\x1b"
          "D");  // index: at the bottom the screen moves up one row
    }
    for (int row = 0; row < height_; ++row) PaintRow(out, row);
    MoveTerminalCursor(out, column_, row_);
    if (cursorVisible_ != shownVisible_ || hideWhilePainting)
      out.Add(cursorVisible_ ? "\x1b[?25h" : "\x1b[?25l");
    shownVisible_ = cursorVisible_;
  }

  // After another program has used the terminal, where its cursor stands and
  // which colours it writes with are no longer known.
  void ForgetTerminalState() {
    terminalColumn_ = -1;
    terminalRow_ = -1;
    terminalAttribute_ = -1;
  }

  // Paints what is owed, then gives back the modes, the colours and a visible
  // cursor where the output ended. Also run from a signal handler: it makes
  // no allocation.
  void Release() {
    if (fd_ < 0) return;
    ForgetTerminalState();
    Paint();
    if (modesChanged_) {
      DrainLateAnswer();
      tcsetattr(fd_, TCSADRAIN, &savedModes_);
      modesChanged_ = false;
    }
    TerminalOutput out(fd_);
    MoveTerminalCursor(out, column_, row_, true);
    out.Add("\x1b[0m\x1b[?25h");
  }

  // In a signal handler the paint that it interrupted may be half done: every
  // cell the program wrote is painted again.
  void ReleaseAfterSignal() {
    if (fd_ < 0) return;
    for (size_t i = 0; i < cells_.size(); ++i)
      if (cells_[i].attribute != kTerminalOwn) shown_[i].attribute = kStale;
    dirty_ = true;
    Release();
  }

 private:
  int OutputFd(StandardHandle handle) const {
    if (givenFd_ >= 0) return givenFd_;
    return handle == StandardHandle::Error ? STDERR_FILENO : STDOUT_FILENO;
  }

  bool IsTerminal(StandardHandle handle) const {
    switch (handle) {
      case StandardHandle::Output:
      case StandardHandle::Error:
        return isatty(OutputFd(handle)) != 0;
      case StandardHandle::Input:
        return fd_ >= 0;
    }
    return false;
  }

  void Changed() {
    dirty_ = true;
    if (NowMs() - lastPaintMs_ >= frameMs_) Paint();
  }

  void ShiftUp(std::vector<Cell>& grid, int firstRow, int lastRow, Cell fill) {
    auto row = [&](int r) { return grid.begin() + static_cast<ptrdiff_t>(r) * width_; };
    std::copy(row(firstRow + 1), row(lastRow + 1), row(firstRow));
    std::fill(row(lastRow), row(lastRow + 1), fill);
  }

  void PaintRow(TerminalOutput& out, int row) {
    size_t base = static_cast<size_t>(row * width_);
    int column = 0;
    while (column < width_) {
      const Cell& cell = cells_[base + static_cast<size_t>(column)];
      if (cell == shown_[base + static_cast<size_t>(column)] || cell.attribute == kTerminalOwn) {
        ++column;
        continue;
      }
      MoveTerminalCursor(out, column, row);
      // One run: the changed cells and the unchanged ones between them, as
      // long as that is shorter than moving past them.
      int end = column;
      int lastChanged = column;
      while (end < width_ && end - lastChanged <= 4) {
        const Cell& next = cells_[base + static_cast<size_t>(end)];
        if (next.attribute == kTerminalOwn) break;
        if (!(next == shown_[base + static_cast<size_t>(end)])) lastChanged = end;
        ++end;
      }
      for (int c = column; c <= lastChanged; ++c) {
        Cell& painted = cells_[base + static_cast<size_t>(c)];
        SelectAttribute(out, painted.attribute);
        out.Add(Cp850Glyph(static_cast<unsigned char>(painted.byte)));
        shown_[base + static_cast<size_t>(c)] = painted;
      }
      terminalColumn_ = lastChanged + 1;
      // After the last column the terminal's own wrap state decides.
      if (terminalColumn_ >= width_) terminalColumn_ = -1;
      column = lastChanged + 1;
    }
  }

  // Mode 0: no line input, no echo; Ctrl+C and Ctrl+Z arrive as ordinary keys,
  // while Ctrl+\ still ends the program at once. SIGINT sent from elsewhere
  // has no effect either, as a Ctrl+C has none.
  bool SetInputMode(uint32_t mode) {
    inputMode_ = mode;
    if (mode != 0) return true;
    if (ownsProcess_) std::signal(SIGINT, SIG_IGN);
    return !foreground_ || TakeInputModes();
  }

  bool TakeInputModes() {
    struct termios modes {};
    if (tcgetattr(fd_, &modes) != 0) return false;
    if (!modesChanged_) savedModes_ = modes;
    modesChanged_ = true;
    modes.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    modes.c_cc[VINTR] = _POSIX_VDISABLE;
    modes.c_cc[VSUSP] = _POSIX_VDISABLE;
    modes.c_cc[VMIN] = 1;
    modes.c_cc[VTIME] = 0;
    return tcsetattr(fd_, TCSADRAIN, &modes) == 0;
  }

  void ReadWindowSize() {
    struct winsize size {};
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
      Resize(size.ws_col, size.ws_row);
    else if (cells_.empty())
      Resize(width_, height_);
  }

  // The cells keep their places from the top left; what the terminal shows
  // after it changed its size is not known, so every written cell is painted
  // again.
  void Resize(int width, int height) {
    std::vector<Cell> cells(static_cast<size_t>(width * height));
    std::vector<Cell> shown(cells.size());
    for (int row = 0; row < std::min(height, height_); ++row)
      for (int column = 0; column < std::min(width, width_); ++column) {
        size_t from = static_cast<size_t>(row * width_ + column);
        if (from >= cells_.size()) continue;
        cells[static_cast<size_t>(row * width + column)] = cells_[from];
        if (cells_[from].attribute != kTerminalOwn)
          shown[static_cast<size_t>(row * width + column)].attribute = kStale;
      }
    cells_.swap(cells);
    shown_.swap(shown);
    // A signal handler may still be reading the old grids: they are kept.
    retired_.push_back(std::move(cells));
    retired_.push_back(std::move(shown));
    width_ = width;
    height_ = height;
    column_ = std::min(column_, width_ - 1);
    row_ = std::min(row_, height_ - 1);
    ForgetTerminalState();
    dirty_ = true;
  }

  // Asks the terminal where its cursor stands, so that output begins there.
  void QueryStartPosition() {
    const char* name = ttyname(fd_);
    answerFd_ = open(name != nullptr ? name : "/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (answerFd_ < 0) return;
    questionMs_ = NowMs();
    answerOwed_ = write(fd_, "\x1b[6n", 4) == 4;
    ReadPositionAnswer(kPositionAnswerMs);
  }

  // The answer has the form ESC [ row ; column R; bytes before it are typed
  // keys that the program does not read anyway.
  bool ReadPositionAnswer(int waitMs) {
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
      int row = 0, column = 0;
      if (ParsePositionAnswer(std::string_view(answer, length), row, column)) {
        answerOwed_ = false;
        if (!positionTaken_) {
          positionTaken_ = true;
          row_ = std::clamp(row - 1, 0, height_ - 1);
          column_ = std::clamp(column - 1, 0, width_ - 1);
          terminalColumn_ = column_;
          terminalRow_ = row_;
        }
      }
    }
    return true;
  }

  // An answer that missed the wait at start is taken off the input now, so
  // that the shell never reads it and it never shows as text.
  void DrainLateAnswer() {
    if (!answerOwed_ || answerFd_ < 0) return;
    positionTaken_ = true;  // too late to place anything
    int left = static_cast<int>(questionMs_ + kLateAnswerMs - NowMs());
    ReadPositionAnswer(std::max(left, 0));
  }

  void InstallRestore();

  void MoveTerminalCursor(TerminalOutput& out, int column, int row, bool always = false) {
    if (!always && column == terminalColumn_ && row == terminalRow_) return;
    out.Add("\x1b[");
    out.AddNumber(row + 1);
    out.Add(";");
    out.AddNumber(column + 1);
    out.Add("H");
    terminalColumn_ = column;
    terminalRow_ = row;
  }

  // Windows colour bits: 1 blue, 2 green, 4 red, 8 bright.
  void SelectAttribute(TerminalOutput& out, uint8_t attribute) {
    if (attribute == terminalAttribute_) return;
    static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int foreground = attribute & 15, background = attribute >> 4;
    out.Add("\x1b[0;");
    out.AddNumber((foreground & 8 ? 90 : 30) + kAnsi[foreground & 7]);
    out.Add(";");
    out.AddNumber((background & 8 ? 100 : 40) + kAnsi[background & 7]);
    out.Add("m");
    terminalAttribute_ = attribute;
  }

  int givenFd_;
  int frameMs_;
  bool ownsProcess_;
  int fd_ = -1;
  bool foreground_ = true;
  int width_ = 80;
  int height_ = 25;
  std::vector<Cell> cells_;  // the screen buffer
  std::vector<Cell> shown_;  // what the terminal shows of it
  std::vector<std::vector<Cell>> retired_;
  int column_ = 0;
  int row_ = 0;
  bool cursorVisible_ = true;
  bool shownVisible_ = true;
  bool clearOwed_ = false;
  int scrollsOwed_ = 0;
  bool dirty_ = false;
  int64_t lastPaintMs_ = 0;
  int terminalColumn_ = -1;
  int terminalRow_ = -1;
  int terminalAttribute_ = -1;
  uint8_t attribute_ = 7;
  uint32_t inputMode_ = 7;
  bool modesChanged_ = false;
  struct termios savedModes_ {};
  int answerFd_ = -1;
  bool answerOwed_ = false;
  bool positionTaken_ = false;
  int64_t questionMs_ = 0;
};

TerminalConsole* terminal = nullptr;

void RestoreAtExit() {
  if (terminal != nullptr) terminal->Release();
}

// Ctrl+\ (and a hang-up or termination) ends the program at once, as Ctrl+Break
// does on Windows, but shows the screen buffer as it stands and never leaves
// the terminal without echo.
void RestoreAndEnd(int signalNumber) {
  if (terminal != nullptr) terminal->ReleaseAfterSignal();
  terminal = nullptr;
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

void TerminalConsole::InstallRestore() {
  terminal = this;
  std::atexit(RestoreAtExit);
  for (int signalNumber : {SIGQUIT, SIGTERM, SIGHUP}) std::signal(signalNumber, RestoreAndEnd);
}

}  // namespace

ConsoleDevice& SystemConsole() {
  static TerminalConsole console(-1, kFrameMs, true);
  return console;
}

void FlushConsole() {
  if (terminal == nullptr) return;
  terminal->Paint();
  terminal->ForgetTerminalState();
}

std::unique_ptr<ConsoleDevice> MakeTerminalConsole(int terminalFd, int frameMs) {
  return std::make_unique<TerminalConsole>(terminalFd, frameMs, false);
}

void PaintTerminal(ConsoleDevice& device) {
  static_cast<TerminalConsole&>(device).Paint();
}

void ReleaseTerminal(ConsoleDevice& device) {
  static_cast<TerminalConsole&>(device).Release();
}

}  // namespace platform
