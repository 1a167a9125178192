/*
 * Keeps a screen buffer and a grid of what the terminal last showed, and writes only their
 * differences as terminal escapes. The console operations change cells_ and set dirty_. Paint then
 * writes an owed clear or owed scrolls, walks every row through PaintRow, and ends with the cursor
 * and its visibility. MoveTerminalCursor and SelectAttribute remember the terminal's cursor and
 * colours (-1 meaning unknown) and skip escapes that would repeat them. Every byte passes through
 * PaintOutput, which gathers the bytes in its fixed area and hands them to the sink.
 */
#include "platform/posix/terminal_painter.h"

#include <algorithm>
#include <cstring>

#include "platform/posix/cp850.h"

namespace platform {

namespace {

// A shown cell whose state is not known (after a resize or a cut-off paint):
// the cell of the buffer differs from it whatever it holds, so it is painted.
constexpr uint8_t kStale = 0xFE;

// A run of changed cells takes the unchanged ones between them along as long
// as that is shorter than a cursor move past them.
constexpr int kLongestUnchangedGap = 4;

}  // namespace

void PaintOutput::Add(std::string_view bytes) {
  // Bytes that do not fit behind what is gathered flush it first; a piece larger than the whole
  // area is dropped.
  if (used_ + bytes.size() > sizeof area_) Flush();
  if (bytes.size() > sizeof area_) return;
  std::memcpy(area_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
}

// Digits come out least significant first and are reversed: 123 gives "321", then "123". The
// do-while writes "0" for zero.
void PaintOutput::AddNumber(int number) {
  char digits[12];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + number % 10), number /= 10;
  while (number > 0 && n < 12);
  char text[12];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  Add(std::string_view(text, static_cast<size_t>(n)));
}

void PaintOutput::Flush() {
  if (used_ > 0) sink_(context_, area_, used_);
  used_ = 0;
}

// Kept cells move to their new row-major place: going from 80x25 to 40x30 keeps columns 0..39 of
// rows 0..24. Width and height of at least 1 keep width_ - 1 and height_ - 1 valid for clamping
// the cursor.
void TerminalPainter::Resize(int width, int height) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  std::vector<Cell> cells(static_cast<size_t>(width) * static_cast<size_t>(height));
  std::vector<Cell> shown(cells.size());
  for (int row = 0; row < std::min(height, height_); ++row)
    for (int column = 0; column < std::min(width, width_); ++column) {
      const Cell& kept = cells_[Index(column, row)];
      size_t to =
          static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column);
      cells[to] = kept;
      // A stale attribute in shown makes the cell differ whatever it holds, so the next paint
      // rewrites it; cells the program never wrote stay unpainted.
      if (kept.attribute != kTerminalOwn) shown[to].attribute = kStale;
    }
  cells_.swap(cells);
  shown_.swap(shown);
  width_ = width;
  height_ = height;
  column_ = std::min(column_, width_ - 1);
  row_ = std::min(row_, height_ - 1);
  ForgetTerminalState();
  dirty_ = true;
}

void TerminalPainter::SetCursor(int column, int row) {
  if (column < 0 || column >= width_ || row < 0 || row >= height_) return;
  column_ = column;
  row_ = row;
  dirty_ = true;
}

void TerminalPainter::WriteCells(int column, int row, std::string_view bytes, uint8_t attribute) {
  if (row < 0 || row >= height_ || column < 0) return;
  for (size_t i = 0; i < bytes.size() && column + static_cast<int>(i) < width_; ++i)
    cells_[Index(column + static_cast<int>(i), row)] = {bytes[i], attribute};
  dirty_ = true;
}

void TerminalPainter::ScrollUp(int firstRow, int lastRow, Cell fill) {
  if (firstRow < 0 || lastRow >= height_ || firstRow > lastRow) return;
  ShiftUp(cells_, firstRow, lastRow, fill);
  // Only a scroll of the whole screen is owed to the terminal. shown_ moves with it, so only rows
  // that then differ are painted; a partial scroll is painted as plain differences.
  if (firstRow == 0 && lastRow == height_ - 1) {
    // The terminal's scroll brings a blank row in at the bottom.
    ShiftUp(shown_, firstRow, lastRow, {' ', fill.attribute});
    ++scrollsOwed_;
  }
  dirty_ = true;
}

void TerminalPainter::FillCharacter(int column, int row, int count, char fill) {
  if (column < 0 || row < 0 || row >= height_) return;
  size_t first = Index(column, row);
  size_t end = std::min(first + static_cast<size_t>(std::max(count, 0)), cells_.size());
  for (size_t i = first; i < end; ++i) cells_[i] = {fill, attribute_};
  // For an 80x25 buffer, FillCharacter(0, 0, 2000, ' ') covers cells 0..1999 and owes a single
  // clear.
  if (first == 0 && end == cells_.size() && fill == ' ') clearOwed_ = true;
  dirty_ = true;
}

void TerminalPainter::FillAttribute(int column, int row, int count, uint8_t attribute) {
  if (column < 0 || row < 0 || row >= height_) return;
  attribute_ = attribute;
  size_t first = Index(column, row);
  size_t end = std::min(first + static_cast<size_t>(std::max(count, 0)), cells_.size());
  for (size_t i = first; i < end; ++i) cells_[i].attribute = attribute;
  dirty_ = true;
}

void TerminalPainter::SetCursorVisible(bool visible) {
  cursorVisible_ = visible;
  dirty_ = true;
}

// Setting the believed terminal cursor to the same place spares the first paint a move when the
// buffer's cursor has not moved.
void TerminalPainter::StartAt(int column, int row) {
  column_ = std::clamp(column, 0, width_ - 1);
  row_ = std::clamp(row, 0, height_ - 1);
  terminalColumn_ = column_;
  terminalRow_ = row_;
}

