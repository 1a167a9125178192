// A console device in front of one whose every call is costly: on a Windows
// console each call is a round trip to the console host, which redraws what
// changed. A count redrawn after every received chunk would then set the pace
// of the transfer. What the program writes along the row it stays on (the
// cells of one run on that row and the cursor's moves along it) is held here
// and reaches the device at most once a frame, at the first write of cells
// after the frame ended: the latest cells, then the cursor. Everything held reaches the device
// before any other operation, before the cursor leaves the row, before the program waits (Flush)
// and when the program ends, so the screen always ends with the last count written.
#pragma once

#include <cstdint>
#include <string>

#include "platform/console.h"

namespace platform {

class FramedConsole final : public ConsoleDevice {
 public:
  // Milliseconds of a clock that never goes back.
  using Clock = int64_t (*)();

  FramedConsole(ConsoleDevice& device, int frameMs, Clock clock);
  ~FramedConsole() override { Flush(); }
  FramedConsole(const FramedConsole&) = delete;
  FramedConsole& operator=(const FramedConsole&) = delete;

  bool GetMode(StandardHandle handle, uint32_t& mode) override;
  bool SetMode(StandardHandle handle, uint32_t mode) override;
  void SelectOutput(StandardHandle handle) override;
  bool GetScreenInfo(ScreenInfo& info) override;
  void SetCursorPosition(int column, int row) override;
  void WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) override;
  void ScrollUpRows(int firstRow, int lastRow, char fill, uint8_t attribute) override;
  void FillCharacter(int column, int row, int count, char fill) override;
  void FillAttribute(int column, int row, int count, uint8_t attribute) override;
  bool GetCursorInfo(StandardHandle handle, int& size, bool& visible) override;
  void SetCursorInfo(int size, bool visible) override;

  // Hands everything held to the device now.
  void Flush();

 private:
  // Hands what is held to the device when a frame has passed since the last time.
  void FlushWhenFrameEnded();
  // Before an operation that is passed on at once: what is held goes first,
  // and the screen's state is read again afterwards.
  void PassOn();

  ConsoleDevice& device_;
  int frameMs_;
  Clock clock_;
  int64_t lastFlushMs_;

  // The screen's size and cursor as the program last left them; read from the
  // device again once a frame and after every operation passed on.
  ScreenInfo info_;
  bool infoKnown_ = false;

  // One run of cells on one row, and the cursor's place, not yet on the device.
  bool cellsHeld_ = false;
  int heldRow_ = 0;
  int heldColumn_ = 0;
  uint8_t heldAttribute_ = 0;
  std::string heldBytes_;
  bool cursorHeld_ = false;
};

}  // namespace platform
