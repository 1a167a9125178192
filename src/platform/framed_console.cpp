/*
 * Stands in front of a console device and holds the cell writes and cursor moves along the
 * cursor's row, handing them on at most once a frame. Touching runs of cells with the same
 * attribute merge into one held write. Every other call that changes the screen first flushes what
 * is held and drops the cached screen info, so calls reach the device in the order they were made.
 * Mode and cursor-info reads go straight to the device.
 */
#include "platform/framed_console.h"

#include <algorithm>

namespace platform {

// Starting one frame back makes the first held write flush at once: clock() minus lastFlushMs_
// equals frameMs, which is not less than frameMs.
FramedConsole::FramedConsole(ConsoleDevice& device, int frameMs, Clock clock)
    : device_(device), frameMs_(frameMs), clock_(clock), lastFlushMs_(clock() - frameMs) {}

bool FramedConsole::GetMode(StandardHandle handle, uint32_t& mode) {
  return device_.GetMode(handle, mode);
}

bool FramedConsole::SetMode(StandardHandle handle, uint32_t mode) {
  PassOn();
  return device_.SetMode(handle, mode);
}

void FramedConsole::SelectOutput(StandardHandle handle) {
  PassOn();
  device_.SelectOutput(handle);
}

// The cached copy carries held cursor moves, so callers see the cursor where the program left it,
// not where the device still has it.
bool FramedConsole::GetScreenInfo(ScreenInfo& info) {
  if (!infoKnown_) {
    if (!device_.GetScreenInfo(info_)) return false;
    infoKnown_ = true;
  }
  info = info_;
  return true;
}

void FramedConsole::SetCursorPosition(int column, int row) {
  // Only a move on the known cursor row and inside the width is held; the row itself never changes
  // here.
  bool alongTheRow = infoKnown_ && row == info_.cursorRow && column >= 0 && column < info_.width;
  if (!alongTheRow) {
    PassOn();
    device_.SetCursorPosition(column, row);
    return;
  }
  info_.cursorColumn = column;
  cursorHeld_ = true;
}

void FramedConsole::WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) {
  int end = column + static_cast<int>(bytes.size());
  bool onTheRow = infoKnown_ && row == info_.cursorRow && column >= 0 && end <= info_.width;
  if (!onTheRow || bytes.empty()) {
    PassOn();
    device_.WriteCells(column, row, bytes, attribute);
    return;
  }
  int heldEnd = heldColumn_ + static_cast<int>(heldBytes_.size());
  // Touching counts as joining. With "abc" held at column 5 (heldEnd 8), a write at column 8 joins
  // but one at 9 does not; a write of two bytes at column 3 (end 5) joins on the left.
  bool joins = cellsHeld_ && row == heldRow_ && attribute == heldAttribute_ && column <= heldEnd &&
               end >= heldColumn_;
  if (cellsHeld_ && !joins) {
    // Another run on the row: the one held goes first, so that the two reach
    // the device in the order they were written.
    device_.WriteCells(heldColumn_, heldRow_, heldBytes_, heldAttribute_);
    cellsHeld_ = false;
  }
  if (!cellsHeld_) {
    cellsHeld_ = true;
    heldRow_ = row;
    heldColumn_ = column;
    heldAttribute_ = attribute;
    heldBytes_.assign(bytes);
  } else {
    // For that left join, two blanks are put in front ("  abc" at column 3), and the replace at
    // offset 0 then overwrites them, giving "xyabc". Since a joining run always touches the held
    // one, no padding blank survives.
    int first = std::min(column, heldColumn_);
    if (first < heldColumn_) heldBytes_.insert(0, static_cast<size_t>(heldColumn_ - first), ' ');
    heldColumn_ = first;
    size_t offset = static_cast<size_t>(column - first);
    if (heldBytes_.size() < offset + bytes.size()) heldBytes_.resize(offset + bytes.size(), ' ');
    heldBytes_.replace(offset, bytes.size(), bytes);
  }
  FlushWhenFrameEnded();
}

void FramedConsole::ScrollUpRows(int firstRow, int lastRow, char fill, uint8_t attribute) {
  PassOn();
  device_.ScrollUpRows(firstRow, lastRow, fill, attribute);
}

void FramedConsole::FillCharacter(int column, int row, int count, char fill) {
  PassOn();
  device_.FillCharacter(column, row, count, fill);
}

void FramedConsole::FillAttribute(int column, int row, int count, uint8_t attribute) {
  PassOn();
  device_.FillAttribute(column, row, count, attribute);
}

bool FramedConsole::GetCursorInfo(StandardHandle handle, int& size, bool& visible) {
  return device_.GetCursorInfo(handle, size, visible);
}

void FramedConsole::SetCursorInfo(int size, bool visible) {
  PassOn();
  device_.SetCursorInfo(size, visible);
}

// Cells go before the cursor, so the cursor ends where the program last put it; the frame restarts
// only when something was handed on.
void FramedConsole::Flush() {
  if (!cellsHeld_ && !cursorHeld_) return;
  if (cellsHeld_) device_.WriteCells(heldColumn_, heldRow_, heldBytes_, heldAttribute_);
  if (cursorHeld_) device_.SetCursorPosition(info_.cursorColumn, info_.cursorRow);
  cellsHeld_ = false;
  cursorHeld_ = false;
  lastFlushMs_ = clock_();
}

// The buffer's size may change meanwhile (the user may change it): it is read
// again once a frame.
void FramedConsole::FlushWhenFrameEnded() {
  if (clock_() - lastFlushMs_ < frameMs_) return;
  Flush();
  // After a frame's flush the next GetScreenInfo reads the device again, so a buffer size the user
  // changed is noticed once a frame.
  infoKnown_ = false;
}

void FramedConsole::PassOn() {
  Flush();
  infoKnown_ = false;
}

}  // namespace platform
