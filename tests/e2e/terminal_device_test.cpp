// The console device of a POSIX terminal on a pseudo-terminal of the test's
// own: what reaches the terminal, and when. The bytes that the device writes
// are played on a small terminal model that knows the sequences a terminal
// understands (cursor moves, index, clear, cursor visibility, colours).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "console/console.h"
#include "platform/posix/terminal_console.h"

namespace {

constexpr int kWidth = 20;
constexpr int kHeight = 5;
constexpr int kNoFrames = 3600 * 1000;  // paints only when the program must

// What a terminal shows after the bytes it was sent: cells of UTF-8 glyphs.
class TerminalModel {
 public:
  TerminalModel() : cells_(kWidth * kHeight, " ") {}

  void Play(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size();) {
      if (bytes[i] == '\x1b') {
        i = Escape(bytes, i + 1);
        continue;
      }
      size_t length = 1;
      unsigned char lead = static_cast<unsigned char>(bytes[i]);
      if (lead >= 0xF0)
        length = 4;
      else if (lead >= 0xE0)
        length = 3;
      else if (lead >= 0xC0)
        length = 2;
      Print(bytes.substr(i, length));
      i += length;
    }
  }

  std::string Row(int r) const {
    std::string text;
    for (int c = 0; c < kWidth; ++c) text += cells_[Index(c, r)];
    return text.substr(0, text.find_last_not_of(' ') + 1);
  }

  int cursorColumn = 0;
  int cursorRow = 0;
  bool cursorVisible = true;

 private:
  static size_t Index(int column, int row) { return static_cast<size_t>(row * kWidth + column); }

  void Print(const std::string& glyph) {
    if (wrapPending_) {
      cursorColumn = 0;
      Index();
      wrapPending_ = false;
    }
    cells_[Index(cursorColumn, cursorRow)] = glyph;
    if (cursorColumn == kWidth - 1)
      wrapPending_ = true;
    else
      ++cursorColumn;
  }

  void Index() {
    if (cursorRow < kHeight - 1) {
      ++cursorRow;
      return;
    }
    cells_.erase(cells_.begin(), cells_.begin() + kWidth);
    cells_.insert(cells_.end(), kWidth, " ");
  }

  size_t Escape(const std::string& bytes, size_t i) {
    wrapPending_ = false;
    if (i < bytes.size() && bytes[i] == 'D') {
      Index();
      return i + 1;
    }
    if (i >= bytes.size() || bytes[i] != '[') return i;
    size_t end = bytes.find_first_of("HmJhlnr", i);
    std::string parameters = bytes.substr(i + 1, end - i - 1);
    char final = bytes[end];
    if (final == 'H') {
      int r = 1, c = 1;
      std::sscanf(parameters.c_str(), "%d;%d", &r, &c);
      cursorRow = r - 1;
      cursorColumn = c - 1;
    } else if (final == 'J' && parameters == "2") {
      cells_.assign(cells_.size(), " ");
    } else if (parameters == "?25") {
      cursorVisible = final == 'h';
    }
    return end + 1;
  }

  std::vector<std::string> cells_;
  bool wrapPending_ = false;
};

