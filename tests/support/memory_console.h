// An in-memory screen buffer of W x H cells with a cursor, for checking exactly
// what the console operations put where.
#pragma once

#include <string>
#include <vector>

#include "platform/console.h"

class MemoryConsole : public platform::ConsoleDevice {
 public:
  struct Cell {
    char byte = ' ';
    uint8_t attribute = 0x1F;  // a configured colour the program must not keep
  };

  MemoryConsole(int width, int height);

  bool GetMode(platform::StandardHandle handle, uint32_t& mode) override;
  bool SetMode(platform::StandardHandle handle, uint32_t mode) override;
  void SelectOutput(platform::StandardHandle handle) override;
  bool GetScreenInfo(platform::ScreenInfo& info) override;
  void SetCursorPosition(int column, int row) override;
  void WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) override;
  void ScrollUpRows(int firstRow, int lastRow, char fill, uint8_t attribute) override;
  void FillCharacter(int column, int row, int count, char fill) override;
  void FillAttribute(int column, int row, int count, uint8_t attribute) override;
  bool GetCursorInfo(platform::StandardHandle handle, int& size, bool& visible) override;
  void SetCursorInfo(int size, bool visible) override;

  // Row text from 0, trailing blanks removed.
  std::string Row(int row) const;
  // All rows, each trailing-blank-trimmed, joined with '\n', trailing empty rows dropped.
  std::string Screen() const;
  const Cell& At(int column, int row) const;
  void Put(int column, int row, std::string_view bytes);  // test set-up, attribute unchanged

  int width;
  int height;
  int cursorColumn = 0;
  int cursorRow = 0;
  int cursorSize = 25;
  bool cursorVisible = true;
  bool outputIsConsole = true;  // false: standard output redirected
  platform::StandardHandle selected = platform::StandardHandle::Output;
  uint32_t outputMode = 0;
  uint32_t inputMode = 7;
  int longestWrite = 0;  // the most cells one WriteCells call placed
  int writes = 0;        // WriteCells calls
  int scrolls = 0;
  std::vector<Cell> cells;
};
