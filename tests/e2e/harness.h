// Runs the built programs on a real pseudo-terminal and reads the screen back
// the way a person sees it: the Linux program in a tmux window, the Windows
// program under Wine with its console cells read by the screen reader.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/test_files.h"

enum class Backend { Linux, Windows };

// Keys typed at the program while it runs: once the condition
// holds, such as "the server has seen the request", the keys (tmux key names
// such as C-c) are typed, and typed is called when they have reached the
// terminal. Keys whose condition does not hold before the program ends are
// not typed.
struct KeyPress {
  std::function<bool()> when;
  std::string keys;
  std::function<void()> typed = {};
};

struct RunOptions {
  std::string workDir;  // the program's current directory; empty: a fresh temporary folder
  std::vector<std::pair<std::string, std::string>> environment;  // variables set for the program
  bool redirectStdout = false;  // standard output into a file, returned in redirectedOutput
  std::vector<KeyPress> keys;   // typed in order
  // The program built with the tests' publisher key (farnolix-keyed) instead of
  // the one without a key.
  bool keyed = false;
  // The program built with a publisher key that does not parse (farnolix-badkey).
  bool badKey = false;
  // Windows: the console's output code page while the program runs (0: Wine's own).
  int consoleCodePage = 0;
};

struct ScreenResult {
  std::vector<std::string> rows;  // UTF-8, trailing blanks trimmed
  int cursorColumn = 0;           // from 0
  int cursorRow = 0;
  bool cursorVisible = true;
  int exitStatus = -1;
  std::string redirectedOutput;
  std::string terminalModes;  // Linux only: what stty -a shows after the program ended
  std::string Text() const;   // rows joined by '\n', trailing empty rows dropped
};

std::vector<Backend> Backends();
std::string BackendName(Backend backend);
ScreenResult RunOnTerminal(Backend backend, const std::vector<std::string>& arguments,
                           const RunOptions& options = {});
std::string ProgramPath(Backend backend, const std::string& unixPath);
// The build folder of the Windows programs and their screen reader
// (FARNOLIX_WINDOWS_BUILD, else build/windows).
std::string WindowsBuild();
std::string TempDir();

// Gives the file the last-access and last-write time, in seconds since 1970.
void SetModifiedTime(const std::string& path, time_t seconds);
// The product's post-update command in the folder, one that writes marker.txt
// into its current directory when it runs.
void WriteMarkingPostUpdateCommand(Backend backend, const std::string& folder);

// The product's post-update command in the folder, one that takes a picture
// of the screen as it stands while the command runs: after the run's fetches,
// before it clears the screen. ScreenPicture gives the picture's rows, as
// ScreenResult has them (empty when no picture was taken).
void WriteScreenPicturePostUpdateCommand(Backend backend, const std::string& folder,
                                         const std::string& pictureFile);
std::vector<std::string> ScreenPicture(Backend backend, const std::string& pictureFile);

// The text in single quotes for the shell.
std::string Quote(const std::string& text);
// Runs a shell command; true when it exits with status 0.
bool RunShell(const std::string& command);

// The current user's proxy for the runs of one test, naming HOST:PORT. Linux:
// the http_proxy variable of each run. Windows: the registry of a Wine prefix
// of the object's own (the project prefix's registry copied, its drive C
// shared), selected through WINEPREFIX while the object lives.
class RunProxy {
 public:
  RunProxy(Backend backend, const std::string& hostAndPort);
  ~RunProxy();
  RunProxy(const RunProxy&) = delete;
  RunProxy& operator=(const RunProxy&) = delete;

  // False when the Windows prefix could not be made.
  bool Ready() const { return ready_; }
  // Adds what a run needs to see the proxy.
  void AddTo(RunOptions& options) const;

 private:
  Backend backend_;
  std::string hostAndPort_;
  bool ready_ = true;
  std::string prefix_;
  std::string savedPrefix_;
  bool hadPrefix_ = false;
};
