// The screen buffer of a terminal console and what the terminal shows of it:
// a grid of cells that the console operations change, and a second grid of
// what was last painted. A paint writes only the differences, as the bytes a
// terminal understands (cursor moves, index, clear, colours, cursor
// visibility) and each cell byte as its code page 850 glyph. Nothing here
// touches the terminal itself: the bytes go to the output the caller gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace platform {

// Bytes for the terminal, gathered in a fixed area and handed to the sink when
// the area is full and at the end. It never allocates, so that a paint can run
// in a signal handler.
class PaintOutput {
 public:
  using Sink = void (*)(void* context, const char* bytes, size_t count);
  PaintOutput(Sink sink, void* context) : sink_(sink), context_(context) {}
  ~PaintOutput() { Flush(); }
  PaintOutput(const PaintOutput&) = delete;
  PaintOutput& operator=(const PaintOutput&) = delete;

  void Add(std::string_view bytes);
  void AddNumber(int number);  // decimal, number >= 0
  void Flush();

 private:
  Sink sink_;
  void* context_;
  char area_[4096];
  size_t used_ = 0;
};

class TerminalPainter {
 public:
  // Cells that the program never wrote show whatever the terminal had there;
  // they are never painted.
  static constexpr uint8_t kTerminalOwn = 0xFF;

  struct Cell {
    char byte = ' ';
    uint8_t attribute = kTerminalOwn;
    bool operator==(const Cell&) const = default;
  };

  TerminalPainter(int width, int height) { Resize(width, height); }

  int Width() const { return width_; }
  int Height() const { return height_; }
  int CursorColumn() const { return column_; }
  int CursorRow() const { return row_; }
  bool Dirty() const { return dirty_; }

  // The cells keep their places from the top left and the cursor stays inside.
  // What the terminal shows after it changed its size is not known, so every
  // written cell is painted again. The grids are replaced here: whoever may
  // paint from another context (a signal handler) must be kept out meanwhile.
  void Resize(int width, int height);

  // The operations of the screen buffer; places outside it change nothing.
  void SetCursor(int column, int row);
  void WriteCells(int column, int row, std::string_view bytes, uint8_t attribute);
  // Moves rows firstRow+1 .. lastRow up by one and fills lastRow with the fill
  // cell. A scroll of the whole screen is painted as a scroll of the terminal,
  // so that the rows leaving the top go where the terminal keeps them.
  void ScrollUp(int firstRow, int lastRow, Cell fill);
  // Fills count cells from (column, row) on, row after row, with the byte in
  // the attribute of the last FillAttribute. A blank fill of the whole buffer
  // is painted as one clear.
  void FillCharacter(int column, int row, int count, char fill);
  void FillAttribute(int column, int row, int count, uint8_t attribute);
  void SetCursorVisible(bool visible);

  // Where the terminal's own cursor stands now (from its answer to the
  // question for the cursor), which is also where output begins.
  void StartAt(int column, int row);

  // Writes what makes the terminal show the buffer: owed clear and scrolls,
  // then runs of changed cells, then the cursor and its visibility. Nothing
  // when nothing changed since the last paint.
  void Paint(PaintOutput& out);
  // Writes a move of the terminal's cursor to the buffer's cursor, even where
  // the painter believes it stands there already.
  void PlaceTerminalCursor(PaintOutput& out);

  // After another program used the terminal, where its cursor stands and
  // which colours it writes with are no longer known.
  void ForgetTerminalState();
  // A paint that was cut off half way leaves the terminal unknown: every cell
  // the program wrote is painted again.
  void ForgetShownCells();

 private:
  size_t Index(int column, int row) const {
    return static_cast<size_t>(row) * static_cast<size_t>(width_) + static_cast<size_t>(column);
  }
  void ShiftUp(std::vector<Cell>& grid, int firstRow, int lastRow, Cell fill);
  void PaintRow(PaintOutput& out, int row);
  void MoveTerminalCursor(PaintOutput& out, int column, int row, bool always = false);
  void SelectAttribute(PaintOutput& out, uint8_t attribute);

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;  // the screen buffer
  std::vector<Cell> shown_;  // what the terminal shows of it
  int column_ = 0;
  int row_ = 0;
  bool cursorVisible_ = true;
  bool shownVisible_ = true;
  bool clearOwed_ = false;
  int scrollsOwed_ = 0;
  bool dirty_ = false;
  int terminalColumn_ = -1;
  int terminalRow_ = -1;
  int terminalAttribute_ = -1;
  uint8_t attribute_ = 7;  // of the last FillAttribute: fills and clears use it
};

}  // namespace platform
