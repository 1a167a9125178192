// The terminal itself, apart from what it shows: its input modes, taken while
// the program runs and given back at the end; the question for the cursor,
// whose answer says where output begins; its window size; and the signals of
// the process that concern the terminal.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstdint>
#include <string_view>

namespace platform {

// Reads the answer ESC [ row ; column R to the question for the cursor
// (counted from 1). No library call: it also runs in a signal handler.
bool ParsePositionAnswer(std::string_view answer, int& row, int& column);

class TerminalSession {
 public:
  explicit TerminalSession(int fd);
  ~TerminalSession();
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // Whether the program is in the terminal's foreground: one in the background
  // of a job-control shell may neither change the modes nor ask anything (the
  // system would stop it until it is brought to the foreground).
  bool Foreground() const { return foreground_; }

  // No line input and no echo; Ctrl+C and Ctrl+Z arrive as ordinary keys, while
  // Ctrl+\ still ends the program. The modes found first are kept for the end.
  bool TakeInputModes();

  // Asks the terminal where its cursor stands and waits at most waitMs for the
  // answer; true with the cursor's place (counted from 0) when it came.
  bool AskCursorPosition(int waitMs, int& column, int& row);

  // The window's size in columns and rows; false when the terminal tells none.
  bool WindowSize(int& width, int& height) const;

  // Takes a late answer to the question off the input (so that the shell never
  // reads it and it never shows as text), then gives the modes back. Makes no
  // allocation: also run from a signal handler.
  void GiveBack();

 private:
  bool ReadPositionAnswer(int waitMs, int& column, int& row);
  void CloseAnswerInput();

  int fd_;
  bool foreground_ = true;
  bool modesTaken_ = false;
  struct termios savedModes_ {};
  int answerFd_ = -1;  // the terminal opened for reading the answer
  bool answerOwed_ = false;
  int64_t questionMs_ = 0;
};

// Keeps the signals that end the program with a last paint (SIGQUIT, SIGTERM,
// SIGHUP) waiting while it lives, so that their handler never paints from a
// screen buffer that is half way through a change of size.
class EndingSignalsHeld {
 public:
  EndingSignalsHeld();
  ~EndingSignalsHeld();
  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// The process's own terminal: a change of the window's size is noted, and
// WindowResized tells (once) whether one came since it last asked.
void WatchWindowSize();
bool WindowResized();
// Runs atExit when the process exits, and onSignal when an ending signal comes
// (which then ends the process as it would have without a handler). onSignal
// must make no allocation and may find the terminal half way through a paint.
void GiveBackAtEnd(void (*atExit)(), void (*onSignal)());

// Ctrl+C and a SIGINT from another process have no effect, as on a console.
void IgnoreInterrupt();
// A program in the background still writes to the terminal, even where the
// terminal stops background writers.
void WriteFromBackground();

int64_t MonotonicMs();

}  // namespace platform
