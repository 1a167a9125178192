// The console on a POSIX terminal. The screen buffer is the program's own grid
// of cells (terminal_painter.h): every console operation changes the grid and
// returns. The terminal is a window onto that grid, painted from it as a
// console host paints its window: only the cells that changed, at most once a
// frame, and always before the program waits, when the cursor is shown or
// hidden, and before the program ends, on a signal too. The terminal's modes,
// the question for its cursor and the signals are the session's
// (terminal_session.h), given back at the end.
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/console.h"
#include "platform/posix/terminal_console.h"
#include "platform/posix/terminal_painter.h"
#include "platform/posix/terminal_session.h"

namespace platform {

namespace {

constexpr int kCursorSize = 25;          // the console's usual cursor height
constexpr int kPositionAnswerMs = 1000;  // how long a terminal may take to report its cursor
constexpr int kFrameMs = 16;             // about 60 paints a second
constexpr int kFallbackWidth = 80;       // for a terminal that tells no size
constexpr int kFallbackHeight = 25;

// Hands painted bytes to the terminal, whatever the number of writes it takes.
void WriteToTerminal(void* context, const char* bytes, size_t count) {
  int fd = *static_cast<const int*>(context);
  while (count > 0) {
    ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
}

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
    lastPaintMs_ = MonotonicMs();
    session_.emplace(fd_);
    if (!session_->Foreground() && ownsProcess_) WriteFromBackground();
    if (ownsProcess_) WatchWindowSize();
    ReadWindowSize();
    painter_.SetCursor(0, painter_.Height() - 1);
    if (session_->Foreground()) {
      // The input modes first: an answer that comes late is then neither
      // echoed nor handed to the shell.
      session_->TakeInputModes();
      int column = 0, row = 0;
      if (session_->AskCursorPosition(kPositionAnswerMs, column, row))
        painter_.StartAt(column, row);
    }
    if (ownsProcess_) {
      processTerminal = this;
      GiveBackAtEnd(ReleaseProcessTerminal, ReleaseProcessTerminalAfterSignal);
    }
  }

  bool GetScreenInfo(ScreenInfo& info) override {
    if (fd_ < 0) return false;
    if (ownsProcess_ && WindowResized()) ReadWindowSize();
    info = {painter_.Width(), painter_.Height(), painter_.CursorColumn(), painter_.CursorRow()};
    return true;
  }

  void SetCursorPosition(int column, int row) override {
    if (fd_ < 0) return;
    painter_.SetCursor(column, row);
    Changed();
  }

  void WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) override {
    if (fd_ < 0) return;
    painter_.WriteCells(column, row, bytes, attribute);
    Changed();
  }

  void ScrollUpRows(int firstRow, int lastRow, char fill, uint8_t attribute) override {
    if (fd_ < 0) return;
    painter_.ScrollUp(firstRow, lastRow, {fill, attribute});
    Changed();
  }

  void FillCharacter(int column, int row, int count, char fill) override {
    if (fd_ < 0) return;
    painter_.FillCharacter(column, row, count, fill);
    Changed();
  }

  void FillAttribute(int column, int row, int count, uint8_t attribute) override {
    if (fd_ < 0) return;
    painter_.FillAttribute(column, row, count, attribute);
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
    painter_.SetCursorVisible(visible);
    Paint();
  }

  void Paint() {
    if (fd_ < 0) return;
    lastPaintMs_ = MonotonicMs();
    PaintOutput out(WriteToTerminal, &fd_);
    painter_.Paint(out);
  }

  // Paints, then lets another program use the terminal: afterwards where the
  // terminal's cursor stands and which colours it writes with are not known.
  void Flush() {
    Paint();
    painter_.ForgetTerminalState();
  }

  // Paints what is owed, then gives back the modes, the colours and a visible
  // cursor where the output ended. Makes no allocation.
  void Release() {
    if (fd_ < 0) return;
    painter_.ForgetTerminalState();
    Paint();
    if (session_) session_->GiveBack();
    PaintOutput out(WriteToTerminal, &fd_);
    painter_.PlaceTerminalCursor(out);
    out.Add("\x1b[0m\x1b[?25h");
  }

  // In a signal handler the paint that it interrupted may be half done: every
  // cell the program wrote is painted again.
  void ReleaseAfterSignal() {
    if (fd_ < 0) return;
    painter_.ForgetShownCells();
    Release();
  }

 private:
  static TerminalConsole* processTerminal;
  static void ReleaseProcessTerminal();
  static void ReleaseProcessTerminalAfterSignal();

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
    if (MonotonicMs() - lastPaintMs_ >= frameMs_) Paint();
  }

  // Mode 0: no line input, no echo; Ctrl+C and Ctrl+Z arrive as ordinary keys,
  // while Ctrl+\ still ends the program at once. SIGINT sent from elsewhere
  // has no effect either, as a Ctrl+C has none.
  bool SetInputMode(uint32_t mode) {
    inputMode_ = mode;
    if (mode != 0) return true;
    if (ownsProcess_) IgnoreInterrupt();
    return !session_ || session_->TakeInputModes();
  }

  // The grids change size only while the signals whose handler paints from
  // them wait.
  // A terminal that tells no size keeps the one it had (at first 80 x 25).
  void ReadWindowSize() {
    int width = 0, height = 0;
    if (!session_->WindowSize(width, height)) return;
    EndingSignalsHeld held;
    painter_.Resize(width, height);
  }

  int givenFd_;
  int frameMs_;
  bool ownsProcess_;
  int fd_ = -1;
  TerminalPainter painter_{kFallbackWidth, kFallbackHeight};
  std::optional<TerminalSession> session_;
  bool cursorVisible_ = true;
  int64_t lastPaintMs_ = 0;
  uint32_t inputMode_ = 7;
};

// The console of the process's own terminal, once it was chosen.
TerminalConsole* TerminalConsole::processTerminal = nullptr;

void TerminalConsole::ReleaseProcessTerminal() {
  if (processTerminal != nullptr) processTerminal->Release();
}

void TerminalConsole::ReleaseProcessTerminalAfterSignal() {
  if (processTerminal != nullptr) processTerminal->ReleaseAfterSignal();
}

}  // namespace

ConsoleDevice& SystemConsole() {
  static TerminalConsole console(-1, kFrameMs, true);
  return console;
}

void FlushConsole() {
  static_cast<TerminalConsole&>(SystemConsole()).Flush();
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