// A pseudo-terminal of kWidth x kHeight; the device writes to its program
// side, the test reads and types on the terminal side.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    struct winsize size {};
    size.ws_col = kWidth;
    size.ws_row = kHeight;
    openpty(&terminal_, &program_, nullptr, nullptr, &size);
    fcntl(terminal_, F_SETFL, fcntl(terminal_, F_GETFL) | O_NONBLOCK);
  }
  ~PseudoTerminal() {
    close(terminal_);
    close(program_);
  }

  int ProgramSide() const { return program_; }

  void Type(const std::string& bytes) const {
    ASSERT_EQ(write(terminal_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Everything the program side has written since the last call: a write to
  // a pseudo-terminal is readable here by the time it returns.
  std::string Sent() const {
    std::string bytes;
    char block[4096];
    pollfd ready{terminal_, POLLIN, 0};
    while (poll(&ready, 1, 50) > 0) {
      ssize_t got = read(terminal_, block, sizeof block);
      if (got <= 0) break;
      bytes.append(block, static_cast<size_t>(got));
    }
    return bytes;
  }

  // Bytes waiting in the program side's input, as the shell would read them next.
  std::string PendingInput() const {
    struct termios modes {};
    tcgetattr(program_, &modes);
    struct termios raw = modes;
    raw.c_lflag &= static_cast<tcflag_t>(~ICANON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(program_, TCSANOW, &raw);
    std::string bytes;
    char block[256];
    for (ssize_t got; (got = read(program_, block, sizeof block)) > 0;)
      bytes.append(block, static_cast<size_t>(got));
    tcsetattr(program_, TCSANOW, &modes);
    return bytes;
  }

  struct termios Modes() const {
    struct termios modes {};
    tcgetattr(program_, &modes);
    return modes;
  }

 private:
  int terminal_ = -1;
  int program_ = -1;
};

// The device opened on the pseudo-terminal, whose cursor answer says row 2,
// column 3 (counted from 1), typed ahead so that it is there when asked.
struct OpenedTerminal {
  PseudoTerminal pty;
  std::unique_ptr<platform::ConsoleDevice> device;
  TerminalModel screen;

  explicit OpenedTerminal(bool answerAhead = true) {
    if (answerAhead) {
      pty.Type("\x1b[2;3R");
      pty.Sent();  // its echo: the terminal still has the shell's modes
    }
    device = platform::MakeTerminalConsole(pty.ProgramSide(), kNoFrames);
    console::OpenConsoleOn(*device);
    std::string opening = pty.Sent();
    EXPECT_EQ(opening, "\x1b[6n") << "only the question for the cursor";
    screen.cursorRow = 1;
    screen.cursorColumn = 2;
  }
  void Show() { screen.Play(pty.Sent()); }
};

// The byte counter of a download, redrawn after every receive.
void CounterBurst(int redraws) {
  console::WriteText("f: ");
  int column = console::CursorColumn();
  for (int i = 1; i <= redraws; ++i) {
    console::MoveToColumn(column);
    console::WriteText(std::to_string(i * 2048));
  }
}

TEST(TerminalPaintTest, ABurstOfRedrawsBecomesOnePaintOfTheFinalCells) {
  OpenedTerminal terminal;
  CounterBurst(1000);
  EXPECT_EQ(terminal.pty.Sent(), "") << "nothing painted within the frame";

  platform::PaintTerminal(*terminal.device);
  std::string paint = terminal.pty.Sent();
  EXPECT_EQ(paint.find("2045952"), std::string::npos) << "an earlier count was painted";
  EXPECT_LT(paint.size(), 80u) << paint;
  terminal.screen.Play(paint);
  EXPECT_EQ(terminal.screen.Row(1), "  f: 2048000");
  EXPECT_EQ(terminal.screen.cursorColumn, 12);
  EXPECT_EQ(terminal.screen.cursorRow, 1);

  platform::PaintTerminal(*terminal.device);
  EXPECT_EQ(terminal.pty.Sent(), "") << "an unchanged buffer is not painted again";
}

TEST(TerminalPaintTest, ShowingOrHidingTheCursorPaintsAtOnce) {
  OpenedTerminal terminal;
  console::WriteText("abc");
  console::SetCursorVisible(false);
  terminal.Show();
  EXPECT_EQ(terminal.screen.Row(1), "  abc");
  EXPECT_FALSE(terminal.screen.cursorVisible);
  console::SetCursorVisible(true);
  terminal.Show();
  EXPECT_TRUE(terminal.screen.cursorVisible);
}

// Scrolls owed by the buffer reach the terminal as scrolls, so that the rows
// that leave the top go where the terminal keeps them; a clear of the whole
// buffer as one clear.
TEST(TerminalPaintTest, ScrollsAndClearsArePaintedInTheirOrder) {
  OpenedTerminal terminal;
  for (const char* line : {"one", "two", "three", "four", "five", "six"}) {
    console::WriteText(line);
    console::EndLine();
  }
  platform::PaintTerminal(*terminal.device);
  std::string paint = terminal.pty.Sent();
  terminal.screen.Play(paint);
  EXPECT_EQ(terminal.screen.Row(0), "three");
  EXPECT_EQ(terminal.screen.Row(3), "six");
  EXPECT_EQ(terminal.screen.Row(4), "");
  EXPECT_NE(paint.find("\x1b"
                       "D"),
            std::string::npos);

  console::ClearScreen();
  console::WriteText("top");
  platform::PaintTerminal(*terminal.device);
  terminal.Show();
  for (int row = 1; row < kHeight; ++row) EXPECT_EQ(terminal.screen.Row(row), "");
  EXPECT_EQ(terminal.screen.Row(0), "top");
}

TEST(TerminalPaintTest, GivingTheTerminalBackPaintsWhatIsOwedAndRestoresItsModes) {
  struct termios before;
  {
    OpenedTerminal terminal;
    before = terminal.pty.Modes();  // taken by the program now
    EXPECT_EQ(before.c_lflag & ECHO, 0u);
    console::SetCursorVisible(false);
    CounterBurst(50);
    platform::ReleaseTerminal(*terminal.device);
    terminal.Show();
    EXPECT_EQ(terminal.screen.Row(1), "  f: 102400");
    EXPECT_TRUE(terminal.screen.cursorVisible);
    EXPECT_EQ(terminal.screen.cursorColumn, 11);
    struct termios after = terminal.pty.Modes();
    EXPECT_NE(after.c_lflag & ECHO, 0u);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
  }
}

// A terminal that answers the cursor question after the program stopped
// waiting: the answer is neither echoed nor left for the shell.
TEST(TerminalPaintTest, ALateCursorAnswerIsTakenOffTheInput) {
  OpenedTerminal terminal(false);
  terminal.pty.Type("\x1b[4;9R");
  console::WriteText("x");
  platform::ReleaseTerminal(*terminal.device);
  std::string shown = terminal.pty.Sent();
  EXPECT_EQ(shown.find("[4;9R"), std::string::npos) << "the answer was echoed";
  EXPECT_EQ(terminal.pty.PendingInput(), "");
  // The late answer places nothing: output began at the fallback place.
  terminal.screen.cursorRow = 0;
  terminal.screen.Play(shown);
  EXPECT_EQ(terminal.screen.Row(kHeight - 1), "x");
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// The terminal opened for reading the cursor answer is closed once the answer
// is in, or, for an answer that never came in time, when the terminal is given
// back: a program that opens consoles again and again keeps no descriptor.
TEST(TerminalPaintTest, TheAnswersDescriptorIsClosed) {
  for (bool answerAhead : {true, false}) {
    size_t before = OpenDescriptors();
    {
      OpenedTerminal terminal(answerAhead);
      size_t withTerminal = before + 2;  // the pseudo-terminal's two sides
      if (answerAhead) {
        EXPECT_EQ(OpenDescriptors(), withTerminal) << "answered at once";
      }
      platform::ReleaseTerminal(*terminal.device);
      EXPECT_EQ(OpenDescriptors(), withTerminal) << (answerAhead ? "answered" : "not answered");
    }
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

}  // namespace

namespace {

// Without a terminal behind the output nothing is shown, and the operations
// keep the buffer's state without writing anything anywhere.
TEST(TerminalPaintTest, WithoutATerminalNothingIsWritten) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_NONBLOCK), 0);
  auto device = platform::MakeTerminalConsole(pipeEnds[1], kNoFrames);
  console::OpenConsoleOn(*device);
  console::WriteText("text");
  console::EndLine();
  console::SetCursorVisible(false);
  console::ClearScreen();
  platform::ReleaseTerminal(*device);
  char byte;
  EXPECT_EQ(read(pipeEnds[0], &byte, 1), -1);
  EXPECT_EQ(errno, EAGAIN);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

}  // namespace
