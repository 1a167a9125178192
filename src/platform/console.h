// The console device: the screen buffer, its cursor and the console modes that
// the console operations work on. Columns and rows are counted from 0 here, as
// the console itself counts them.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

enum class StandardHandle { Input, Output, Error };

struct ScreenInfo {
  int width = 0;   // columns of the whole screen buffer
  int height = 0;  // rows of the whole screen buffer
  int cursorColumn = 0;
  int cursorRow = 0;
};

class ConsoleDevice {
 public:
  virtual ~ConsoleDevice() = default;

  // Console mode of a standard handle; false when the handle is no console.
  virtual bool GetMode(StandardHandle handle, uint32_t& mode) = 0;
  virtual bool SetMode(StandardHandle handle, uint32_t mode) = 0;

  // Chooses the screen buffer that every later output call goes to.
  virtual void SelectOutput(StandardHandle handle) = 0;

  virtual bool GetScreenInfo(ScreenInfo& info) = 0;
  // Moves the cursor; the window follows it.
  virtual void SetCursorPosition(int column, int row) = 0;
  // Places the bytes into consecutive cells of one row, each with the attribute.
  virtual void WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) = 0;
  // Moves rows firstRow+1 .. lastRow of the whole width up by one row and fills
  // lastRow with the fill byte in the attribute.
  virtual void ScrollUpRows(int firstRow, int lastRow, char fill, uint8_t attribute) = 0;
  // Fills count cells from (column, row) on, row after row.
  virtual void FillCharacter(int column, int row, int count, char fill) = 0;
  virtual void FillAttribute(int column, int row, int count, uint8_t attribute) = 0;

  // Cursor size (percent of a cell) and visibility of a standard handle's buffer.
  virtual bool GetCursorInfo(StandardHandle handle, int& size, bool& visible) = 0;
  // Applies the size and visibility to the selected output buffer.
  virtual void SetCursorInfo(int size, bool visible) = 0;
};

// The console the process was started on (a device that does nothing when
// there is none).
ConsoleDevice& SystemConsole();

// Brings what the process's console shows up to date with its screen buffer.
// A terminal shows the buffer a frame at a time; the program registers this as
// the routine that runs before every wait (platform/waiting.h: a connection, a
// receive, a send, another program), so that the screen is never older than
// the moment the program starts waiting.
void FlushConsole();

}  // namespace platform
