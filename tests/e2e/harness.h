// Runs the built programs on a real pseudo-terminal and reads the screen back
// the way a person sees it: the Linux program in a tmux window, the Windows
// program under Wine with its console cells read by the screen reader.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/test_files.h"

enum class Backend { Linux, Windows };

struct RunOptions {
  std::string workDir;  // the program's current directory; empty: a fresh temporary folder
  std::vector<std::pair<std::string, std::string>> environment;  // variables set for the program
  bool redirectStdout = false;  // standard output into a file, returned in redirectedOutput
  // The program built with the tests' publisher key (farnolix-keyed) instead of
  // the one without a key.
  bool keyed = false;
  // Linux only: keys typed while the program runs (tmux key names such as C-c),
  // each after waiting so many milliseconds.
  std::vector<std::pair<int, std::string>> keys;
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
std::string TempDir();
