// The console on a POSIX terminal: the screen buffer is the terminal's window,
// each cell byte is shown as its code page 850 glyph, and the terminal's modes
// and cursor are given back when the program ends.
#include "platform/console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/posix/cp850.h"

namespace platform {

namespace {

constexpr int kCursorSize = 25;          // the console's usual cursor height
constexpr int kPositionAnswerMs = 1000;  // how long a terminal may take to report its cursor
std::atomic<bool> windowResized{true};

void NoteResize(int) {
  windowResized = true;
}

void AppendNumber(std::string& out, int number) {
  out += std::to_string(number);
}

class TerminalConsole final : public ConsoleDevice {
 public:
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
    int fd = handle == StandardHandle::Error ? STDERR_FILENO : STDOUT_FILENO;
    if (!isatty(fd)) return;
    fd_ = fd;
    std::signal(SIGWINCH, NoteResize);
    ReadWindowSize();
    QueryStartPosition();
    InstallRestore();
  }

  bool GetScreenInfo(ScreenInfo& info) override {
    if (fd_ < 0) return false;
    if (windowResized.exchange(false)) ReadWindowSize();
    if (column_ >= width_) column_ = width_ - 1;
    if (row_ >= height_) row_ = height_ - 1;
    info = {width_, height_, column_, row_};
    return true;
  }

  // The terminal's own cursor is moved with the next output, or at the end.
  void SetCursorPosition(int column, int row) override {
    if (fd_ < 0 || column < 0 || column >= width_ || row < 0 || row >= height_) return;
    column_ = column;
    row_ = row;
  }

  void WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) override {
    if (fd_ < 0) return;
    MoveTerminalCursor(column, row);
    SelectAttribute(attribute);
    for (char byte : bytes) out_ += Cp850Glyph(static_cast<unsigned char>(byte));
    terminalColumn_ += static_cast<int>(bytes.size());
    if (terminalColumn_ >= width_) terminalColumn_ = -1;  // the terminal's wrap state is its own
    Flush();
  }

  void ScrollUpRows(int firstRow, int lastRow, char, uint8_t attribute) override {
    if (fd_ < 0) return;
    bool wholeScreen = firstRow == 0 && lastRow == height_ - 1;
    SelectAttribute(attribute);
    if (!wholeScreen) AppendSequence("[", firstRow + 1, ";", lastRow + 1, "r");
    MoveTerminalCursor(0, lastRow, true);
    out_ +=
        "\x1b"
        "D";  // index: at the bottom margin the region moves up one row
    if (!wholeScreen) {
      out_ += "\x1b[r";
      terminalColumn_ = -1;
    }
    Flush();
  }

  void FillCharacter(int column, int row, int count, char fill) override {
    if (fd_ < 0) return;
    SelectAttribute(attribute_);
    if (column == 0 && row == 0 && count >= width_ * height_ && fill == ' ') {
      out_ += "\x1b[2J";
    } else {
      while (count > 0 && row < height_) {
        int run = std::min(count, width_ - column);
        MoveTerminalCursor(column, row, true);
        for (int i = 0; i < run; ++i) out_ += Cp850Glyph(static_cast<unsigned char>(fill));
        terminalColumn_ = -1;
        count -= run;
        column = 0;
        ++row;
      }
    }
    Flush();
  }

  // A terminal cell takes its colours when its character is written, and every
  // cell this program writes or fills carries the program's attribute already.
  void FillAttribute(int, int, int, uint8_t attribute) override { attribute_ = attribute; }

  bool GetCursorInfo(StandardHandle handle, int& size, bool& visible) override {
    if (!IsTerminal(handle)) return false;
    size = kCursorSize;
    visible = cursorVisible_;
    return true;
  }

  void SetCursorInfo(int, bool visible) override {
    if (fd_ < 0) return;
    cursorVisible_ = visible;
    MoveTerminalCursor(column_, row_);
    out_ += visible ? "\x1b[?25h" : "\x1b[?25l";
    Flush();
  }

  // Gives the terminal back as it was: modes, colours, a visible cursor, and
  // the cursor where the program's output ended. Safe inside a signal handler.
  void Restore() {
    if (fd_ < 0) return;
    if (modesChanged_) tcsetattr(fd_, TCSADRAIN, &savedModes_);
    char text[64];
    int length = FormatRestore(text);
    ssize_t ignored = write(fd_, text, static_cast<size_t>(length));
    (void)ignored;
  }

 private:
  bool IsTerminal(StandardHandle handle) const {
    switch (handle) {
      case StandardHandle::Output:
        return isatty(STDOUT_FILENO);
      case StandardHandle::Error:
        return isatty(STDERR_FILENO);
      case StandardHandle::Input:
        return fd_ >= 0;
    }
    return false;
  }

