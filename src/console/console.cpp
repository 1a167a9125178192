/*
 * Keeps one shared console state (device, cursor size and visibility, a pending scroll) and writes
 * text straight into the screen buffer's cells at the cursor, wrapping at the row's end. A write
 * that fills the last row does not scroll at once: it sets scrollPending, and the next WriteText
 * or EndLine scrolls the buffer up first. OpenConsoleOn must run before the rest; most calls
 * return early when no device is set.
 */
#include "console/console.h"

#include <algorithm>
#include <string>

#include "platform/code_page.h"

namespace console {

namespace {

using platform::ScreenInfo;
using platform::StandardHandle;

constexpr uint8_t kForeground = 7;  // light grey
constexpr uint8_t kBackground = 0;  // black
// Background in the high four bits, foreground in the low: 0 * 16 + 7 gives 7.
constexpr uint8_t kAttribute = kBackground * 16 + kForeground;
// Each WriteCells call gets at most this many characters, so a long text goes out in pieces.
constexpr size_t kLongestPiece = 255;
constexpr uint32_t kOutputMode = 3;  // processed output, wrap at end of line
constexpr uint32_t kInputMode = 0;   // Ctrl+C arrives as an ordinary key

struct ConsoleState {
  platform::ConsoleDevice* device = nullptr;
  int cursorSize = 10;
  bool cursorVisible = true;
  bool scrollPending = false;
};

ConsoleState state;

ScreenInfo ReadScreen() {
  ScreenInfo info;
  // A missing device or a failed query gives a default ScreenInfo, which callers check through its
  // width and height.
  if (state.device == nullptr || !state.device->GetScreenInfo(info)) return ScreenInfo{};
  return info;
}

// Columns and rows from 1; one outside the buffer keeps the cursor's own.
void MoveCursor(int column, int row) {
  ScreenInfo info = ReadScreen();
  // A row of 0, as MoveToColumn passes, keeps the cursor's current row.
  if (column < 1 || column > info.width) column = info.cursorColumn + 1;
  if (row < 1 || row > info.height) row = info.cursorRow + 1;
  if (state.device != nullptr) state.device->SetCursorPosition(column - 1, row - 1);
  // Any explicit move cancels a pending scroll, so WriteText and EndLine save and restore the flag
  // around this call.
  state.scrollPending = false;
}

void ScrollUp() {
  ScreenInfo info = ReadScreen();
  if (state.device != nullptr && info.height > 0)
    state.device->ScrollUpRows(0, info.height - 1, ' ', kAttribute);
}

bool ReadCursorInfo(StandardHandle handle, int& size, bool& visible) {
  // A size of 0 counts as failure, so the caller falls back to its defaults.
  return state.device->GetCursorInfo(handle, size, visible) && size != 0;
}

}  // namespace

void OpenConsole() {
  OpenConsoleOn(platform::SystemConsole());
}

void OpenConsoleOn(platform::ConsoleDevice& device) {
  state = ConsoleState{};
  state.device = &device;
  uint32_t mode = 0;
  // When the Output handle's mode cannot be read, output goes to the Error handle instead.
  StandardHandle output =
      device.GetMode(StandardHandle::Output, mode) ? StandardHandle::Output : StandardHandle::Error;
  device.SelectOutput(output);
  device.SetMode(output, kOutputMode);
  device.SetMode(StandardHandle::Input, kInputMode);

  int size = 0;
  bool visible = true;
  if (ReadCursorInfo(output, size, visible) ||
      ReadCursorInfo(StandardHandle::Output, size, visible)) {
    state.cursorSize = size;
    state.cursorVisible = visible;
  } else {
    state.cursorSize = 10;
    state.cursorVisible = true;
    device.SetCursorInfo(state.cursorSize, state.cursorVisible);
  }
}

void WriteText(std::string_view text) {
  if (text.empty() || state.device == nullptr) return;
  ScreenInfo info = ReadScreen();
  if (info.width <= 0 || info.height <= 0) return;
  int x = info.cursorColumn + 1;
  int y = info.cursorRow + 1;
  while (!text.empty()) {
    if (state.scrollPending) {
      state.scrollPending = false;
      ScrollUp();
      x = 1;
      y = info.height;
    }
    // With width 80 and x at 78, room is 3 cells. The max keeps room at 1 or more.
    size_t room = static_cast<size_t>(std::max(info.width - x + 1, 1));
    size_t length = std::min({text.size(), room, kLongestPiece});
    state.device->WriteCells(x - 1, y - 1, text.substr(0, length), kAttribute);
    text.remove_prefix(length);
    x += static_cast<int>(length);
    // On the last row the scroll is deferred, and x=1 with y=height marks where the next piece
    // will land once it happens.
    if (x > info.width) {
      x = 1;
      if (y < info.height)
        ++y;
      else
        state.scrollPending = true;
    }
  }
  bool pending = state.scrollPending;
  MoveCursor(x, y);
  state.scrollPending = pending;
}

void WriteSystemText(std::string_view text) {
  WriteText(platform::ConsoleTextOf(text));
}

void EndLine() {
  ScreenInfo info = ReadScreen();
  int y = info.cursorRow + 1;
  if (y < info.height) {
    MoveCursor(1, y + 1);
    return;
  }
  // At the last row, a scroll still owed is done first, then one more for the new line.
  bool pending = state.scrollPending;
  state.scrollPending = false;
  if (pending) ScrollUp();
  ScrollUp();
  MoveCursor(1, info.height);
}

namespace {

// A blank or a minus sign, the digits of the magnitude, and one blank.
std::string NumberText(int32_t number) {
  std::string text = number < 0 ? "-" : " ";
  // Negating in 64 bits keeps -2147483648 from overflowing.
  int64_t magnitude = number < 0 ? -static_cast<int64_t>(number) : number;
  text += std::to_string(magnitude);
  text += ' ';
  return text;
}

}  // namespace

void WriteNumber(int32_t number) {
  WriteText(NumberText(number));
}

int CursorColumn() {
  return ReadScreen().cursorColumn + 1;
}

void MoveToColumn(int column) {
  MoveCursor(column, 0);
}

void SetCursorVisible(bool visible) {
  state.cursorVisible = visible;
  if (state.device != nullptr) state.device->SetCursorInfo(state.cursorSize, visible);
}

void ClearScreen() {
  if (state.device == nullptr) return;
  // Set when the cursor was visible; it is hidden during the fill and shown again afterwards.
  bool hidden = state.cursorVisible;
  if (hidden) state.device->SetCursorInfo(state.cursorSize, false);
  ScreenInfo info = ReadScreen();
  int cells = info.width * info.height;
  state.device->FillCharacter(0, 0, cells, ' ');
  state.device->FillAttribute(0, 0, cells, kAttribute);
  MoveCursor(1, 1);
  if (hidden) state.device->SetCursorInfo(state.cursorSize, true);
}

bool ScrollPending() {
  return state.scrollPending;
}

}  // namespace console
