// The terminal console's two halves apart from any terminal: the exact bytes
// that the painter writes for each change of the screen buffer, and the
// session's reading of the cursor answer and its holding of the ending signals.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "platform/posix/terminal_painter.h"
#include "platform/posix/terminal_session.h"

namespace {

using platform::TerminalPainter;

void Collect(void* context, const char* bytes, size_t count) {
  static_cast<std::string*>(context)->append(bytes, count);
}

std::string PaintOf(TerminalPainter& painter) {
  std::string bytes;
  {
    platform::PaintOutput out(Collect, &bytes);
    painter.Paint(out);
  }
  return bytes;
}

const std::string kHide = "\x1b[?25l";
const std::string kShow = "\x1b[?25h";
const std::string kGrey = "\x1b[0;37;40m";  // attribute 7

struct PaintCase {
  const char* name;
  std::function<void(TerminalPainter&)> before;  // painted, then the change
  std::function<void(TerminalPainter&)> change;
  std::string expected;
};

class PainterTest : public testing::TestWithParam<PaintCase> {};

// A painter of 6 x 3 cells on a terminal whose cursor stands at the top left;
// what was there before is painted first, then the change alone is checked.
TEST_P(PainterTest, WritesExactlyTheBytesThatShowTheChange) {
  const PaintCase& paintCase = GetParam();
  TerminalPainter painter(6, 3);
  painter.StartAt(0, 0);
  if (paintCase.before) paintCase.before(painter);
  PaintOf(painter);
  paintCase.change(painter);
  EXPECT_EQ(PaintOf(painter), paintCase.expected);
  EXPECT_EQ(PaintOf(painter), "") << "a second paint without a change";
}

void Write(TerminalPainter& painter, int column, int row, const std::string& text,
           uint8_t attribute = 7) {
  painter.WriteCells(column, row, text, attribute);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, PainterTest,
    testing::Values(
        PaintCase{"CellsInTheirColours", nullptr,
                  [](TerminalPainter& p) {
                    Write(p, 0, 0, "ab");
                    Write(p, 0, 1, "c", 0x1E);  // bright yellow on blue
                    p.SetCursor(1, 1);
                  },
                  kHide + kGrey + "ab\x1b[2;1H\x1b[0;93;44mc" + kShow},
        PaintCase{"NothingChanged", [](TerminalPainter& p) { Write(p, 0, 0, "ab"); },
                  [](TerminalPainter&) {}, ""},
        // Three unchanged cells between two changes cost less than a move.
        PaintCase{"NearChangesShareOneRun", [](TerminalPainter& p) { Write(p, 0, 0, "abcdef"); },
                  [](TerminalPainter& p) {
                    Write(p, 0, 0, "x");
                    Write(p, 4, 0, "y");
                  },
                  kHide + "xbcdy\x1b[1;1H" + kShow},
        PaintCase{"DistantChangesAreTwoRuns", [](TerminalPainter& p) { Write(p, 0, 0, "abcdef"); },
                  [](TerminalPainter& p) {
                    Write(p, 0, 0, "x");
                    Write(p, 5, 0, "y");
                  },
                  kHide + "x\x1b[1;6Hy\x1b[1;1H" + kShow},
        // A cell the program never wrote keeps what the terminal had there.
        PaintCase{"UnwrittenCellsAreLeftAlone", nullptr,
                  [](TerminalPainter& p) {
                    Write(p, 0, 0, "a");
                    Write(p, 2, 0, "b");
                  },
                  kHide + kGrey + "a\x1b[1;3Hb\x1b[1;1H" + kShow},
        PaintCase{"ControlBytesShowTheirGlyphs", nullptr,
                  [](TerminalPainter& p) { Write(p, 0, 0, "\r\n\x1b"); },
                  kHide + kGrey + "\xe2\x99\xaa\xe2\x97\x99\xe2\x86\x90\x1b[1;1H" + kShow},
        // The rows already shown move with the terminal's own scroll.
        PaintCase{"AWholeScreenScrollIsTheTerminalsScroll",
                  [](TerminalPainter& p) {
                    Write(p, 0, 0, "a");
                    Write(p, 0, 2, "c");
                  },
                  [](TerminalPainter& p) {
                    p.ScrollUp(0, 2, {' ', 7});
                    p.SetCursor(0, 2);
                  },
                  kHide +
                      "\x1b[3;1H\x1b"
                      "D" +
                      kShow},
        // The blank row comes in over cells the terminal owned: painted too.
        PaintCase{"APartialScrollIsPaintedAsCells",
                  [](TerminalPainter& p) {
                    Write(p, 0, 0, "a");
                    Write(p, 0, 1, "b");
                  },
                  [](TerminalPainter& p) {
                    p.ScrollUp(0, 1, {' ', 7});
                  },
                  kHide + "b\x1b[2;1H      \x1b[1;1H" + kShow},
        PaintCase{"AClearOfTheWholeBufferIsOneClear",
                  [](TerminalPainter& p) { Write(p, 0, 0, "ab"); },
                  [](TerminalPainter& p) {
                    p.FillCharacter(0, 0, 18, ' ');
                    p.FillAttribute(0, 0, 18, 7);
                    p.SetCursor(0, 0);
                  },
                  kHide + "\x1b[2J" + kShow},
        // After a resize nothing the terminal shows is known.
        PaintCase{"AResizePaintsEveryWrittenCellAgain",
                  [](TerminalPainter& p) {
                    Write(p, 0, 0, "abcdef");
                    Write(p, 0, 2, "z");
                    p.SetCursor(5, 2);
                  },
                  [](TerminalPainter& p) { p.Resize(4, 2); },
                  kHide + "\x1b[1;1H" + kGrey + "abcd\x1b[2;4H" + kShow},
        PaintCase{"AfterACutOffPaintEveryWrittenCellAgain",
                  [](TerminalPainter& p) { Write(p, 0, 0, "ab"); },
                  [](TerminalPainter& p) { p.ForgetShownCells(); },
                  kHide + "\x1b[1;1H" + kGrey + "ab\x1b[1;1H" + kShow},
        PaintCase{"HidingTheCursor", nullptr, [](TerminalPainter& p) { p.SetCursorVisible(false); },
                  kHide},
        PaintCase{"AHiddenCursorIsNotHiddenAgain",
                  [](TerminalPainter& p) { p.SetCursorVisible(false); },
                  [](TerminalPainter& p) { Write(p, 0, 0, "a"); }, kGrey + "a\x1b[1;1H"},
        // Outside the buffer nothing changes and nothing is painted.
        PaintCase{"PlacesOutsideTheBuffer", nullptr,
                  [](TerminalPainter& p) {
                    Write(p, 0, 3, "a");
                    Write(p, -1, 0, "a");
                    Write(p, 6, 0, "a");
                    p.SetCursor(6, 0);
                    p.FillCharacter(0, 3, 5, 'x');
                  },
                  kHide + kShow}),
    [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// A paint larger than the output's area arrives whole and in order.
TEST(PaintOutputTest, APaintLargerThanTheAreaArrivesWhole) {
  TerminalPainter painter(300, 20);
  painter.StartAt(0, 0);
  for (int row = 0; row < 20; ++row) painter.WriteCells(0, row, std::string(300, '\xdb'), 7);
  std::string bytes = PaintOf(painter);
  std::string block = "\xe2\x96\x88";  // the full block of byte 0xDB
  size_t blocks = 0;
  for (size_t at = bytes.find(block); at != std::string::npos; at = bytes.find(block, at + 3))
    ++blocks;
  EXPECT_EQ(blocks, 300u * 20u);
  EXPECT_EQ(bytes.substr(bytes.size() - kShow.size()), kShow);
}

struct AnswerCase {
  const char* answer;
  bool understood;
  int row;
  int column;
};

TEST(PositionAnswerTest, OnlyAWholeAnswerIsTaken) {
  const AnswerCase cases[] = {
      {"\x1b[12;40R", true, 12, 40}, {"\x1b[1;1R", true, 1, 1},    {"\x1b[;5R", false, 0, 0},
      {"\x1b[5R", false, 0, 0},      {"\x1b[1;2;3R", false, 0, 0}, {"[1;2R", false, 0, 0},
      {"\x1b[1;2X", false, 0, 0},    {"\x1b[1;R", false, 0, 0},    {"\x1b[a;2R", false, 0, 0},
  };
  for (const AnswerCase& answerCase : cases) {
    int row = -1, column = -1;
    bool understood = platform::ParsePositionAnswer(answerCase.answer, row, column);
    EXPECT_EQ(understood, answerCase.understood) << answerCase.answer + 1;
    if (understood && answerCase.understood) {
      EXPECT_EQ(row, answerCase.row);
      EXPECT_EQ(column, answerCase.column);
    }
  }
}

std::atomic<int> handledSignal{0};

void RecordSignal(int signalNumber) {
  handledSignal = signalNumber;
}

// While the grids change size, an ending signal waits; it is handled once they
// are whole again.
TEST(EndingSignalsTest, AnEndingSignalWaitsWhileHeld) {
  for (int signalNumber : {SIGQUIT, SIGTERM, SIGHUP}) {
    struct sigaction record {
    }, previous{};
    record.sa_handler = RecordSignal;
    sigemptyset(&record.sa_mask);
    ASSERT_EQ(sigaction(signalNumber, &record, &previous), 0);
    handledSignal = 0;
    {
      platform::EndingSignalsHeld held;
      raise(signalNumber);
      EXPECT_EQ(handledSignal, 0) << signalNumber;
      sigset_t pending;
      sigpending(&pending);
      EXPECT_EQ(sigismember(&pending, signalNumber), 1) << signalNumber;
    }
    EXPECT_EQ(handledSignal, signalNumber);
    sigaction(signalNumber, &previous, nullptr);
  }
}

}  // namespace