  // Mode 0: no line input, no echo; Ctrl+C and Ctrl+Z arrive as ordinary keys,
  // while Ctrl+\ still ends the program at once.
  bool SetInputMode(uint32_t mode) {
    inputMode_ = mode;
    if (mode != 0) return true;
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
    if (ioctl(fd_, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
      width_ = size.ws_col;
      height_ = size.ws_row;
    }
  }

  // Asks the terminal where its cursor stands, so that output begins there.
  void QueryStartPosition() {
    column_ = 0;
    row_ = height_ - 1;
    int answerFd = open(ttyname(fd_) ? ttyname(fd_) : "/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (answerFd < 0) return;
    struct termios modes {};
    if (tcgetattr(answerFd, &modes) == 0) {
      struct termios quiet = modes;
      quiet.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      quiet.c_cc[VMIN] = 0;
      quiet.c_cc[VTIME] = 0;
      tcsetattr(answerFd, TCSANOW, &quiet);
      ssize_t ignored = write(fd_, "\x1b[6n", 4);
      (void)ignored;
      ReadPositionAnswer(answerFd);
      tcsetattr(answerFd, TCSANOW, &modes);
    }
    close(answerFd);
  }

  // The answer has the form ESC [ row ; column R.
  void ReadPositionAnswer(int answerFd) {
    std::string answer;
    while (answer.size() < 64) {
      struct pollfd ready {
        answerFd, POLLIN, 0
      };
      if (poll(&ready, 1, kPositionAnswerMs) <= 0) return;
      char c;
      if (read(answerFd, &c, 1) != 1) return;
      answer += c;
      if (c != 'R') continue;
      size_t start = answer.rfind("\x1b[");
      int row = 0, column = 0;
      if (start != std::string::npos &&
          std::sscanf(answer.c_str() + start, "\x1b[%d;%dR", &row, &column) == 2) {
        row_ = std::min(std::max(row - 1, 0), height_ - 1);
        column_ = std::min(std::max(column - 1, 0), width_ - 1);
        terminalColumn_ = column_;
        terminalRow_ = row_;
        return;
      }
    }
  }

  void InstallRestore();

  void MoveTerminalCursor(int column, int row, bool always = false) {
    if (!always && column == terminalColumn_ && row == terminalRow_) return;
    AppendSequence("[", row + 1, ";", column + 1, "H");
    terminalColumn_ = column;
    terminalRow_ = row;
  }

  // Windows colour bits: 1 blue, 2 green, 4 red, 8 bright.
  void SelectAttribute(uint8_t attribute) {
    attribute_ = attribute;
    if (attribute == terminalAttribute_) return;
    static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int foreground = attribute & 15, background = attribute >> 4;
    AppendSequence("[0;", (foreground & 8 ? 90 : 30) + kAnsi[foreground & 7], ";",
                   (background & 8 ? 100 : 40) + kAnsi[background & 7], "m");
    terminalAttribute_ = attribute;
  }

  void AppendSequence(const char* a, int n1, const char* b, int n2, const char* c) {
    out_ += '\x1b';
    out_ += a;
    AppendNumber(out_, n1);
    out_ += b;
    AppendNumber(out_, n2);
    out_ += c;
  }

  void Flush() {
    const char* bytes = out_.data();
    size_t count = out_.size();
    while (count > 0) {
      ssize_t written = write(fd_, bytes, count);
      if (written <= 0) break;
      bytes += written;
      count -= static_cast<size_t>(written);
    }
    out_.clear();
  }

  static char* FormatNumber(char* out, int number) {
    char digits[12];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + number % 10), number /= 10;
    while (number > 0);
    while (n > 0) *out++ = digits[--n];
    return out;
  }

  int FormatRestore(char* text) const {
    char* out = text;
    *out++ = '\x1b';
    *out++ = '[';
    out = FormatNumber(out, row_ + 1);
    *out++ = ';';
    out = FormatNumber(out, column_ + 1);
    *out++ = 'H';
    for (const char* tail = "\x1b[0m\x1b[?25h"; *tail != '\0'; ++tail) *out++ = *tail;
    return static_cast<int>(out - text);
  }

  int fd_ = -1;
  int width_ = 80;
  int height_ = 25;
  int column_ = 0;
  int row_ = 0;
  int terminalColumn_ = -1;
  int terminalRow_ = -1;
  int terminalAttribute_ = -1;
  uint8_t attribute_ = 7;
  bool cursorVisible_ = true;
  uint32_t inputMode_ = 7;
  bool modesChanged_ = false;
  struct termios savedModes_ {};
  std::string out_;
};

TerminalConsole* terminal = nullptr;

void RestoreAtExit() {
  if (terminal != nullptr) terminal->Restore();
}

// Ctrl+\ (and a hang-up or termination) ends the program at once, as Ctrl+Break
// does on Windows, but never leaves the terminal without echo.
void RestoreAndEnd(int signalNumber) {
  RestoreAtExit();
  std::signal(signalNumber, SIG_DFL);
  std::raise(signalNumber);
}

void TerminalConsole::InstallRestore() {
  std::atexit(RestoreAtExit);
  for (int signalNumber : {SIGQUIT, SIGTERM, SIGHUP}) std::signal(signalNumber, RestoreAndEnd);
}

}  // namespace

ConsoleDevice& SystemConsole() {
  static TerminalConsole console;
  terminal = &console;
  return console;
}

}  // namespace platform
