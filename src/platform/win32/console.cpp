// The Windows console: the cells, cursor and modes of the screen buffer that
// the standard handles lead to.
#include "platform/console.h"

#include <windows.h>

#include <algorithm>

#include "platform/framed_console.h"
#include "platform/win32/console_input.h"

namespace platform {

namespace {

// One console call writes at most this many cells, staged in a fixed area.
constexpr int kStagedCells = 256;
// A count redrawn along its row reaches the console at most this often: about
// 60 times a second, as a screen shows it.
constexpr int kFrameMs = 16;

// Milliseconds since the system started, carried past the 49.7 days after
// which GetTickCount wraps. The console is used by one thread only.
int64_t MonotonicMs() {
  static DWORD last = 0;
  static int64_t wraps = 0;
  DWORD now = GetTickCount();
  if (now < last) wraps += int64_t{1} << 32;
  last = now;
  return wraps + now;
}

HANDLE StandardHandleOf(StandardHandle handle) {
  switch (handle) {
    case StandardHandle::Input:
      return GetStdHandle(STD_INPUT_HANDLE);
    case StandardHandle::Output:
      return GetStdHandle(STD_OUTPUT_HANDLE);
    case StandardHandle::Error:
      return GetStdHandle(STD_ERROR_HANDLE);
  }
  return INVALID_HANDLE_VALUE;
}

// The input mode found before the program first set its own.
bool inputModeSaved = false;
DWORD inputModeAtStart = 0;

// Ctrl+C has no effect while the program runs, however it comes: as a key
// (processed input off) or as the event that Wine makes of a terminal's
// interrupt, which arrives whatever the input mode. Ctrl+Break, a closed
// window and the end of the session go on to the system's own handling, which
// ends the program at once. A handler routine, unlike the flag that ignores
// Ctrl+C, is not inherited by the programs that this one starts.
BOOL WINAPI IgnoreCtrlC(DWORD event) {
  return event == CTRL_C_EVENT ? TRUE : FALSE;
}

COORD Cell(int column, int row) {
  return COORD{static_cast<SHORT>(column), static_cast<SHORT>(row)};
}

// Every call goes straight to the console (SystemConsole puts a FramedConsole
// in front, which holds a count redrawn along its row for a frame). When the chosen output handle
// is no console (both standard output and standard error redirected), nothing can be shown: the
// output calls are not made at all, since each would fail after a round trip to the system.
class WindowsConsole final : public ConsoleDevice {
 public:
  bool GetMode(StandardHandle handle, uint32_t& mode) override {
    DWORD value = 0;
    if (!GetConsoleMode(StandardHandleOf(handle), &value)) return false;
    mode = value;
    return true;
  }

  bool SetMode(StandardHandle handle, uint32_t mode) override {
    if (handle == StandardHandle::Input) {
      if (!inputModeSaved)
        inputModeSaved = GetConsoleMode(StandardHandleOf(handle), &inputModeAtStart) != 0;
      // Whether or not the input is a console: the event comes either way.
      if ((mode & ENABLE_PROCESSED_INPUT) == 0) SetConsoleCtrlHandler(IgnoreCtrlC, TRUE);
    }
    return SetConsoleMode(StandardHandleOf(handle), mode) != 0;
  }

  void SelectOutput(StandardHandle handle) override {
    output_ = StandardHandleOf(handle);
    DWORD mode = 0;
    isConsole_ = GetConsoleMode(output_, &mode) != 0;
  }

  bool GetScreenInfo(ScreenInfo& info) override {
    CONSOLE_SCREEN_BUFFER_INFO buffer;
    if (!isConsole_ || !GetConsoleScreenBufferInfo(output_, &buffer)) return false;
    info.width = buffer.dwSize.X;
    info.height = buffer.dwSize.Y;
    info.cursorColumn = buffer.dwCursorPosition.X;
    info.cursorRow = buffer.dwCursorPosition.Y;
    return true;
  }

  void SetCursorPosition(int column, int row) override {
    if (!isConsole_) return;
    SetConsoleCursorPosition(output_, Cell(column, row));
  }

  void WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) override {
    if (!isConsole_) return;
    while (!bytes.empty()) {
      int count = static_cast<int>(std::min(bytes.size(), static_cast<size_t>(kStagedCells)));
      for (int i = 0; i < count; ++i) {
        staged_[i].Char.AsciiChar = bytes[static_cast<size_t>(i)];
        staged_[i].Attributes = attribute;
      }
      SMALL_RECT region{static_cast<SHORT>(column), static_cast<SHORT>(row),
                        static_cast<SHORT>(column + count - 1), static_cast<SHORT>(row)};
      WriteConsoleOutputA(output_, staged_, Cell(count, 1), Cell(0, 0), &region);
      bytes.remove_prefix(static_cast<size_t>(count));
      column += count;
    }
  }

  void ScrollUpRows(int firstRow, int lastRow, char fill, uint8_t attribute) override {
    CONSOLE_SCREEN_BUFFER_INFO buffer;
    if (!isConsole_ || !GetConsoleScreenBufferInfo(output_, &buffer)) return;
    int width = buffer.dwSize.X;
    if (firstRow >= lastRow) {
      // A region of one row has nothing to move: it only becomes blank.
      FillCharacter(0, lastRow, width, fill);
      FillAttribute(0, lastRow, width, attribute);
      return;
    }
    SMALL_RECT moved{0, static_cast<SHORT>(firstRow + 1), static_cast<SHORT>(width - 1),
                     static_cast<SHORT>(lastRow)};
    CHAR_INFO blank;
    blank.Char.AsciiChar = fill;
    blank.Attributes = attribute;
    ScrollConsoleScreenBufferA(output_, &moved, nullptr, Cell(0, firstRow), &blank);
  }

  void FillCharacter(int column, int row, int count, char fill) override {
    if (!isConsole_ || count <= 0) return;
    DWORD written = 0;
    FillConsoleOutputCharacterA(output_, fill, static_cast<DWORD>(count), Cell(column, row),
                                &written);
  }

  void FillAttribute(int column, int row, int count, uint8_t attribute) override {
    if (!isConsole_ || count <= 0) return;
    DWORD written = 0;
    FillConsoleOutputAttribute(output_, attribute, static_cast<DWORD>(count), Cell(column, row),
                               &written);
  }

  bool GetCursorInfo(StandardHandle handle, int& size, bool& visible) override {
    CONSOLE_CURSOR_INFO cursor;
    if (!GetConsoleCursorInfo(StandardHandleOf(handle), &cursor)) return false;
    size = static_cast<int>(cursor.dwSize);
    visible = cursor.bVisible != FALSE;
    return true;
  }

  void SetCursorInfo(int size, bool visible) override {
    if (!isConsole_) return;
    CONSOLE_CURSOR_INFO cursor;
    cursor.dwSize = static_cast<DWORD>(size);
    cursor.bVisible = visible ? TRUE : FALSE;
    SetConsoleCursorInfo(output_, &cursor);
  }

 private:
  HANDLE output_ = INVALID_HANDLE_VALUE;
  bool isConsole_ = false;
  CHAR_INFO staged_[kStagedCells];
};

}  // namespace

bool InputModeAtStart(uint32_t& mode) {
  mode = inputModeAtStart;
  return inputModeSaved;
}

ConsoleDevice& SystemConsole() {
  static WindowsConsole console;
  static FramedConsole framed(console, kFrameMs, MonotonicMs);
  return framed;
}

void FlushConsole() {
  static_cast<FramedConsole&>(SystemConsole()).Flush();
}

}  // namespace platform