void TerminalPainter::Paint(PaintOutput& out) {
  if (!dirty_) return;
  dirty_ = false;
  // The cursor is hidden while the runs are written and shown again at the end.
  bool hideWhilePainting = cursorVisible_ && shownVisible_;
  if (hideWhilePainting) out.Add("\x1b[?25l");
  // A clear blanks every shown cell in attribute_, and scrolls still owed no longer matter.
  if (clearOwed_) {
    SelectAttribute(out, attribute_);
    out.Add("\x1b[2J");
    std::fill(shown_.begin(), shown_.end(), Cell{' ', attribute_});
    clearOwed_ = false;
    scrollsOwed_ = 0;
  }
  for (; scrollsOwed_ > 0; --scrollsOwed_) {
    SelectAttribute(out, attribute_);
    // The move is written even when the painter believes the cursor is on the bottom row, because
    // the index scrolls only from there.
    MoveTerminalCursor(out, 0, height_ - 1, true);
    out.Add(
        "\x1b"
        "D");  // index: at the bottom the screen moves up one row
  }
  for (int row = 0; row < height_; ++row) PaintRow(out, row);
  MoveTerminalCursor(out, column_, row_);
  // Visibility is written when it changed, or to undo the hiding done for this paint.
  if (cursorVisible_ != shownVisible_ || hideWhilePainting)
    out.Add(cursorVisible_ ? "\x1b[?25h" : "\x1b[?25l");
  shownVisible_ = cursorVisible_;
}

void TerminalPainter::PlaceTerminalCursor(PaintOutput& out) {
  MoveTerminalCursor(out, column_, row_, true);
}

void TerminalPainter::ForgetTerminalState() {
  terminalColumn_ = -1;
  terminalRow_ = -1;
  terminalAttribute_ = -1;
}

void TerminalPainter::ForgetShownCells() {
  for (size_t i = 0; i < cells_.size(); ++i)
    if (cells_[i].attribute != kTerminalOwn) shown_[i].attribute = kStale;
  ForgetTerminalState();
  dirty_ = true;
}

void TerminalPainter::ShiftUp(std::vector<Cell>& grid, int firstRow, int lastRow, Cell fill) {
  auto row = [&](int r) { return grid.begin() + static_cast<ptrdiff_t>(Index(0, r)); };
  // For rows 2..4, rows 3 and 4 move to 2 and 3, and row 4 takes the fill.
  std::copy(row(firstRow + 1), row(lastRow + 1), row(firstRow));
  std::fill(row(lastRow), row(lastRow + 1), fill);
}

void TerminalPainter::PaintRow(PaintOutput& out, int row) {
  int column = 0;
  while (column < width_) {
    const Cell& cell = cells_[Index(column, row)];
    if (cell == shown_[Index(column, row)] || cell.attribute == kTerminalOwn) {
      ++column;
      continue;
    }
    MoveTerminalCursor(out, column, row);
    int end = column;
    int lastChanged = column;
    // With changes at columns 10 and 14, the run is 10..14. With changes at 10 and 16, the loop
    // stops at end 15 (15 - 10 > 4), so 10 is written alone and 16 starts a new run after a cursor
    // move.
    while (end < width_ && end - lastChanged <= kLongestUnchangedGap) {
      const Cell& next = cells_[Index(end, row)];
      // A cell the program never wrote ends the run, since it must never be overwritten.
      if (next.attribute == kTerminalOwn) break;
      if (!(next == shown_[Index(end, row)])) lastChanged = end;
      ++end;
    }
    for (int c = column; c <= lastChanged; ++c) {
      const Cell& painted = cells_[Index(c, row)];
      SelectAttribute(out, painted.attribute);
      out.Add(Cp850Glyph(static_cast<unsigned char>(painted.byte)));
      shown_[Index(c, row)] = painted;
    }
    // After the run the terminal's cursor stands just past its last cell.
    terminalColumn_ = lastChanged + 1;
    // After the last column the terminal's own wrap state decides.
    if (terminalColumn_ >= width_) terminalColumn_ = -1;
    column = lastChanged + 1;
  }
}

void TerminalPainter::MoveTerminalCursor(PaintOutput& out, int column, int row, bool always) {
  if (!always && column == terminalColumn_ && row == terminalRow_) return;
  out.Add("\x1b[");
  // Terminal positions count from 1: column 0, row 0 becomes ESC[1;1H.
  out.AddNumber(row + 1);
  out.Add(";");
  out.AddNumber(column + 1);
  out.Add("H");
  terminalColumn_ = column;
  terminalRow_ = row;
}

// Windows colour bits: 1 blue, 2 green, 4 red, 8 bright.
void TerminalPainter::SelectAttribute(PaintOutput& out, uint8_t attribute) {
  // terminalAttribute_ is -1 when unknown, which no byte equals, so the colours are then always
  // written.
  if (attribute == terminalAttribute_) return;
  // Maps Windows bit order (blue 1, red 4) to ANSI order (red 1, blue 4). Attribute 0x1E gives
  // foreground 14, which is 90 + 3 = 93, and background 1, which is 40 + 4 = 44: ESC[0;93;44m.
  static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  int foreground = attribute & 15, background = attribute >> 4;
  out.Add("\x1b[0;");
  out.AddNumber((foreground & 8 ? 90 : 30) + kAnsi[foreground & 7]);
  out.Add(";");
  out.AddNumber((background & 8 ? 100 : 40) + kAnsi[background & 7]);
  out.Add("m");
  terminalAttribute_ = attribute;
}

}  // namespace platform
