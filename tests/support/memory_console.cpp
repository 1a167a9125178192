/*
 * Keeps the screen as a row-major vector of width*height cells, with cell (column,row) at index
 * row*width+column. It carries out the console device operations on that vector and counts writes,
 * scrolls and the longest write for tests to inspect. Put lets a test lay text down beforehand,
 * and Row, Screen and At read the result back.
 */
#include "support/memory_console.h"

#include <algorithm>

using platform::StandardHandle;

MemoryConsole::MemoryConsole(int w, int h)
    : width(w), height(h), cells(static_cast<size_t>(w * h)) {}

bool MemoryConsole::GetMode(StandardHandle handle, uint32_t& mode) {
  // A redirected standard output has no console mode, so the call fails only for output and only
  // when outputIsConsole is false.
  if (handle == StandardHandle::Output && !outputIsConsole) return false;
  mode = handle == StandardHandle::Input ? inputMode : outputMode;
  return true;
}

bool MemoryConsole::SetMode(StandardHandle handle, uint32_t mode) {
  (handle == StandardHandle::Input ? inputMode : outputMode) = mode;
  return true;
}

void MemoryConsole::SelectOutput(StandardHandle handle) {
  selected = handle;
}

bool MemoryConsole::GetScreenInfo(platform::ScreenInfo& info) {
  info = {width, height, cursorColumn, cursorRow};
  return true;
}

void MemoryConsole::SetCursorPosition(int column, int row) {
  // A position outside the screen is ignored, and the cursor stays where it was.
  if (column < 0 || column >= width || row < 0 || row >= height) return;
  cursorColumn = column;
  cursorRow = row;
}

void MemoryConsole::WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) {
  ++writes;
  // longestWrite counts the bytes asked for, before any clipping at the right edge.
  longestWrite = std::max(longestWrite, static_cast<int>(bytes.size()));
  // Clipped at the right edge of the row, never wrapping: at width 10, writing 5 bytes from column
  // 8 sets columns 8 and 9 only.
  for (size_t i = 0; i < bytes.size() && column + static_cast<int>(i) < width; ++i) {
    Cell& cell = cells[static_cast<size_t>(row * width + column) + i];
    cell.byte = bytes[i];
    cell.attribute = attribute;
  }
}

void MemoryConsole::ScrollUpRows(int firstRow, int lastRow, char fill, uint8_t attribute) {
  ++scrolls;
  // Each row from firstRow to lastRow-1 takes a copy of the row below it. Then lastRow is blanked
  // with the fill and attribute, and rows outside the range stay as they were.
  for (int row = firstRow; row < lastRow; ++row)
    for (int column = 0; column < width; ++column)
      cells[static_cast<size_t>(row * width + column)] =
          cells[static_cast<size_t>((row + 1) * width + column)];
  for (int column = 0; column < width; ++column)
    cells[static_cast<size_t>(lastRow * width + column)] = {fill, attribute};
}

void MemoryConsole::FillCharacter(int column, int row, int count, char fill) {
  // Runs in buffer order, so a count past the row's end carries on into the next rows and stops at
  // the last cell of the screen.
  for (int i = row * width + column; i < std::min(row * width + column + count, width * height);
       ++i)
    cells[static_cast<size_t>(i)].byte = fill;
}

void MemoryConsole::FillAttribute(int column, int row, int count, uint8_t attribute) {
  for (int i = row * width + column; i < std::min(row * width + column + count, width * height);
       ++i)
    cells[static_cast<size_t>(i)].attribute = attribute;
}

bool MemoryConsole::GetCursorInfo(StandardHandle, int& size, bool& visible) {
  size = cursorSize;
  visible = cursorVisible;
  return true;
}

void MemoryConsole::SetCursorInfo(int size, bool visible) {
  cursorSize = size;
  cursorVisible = visible;
}

std::string MemoryConsole::Row(int row) const {
  std::string text;
  for (int column = 0; column < width; ++column)
    text += cells[static_cast<size_t>(row * width + column)].byte;
  // For a row of blanks, find_last_not_of gives npos and npos+1 wraps to 0, so the result is an
  // empty string.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

std::string MemoryConsole::Screen() const {
  std::string text;
  for (int row = 0; row < height; ++row) text += Row(row) + "\n";
  // Drops the newlines left by trailing empty rows: a 3-row screen with text only on row 0 yields
  // just that row's text.
  return text.substr(0, text.find_last_not_of('\n') + 1);
}

const MemoryConsole::Cell& MemoryConsole::At(int column, int row) const {
  return cells[static_cast<size_t>(row * width + column)];
}

void MemoryConsole::Put(int column, int row, std::string_view bytes) {
  // Sets bytes only, keeping each cell's attribute, and does not stop at the row's end.
  for (size_t i = 0; i < bytes.size(); ++i)
    cells[static_cast<size_t>(row * width + column) + i].byte = bytes[i];
}
