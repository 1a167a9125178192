/*
 * Tests the console writer on a MemoryConsole that records cells, attributes, cursor, scrolls and
 * the longest single write. The cases cover opening, wrapping at the right edge, the scroll held
 * back when text ends in the bottom-right cell, line ends, pieces of at most 255 cells, number
 * output, column moves and clearing. The last group puts a FramedConsole with a test clock between
 * the console and the screen, and checks that redraws within one frame reach the screen once and
 * that the held text lands before whatever comes next.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/framed_console.h"
#include "support/memory_console.h"

namespace console {

namespace {

class ConsoleTest : public testing::Test {
 protected:
  // Each test gets a fresh 10 by 4 screen with the console opened on it.
  ConsoleTest() : screen(10, 4) { OpenConsoleOn(screen); }

  void ExpectCursor(int column, int row) {
    EXPECT_EQ(screen.cursorColumn, column);
    EXPECT_EQ(screen.cursorRow, row);
  }

  MemoryConsole screen;
};

TEST_F(ConsoleTest, OpeningSetsModesAndKeepsTheCursorShape) {
  EXPECT_EQ(screen.selected, platform::StandardHandle::Output);
  EXPECT_EQ(screen.outputMode, 3u);
  EXPECT_EQ(screen.inputMode, 0u);
  SetCursorVisible(false);
  EXPECT_EQ(screen.cursorSize, 25);
  EXPECT_FALSE(screen.cursorVisible);
}

TEST(ConsoleOpenTest, RedirectedOutputFallsBackToStandardError) {
  MemoryConsole screen(10, 4);
  screen.outputIsConsole = false;
  OpenConsoleOn(screen);
  EXPECT_EQ(screen.selected, platform::StandardHandle::Error);
}

TEST(ConsoleOpenTest, CursorOfSizeZeroBecomesTenAndVisible) {
  MemoryConsole screen(10, 4);
  // A cursor size of 0 counts as no usable shape, so opening sets 10 and shows the cursor.
  screen.cursorSize = 0;
  screen.cursorVisible = false;
  OpenConsoleOn(screen);
  EXPECT_EQ(screen.cursorSize, 10);
  EXPECT_TRUE(screen.cursorVisible);
}

TEST_F(ConsoleTest, TextFillsCellsInLightGreyOnBlack) {
  WriteText("ab\r\n\tc");
  // CR, LF and TAB are placed as cells like any other byte, not acted on.
  EXPECT_EQ(screen.Row(0), "ab\r\n\tc");
  for (int column = 0; column < 6; ++column) EXPECT_EQ(screen.At(column, 0).attribute, 7);
  // The cell after the text keeps the screen's starting attribute 0x1F, so only written cells get
  // 7.
  EXPECT_EQ(screen.At(6, 0).attribute, 0x1F);
  ExpectCursor(6, 0);
}

TEST_F(ConsoleTest, LongTextWrapsOntoFollowingRows) {
  WriteText("0123456789abcdefghijKLM");
  // 23 bytes on 10 columns fill two rows and put 3 on row 2, leaving the cursor at column 3.
  EXPECT_EQ(screen.Screen(), "0123456789\nabcdefghij\nKLM");
  ExpectCursor(3, 2);
}

TEST_F(ConsoleTest, TextEndingAtTheRightEdgeAboveTheBottomMovesToTheNextRow) {
  WriteText("0123456789");
  // Ending at the right edge above the bottom moves the cursor down at once, so the EndLine after
  // it leaves row 1 empty.
  ExpectCursor(0, 1);
  EXPECT_FALSE(ScrollPending());
  EndLine();
  WriteText("x");
  EXPECT_EQ(screen.Screen(), "0123456789\n\nx");
}

TEST_F(ConsoleTest, TextEndingAtTheBottomRightLeavesAScrollPending) {
  screen.Put(0, 0, "top");
  screen.SetCursorPosition(0, 3);
  WriteText("0123456789");
  ExpectCursor(0, 3);
  EXPECT_TRUE(ScrollPending());
  // CursorColumn counts from 1, so it reports 1 while the screen cursor stands at column 0.
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(screen.scrolls, 0);

  // The held scroll happens only when more text comes: "top" scrolls off and "next" starts on the
  // freed bottom row.
  WriteText("next");
  EXPECT_EQ(screen.scrolls, 1);
  EXPECT_EQ(screen.Screen(), "\n\n0123456789\nnext");
  EXPECT_FALSE(ScrollPending());
}

TEST_F(ConsoleTest, LineEndAfterAPendingScrollLeavesOneEmptyRow) {
  screen.SetCursorPosition(0, 3);
  WriteText("0123456789");
  EndLine();
  // EndLine does the pending scroll and then its own, which leaves one empty row between the text
  // and "next".
  EXPECT_EQ(screen.scrolls, 2);
  ExpectCursor(0, 3);
  WriteText("next");
  EXPECT_EQ(screen.Screen(), "\n0123456789\n\nnext");
  // The row brought in by the scroll is filled with attribute 7.
  for (int column = 0; column < 10; ++column) EXPECT_EQ(screen.At(column, 3 - 1).attribute, 7);
}

TEST_F(ConsoleTest, LineEndOnTheBottomRowScrollsOnce) {
  screen.Put(0, 0, "top");
  screen.Put(0, 3, "bottom");
  screen.SetCursorPosition(4, 3);
  EndLine();
  EXPECT_EQ(screen.scrolls, 1);
  // Everything shifts up one row: "bottom" moves to row 2 and "top" leaves the screen.
  EXPECT_EQ(screen.Screen(), "\n\nbottom");
  ExpectCursor(0, 3);
}

TEST_F(ConsoleTest, LineEndLeavesTheRestOfTheRowAlone) {
  screen.Put(0, 0, "abcdef");
  EndLine();
  EXPECT_EQ(screen.Row(0), "abcdef");
  ExpectCursor(0, 1);
}

TEST_F(ConsoleTest, EmptyTextChangesNothingNotEvenAPendingScroll) {
  screen.SetCursorPosition(0, 3);
  WriteText("0123456789");
  WriteText("");
  EXPECT_TRUE(ScrollPending());
  ExpectCursor(0, 3);
  EXPECT_EQ(screen.scrolls, 0);
}

TEST(ConsolePiecesTest, OneCallPlacesAtMost255Cells) {
  MemoryConsole screen(600, 3);
  OpenConsoleOn(screen);
  // On a 600-column screen the row is written in pieces of at most 255 cells, then the cursor
  // wraps to row 1.
  WriteText(std::string(600, 'x'));
  EXPECT_EQ(screen.longestWrite, 255);
  EXPECT_EQ(screen.Row(0), std::string(600, 'x'));
  EXPECT_EQ(screen.cursorRow, 1);
  EXPECT_EQ(screen.cursorColumn, 0);
}

TEST_F(ConsoleTest, PiecesNeverCrossTheEndOfARow) {
  screen.SetCursorPosition(7, 0);
  // From column 7, six bytes split at the row's end: 3 cells on row 0 and 3 on row 1.
  WriteText("abcdef");
  EXPECT_EQ(screen.longestWrite, 3);
  EXPECT_EQ(screen.Screen(), "       abc\ndef");
}

struct NumberCase {
  int32_t number;
  std::string cells;
};

// Names each instance by its number alone.
void PrintTo(const NumberCase& c, std::ostream* out) {
  *out << testing::PrintToString(c.number);
}

class WriteNumberTest : public testing::TestWithParam<NumberCase> {};

TEST_P(WriteNumberTest, WritesSignDigitsAndABlank) {
  MemoryConsole screen(40, 2);
  OpenConsoleOn(screen);
  screen.SetCursorPosition(1, 0);
  WriteNumber(GetParam().number);
  std::string row;
  for (int column = 1; column < 1 + static_cast<int>(GetParam().cells.size()); ++column)
    row += screen.At(column, 0).byte;
  EXPECT_EQ(row, GetParam().cells);
  EXPECT_EQ(screen.At(1, 0).attribute, 7);
  EXPECT_EQ(screen.cursorColumn, 1 + static_cast<int>(GetParam().cells.size()));
}

// Each number gets a blank in place of a plus sign and a blank after it, so 80 takes 4 cells.
INSTANTIATE_TEST_SUITE_P(Numbers, WriteNumberTest,
                         testing::Values(NumberCase{0, " 0 "}, NumberCase{-5, "-5 "},
                                         NumberCase{80, " 80 "}, NumberCase{65535, " 65535 "},
                                         NumberCase{-32768, "-32768 "},
                                         NumberCase{INT32_MIN, "-2147483648 "},
                                         NumberCase{INT32_MAX, " 2147483647 "}));

TEST_F(ConsoleTest, MoveToColumnKeepsTheRowAndIgnoresColumnsOutsideTheBuffer) {
  screen.SetCursorPosition(4, 2);
  // Column 0, negatives and anything past the 10 columns leave the cursor where it is; because
  // MoveToColumn counts from 1, 10 is index 9.
  for (int column : {0, -1, 11, 1000}) {
    MoveToColumn(column);
    ExpectCursor(4, 2);
  }
  MoveToColumn(10);
  ExpectCursor(9, 2);
  MoveToColumn(1);
  ExpectCursor(0, 2);
  EXPECT_EQ(CursorColumn(), 1);
}

TEST_F(ConsoleTest, MoveToColumnClearsAPendingScroll) {
  screen.SetCursorPosition(0, 3);
  WriteText("0123456789");
  // The column is ignored for the cursor, yet the pending scroll is dropped, so "x" overwrites
  // column 0 of the bottom row without a scroll.
  MoveToColumn(0);
  EXPECT_FALSE(ScrollPending());
  WriteText("x");
  EXPECT_EQ(screen.scrolls, 0);
  EXPECT_EQ(screen.Row(3), "x123456789");
}

TEST_F(ConsoleTest, ClearScreenBlanksEveryCellAndHomesTheCursor) {
  screen.Put(0, 0, "abc");
  screen.Put(5, 3, "xyz");
  screen.SetCursorPosition(6, 2);
  ClearScreen();
  // Every row reads back empty and every cell, as the loop checks, has attribute 7.
  EXPECT_EQ(screen.Screen(), "");
  for (const MemoryConsole::Cell& cell : screen.cells) EXPECT_EQ(cell.attribute, 7);
  ExpectCursor(0, 0);
  EXPECT_TRUE(screen.cursorVisible);
}

TEST_F(ConsoleTest, ClearScreenKeepsAHiddenCursorHidden) {
  SetCursorVisible(false);
  ClearScreen();
  EXPECT_FALSE(screen.cursorVisible);
}

// A byte counter redrawn on its row, as the download does after every chunk,
// through the console that holds such redraws for a frame (the Windows
// console's) on an in-memory screen, with a clock that the test moves.
int64_t clockMs = 0;
// The framed console reads time only through this function; clockMs is never reset, so each test
// moves it on from where earlier tests left it.
int64_t TestClock() {
  return clockMs;
}
constexpr int kFrameMs = 16;

class FramedCounterTest : public testing::Test {
 protected:
  // The framed console wraps the 30 by 4 memory screen with a 16 ms frame, and OpenConsoleOn in
  // StartLine sends all console calls through it.
  FramedCounterTest() : screen(30, 4), framed(screen, kFrameMs, TestClock) {}

  void StartLine(int row) {
    screen.SetCursorPosition(0, row);
    OpenConsoleOn(framed);
    WriteText("a.dat: ");
    // The column just after the label, as CursorColumn counts it, to which each Count moves back
    // before writing.
    column = CursorColumn();
  }
  void Count(int bytes) {
    MoveToColumn(column);
    WriteText(std::to_string(bytes) + "/9000");
  }

  MemoryConsole screen;
  platform::FramedConsole framed;
  int column = 0;
};

TEST_F(FramedCounterTest, ABurstWithinOneFrameReachesTheScreenOnceAndTheLineEndsOnItsLastCount) {
  // A full second forward makes the previous frame quiet, so the label is drawn without waiting.
  clockMs += 1000;
  StartLine(0);
  EXPECT_EQ(screen.Row(0), "a.dat:") << "the first text after a quiet frame shows at once";
  int writes = screen.writes;
  for (int bytes = 1000; bytes <= 8000; bytes += 1000) Count(bytes);
  // The counts in the same frame are held, so the screen gets no write and still shows only the
  // label.
  EXPECT_EQ(screen.writes, writes);
  EXPECT_EQ(screen.Row(0), "a.dat:");

  clockMs += kFrameMs;
  // Once the clock has moved a frame on, the next count is written at once.
  Count(8500);
  EXPECT_EQ(screen.writes, writes + 1);
  EXPECT_EQ(screen.Row(0), "a.dat: 8500/9000");

  Count(9000);
  // 9000 falls in the new frame and is held again; EndLine writes it out before moving to the next
  // row.
  EXPECT_EQ(screen.Row(0), "a.dat: 8500/9000");
  EndLine();
  EXPECT_EQ(screen.Row(0), "a.dat: 9000/9000");
  EXPECT_EQ(screen.cursorColumn, 0);
  EXPECT_EQ(screen.cursorRow, 1);
}

// Whatever comes after a burst, the held count reaches the screen first and
// on its own row (the next line's own text may then wait for its frame).
struct AfterBurstCase {
  const char* what;
  int row;
  // Runs after the burst and gets the framed console for the cases that act on it directly.
  void (*next)(platform::FramedConsole& framed);
  const char* screen;
};

class AfterBurstTest : public FramedCounterTest,
                       public testing::WithParamInterface<AfterBurstCase> {};

TEST_P(AfterBurstTest, TheLastCountIsShownInItsPlace) {
  StartLine(GetParam().row);
  for (int bytes = 1000; bytes <= 9000; bytes += 1000) Count(bytes);
  GetParam().next(framed);
  EXPECT_EQ(screen.Screen(), GetParam().screen);
}

INSTANTIATE_TEST_SUITE_P(Framed, AfterBurstTest,
                         testing::Values(AfterBurstCase{"a wait", 0,
                                                        [](platform::FramedConsole& framed) {
                                                          // Flush writes the held count without waiting for
                                                          // the clock.
                                                          framed.Flush();
                                                        },
                                                        "a.dat: 9000/9000"},
                                         AfterBurstCase{"the next line", 0,
                                                        [](platform::FramedConsole&) {
                                                          EndLine();
                                                          // The clock does not move, so the label of the next
                                                          // line is still held and absent from the expected
                                                          // screen.
                                                          WriteText("b.dat: ");
                                                        },
                                                        "a.dat: 9000/9000"},
                                         AfterBurstCase{"a line end that scrolls", 3,
                                                        [](platform::FramedConsole&) { EndLine(); },
                                                        "\n\na.dat: 9000/9000"},
                                         AfterBurstCase{"a text on the row before", 1,
                                                        [](platform::FramedConsole& framed) {
                                                          // Writing on another row and moving the cursor there
                                                          // must not put the held count on row 0.
                                                          framed.WriteCells(0, 0, "top", 7);
                                                          framed.SetCursorPosition(3, 0);
                                                        },
                                                        "top\na.dat: 9000/9000"}),

                         [](const auto& param) {
                           // Blanks and quotes are dropped so that the description can serve as
                           // the test name.
                           std::string name;
                           for (char c : std::string_view(param.param.what))
                             if (c != ' ' && c != '\'') name += c;
                           return name;
                         });

}  // namespace

}  // namespace console
