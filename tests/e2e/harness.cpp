#include "e2e/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/posix/cp850.h"

std::string WindowsBuild() {
  const char* build = std::getenv("FARNOLIX_WINDOWS_BUILD");
  return build != nullptr ? build : std::string(FARNOLIX_SOURCE_DIR) + "/build/windows";
}

namespace {

constexpr int kColumns = 80;
constexpr int kRows = 25;
constexpr auto kLongestRun = std::chrono::seconds(90);

// Looks at the condition every 20 ms until it holds or the longest run has passed.
bool WaitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kLongestRun;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool WaitForFile(const std::string& path) {
  return WaitUntil([&path] { return FileExists(path); });
}

// Types each key press once its condition holds, while the program runs.
void TypeKeys(const std::string& tmux, const std::vector<KeyPress>& keys,
              const std::string& statusFile) {
  for (const KeyPress& press : keys) {
    bool ended = false;
    WaitUntil([&] { return (ended = FileExists(statusFile)) || press.when(); });
    if (ended) return;
    RunShell(tmux + " send-keys -t 0 " + Quote(press.keys));
    // tmux writes typed keys to the terminal on its next round; once it has
    // answered a later command, they are there.
    RunShell(tmux + " display -p -t 0 '' >/dev/null");
    if (press.typed) press.typed();
  }
}

// The pane's rows and cursor, as the terminal shows them once tmux has taken
// in all of the program's output: two reads in a row that agree.
std::string SettledScreen(const std::string& tmux, const std::string& file) {
  std::string command = tmux + " capture-pane -p -t 0 \\; display -p -t 0 " +
                        Quote("#{cursor_x} #{cursor_y} #{cursor_flag}") + " >" + Quote(file);
  std::string previous;
  for (int read = 0; read < 100; ++read) {
    if (!RunShell(command)) return "";
    std::string screen = ReadWholeFile(file);
    if (read > 0 && screen == previous) break;
    previous = screen;
  }
  return previous;
}

std::vector<std::string> SplitRows(const std::string& text) {
  std::vector<std::string> rows;
  std::istringstream lines(text);
  for (std::string row; std::getline(lines, row);) {
    rows.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
  }
  return rows;
}

// tmux with a server of the run's own.
std::string TmuxCommand(const std::string& scratch) {
  return "tmux -L " +
         Quote("farnolix-e2e-" + std::to_string(getpid()) + "-" +
               scratch.substr(scratch.rfind('/') + 1)) +
         " -f /dev/null";
}

// The Linux program in a detached tmux window of its own server.
ScreenResult RunLinux(const std::vector<std::string>& arguments, const RunOptions& options,
                      const std::string& scratch) {
  // Proxy settings of the machine running the tests must not reach the program.
  std::string script = "cd " + Quote(options.workDir) + "\nunset http_proxy HTTP_PROXY\n";
  // The shell outlives a Ctrl+\\ typed at the program (its handler is reset
  // for the program itself).
  script += "trap : INT QUIT\n";
  for (const auto& [name, value] : options.environment)
    script += "export " + name + "=" + Quote(value) + "\n";
  script += Quote(options.badKey  ? FARNOLIX_LINUX_BADKEY_PROGRAM
                  : options.keyed ? FARNOLIX_LINUX_KEYED_PROGRAM
                                  : FARNOLIX_LINUX_PROGRAM);
  for (const std::string& argument : arguments) script += " " + Quote(argument);
  if (options.redirectStdout) script += " >" + Quote(scratch + "/stdout");
  // A key that reaches the terminal late must not end the commands after the program.
  script += "\nstatus=$?\ntrap '' INT QUIT\n";
  script += "echo $status >" + Quote(scratch + "/status.tmp") + "\n";
  script += "stty -a >" + Quote(scratch + "/modes") + "\n";
  script += "mv " + Quote(scratch + "/status.tmp") + " " + Quote(scratch + "/status") + "\n";
  script += "exec sleep 600\n";
  WriteWholeFile(scratch + "/run.sh", script);

  std::string tmux = TmuxCommand(scratch);
  ScreenResult result;
  if (!RunShell(tmux + " new-session -d -x " + std::to_string(kColumns) + " -y " +
                std::to_string(kRows) + " " + Quote("sh " + Quote(scratch + "/run.sh"))))
    return result;
  TypeKeys(tmux, options.keys, scratch + "/status");
  if (WaitForFile(scratch + "/status")) {
    // The rows come first, then the cursor's line.
    result.rows = SplitRows(SettledScreen(tmux, scratch + "/screen"));
    std::string cursorLine;
    if (!result.rows.empty()) {
      cursorLine = result.rows.back();
      result.rows.pop_back();
    }
    std::istringstream cursor(cursorLine);
    int visible = 1;
    cursor >> result.cursorColumn >> result.cursorRow >> visible;
    result.cursorVisible = visible != 0;
    result.exitStatus = std::atoi(ReadWholeFile(scratch + "/status").c_str());
    result.terminalModes = ReadWholeFile(scratch + "/modes");
  }
  RunShell(tmux + " kill-server 2>/dev/null");
  return result;
}

std::string Utf8FromCp850(const std::string& cells) {
  std::string text;
  for (char c : cells) text += platform::Cp850Glyph(static_cast<unsigned char>(c));
  return text;
}

// What the screen reader wrote: the screen's rows, cursor and exit code.
ScreenResult ReadCells(const std::string& file) {
  ScreenResult result;
  std::string cells = ReadWholeFile(file);
  size_t headerEnd = cells.find('\n');
  if (headerEnd == std::string::npos) return result;
  std::istringstream header(cells.substr(0, headerEnd));
  int width = 0, height = 0, visible = 1;
  header >> width >> height >> result.cursorColumn >> result.cursorRow >> visible >>
      result.exitStatus;
  result.cursorVisible = visible != 0;
  size_t pos = headerEnd + 1;
  for (int row = 0; row < height && pos + static_cast<size_t>(width) <= cells.size(); ++row) {
    std::string line = cells.substr(pos, static_cast<size_t>(width));
    line = line.substr(0, line.find_last_not_of(' ') + 1);
    result.rows.push_back(Utf8FromCp850(line));
    pos += static_cast<size_t>(width) + 1;
  }
  return result;
}

// The Windows program under Wine on a pseudo-terminal; the screen reader
// starts it in its own console and writes the cells out afterwards.
ScreenResult RunWindows(const std::vector<std::string>& arguments, const RunOptions& options,
                        const std::string& scratch) {
  std::string command = "cd " + Quote(options.workDir) + " && " +
                        Quote(std::string(FARNOLIX_SOURCE_DIR) + "/scripts/wine-run") + " " +
                        Quote(WindowsBuild() + "/tests/e2e/screen_reader.exe") + " " +
                        Quote(ProgramPath(Backend::Windows, scratch + "/cells"));
  if (options.consoleCodePage != 0)
    command += " --code-page " + std::to_string(options.consoleCodePage);
  for (const auto& [name, value] : options.environment) command += " " + Quote(name + "=" + value);
  std::string program = options.badKey  ? "/farnolix-badkey.exe"
                        : options.keyed ? "/farnolix-keyed.exe"
                                        : "/farnolix.exe";
  command += " -- " + Quote(ProgramPath(Backend::Windows, WindowsBuild() + program));
  for (const std::string& argument : arguments) command += " " + Quote(argument);
  if (options.redirectStdout) command += " >" + Quote(scratch + "/stdout");
  command += " </dev/null";
  if (options.keys.empty()) {
    std::string terminal = "stty cols " + std::to_string(kColumns) + " rows " +
                           std::to_string(kRows) + " 2>/dev/null; " + command;
    RunShell("script -qec " + Quote(terminal) + " /dev/null </dev/null >/dev/null 2>&1");
  } else {
    // Keys are typed in a tmux window, whose terminal turns Ctrl+C into a
    // signal for every program on it; Wine hands that on as a Ctrl+C event.
    // The shell outlives it; the Wine server, started before, is not on it.
    RunShell(Quote(std::string(FARNOLIX_SOURCE_DIR) + "/scripts/wine-run") +
             " cmd /c exit </dev/null >/dev/null 2>&1");
    std::string script = "trap : INT QUIT\n" + command + "\ntrap '' INT QUIT\n";
    script += "echo done >" + Quote(scratch + "/status") + "\nexec sleep 600\n";
    WriteWholeFile(scratch + "/run.sh", script);
    std::string tmux = TmuxCommand(scratch);
    if (RunShell(tmux + " new-session -d -x " + std::to_string(kColumns) + " -y " +
                 std::to_string(kRows) + " " + Quote("sh " + Quote(scratch + "/run.sh")))) {
      TypeKeys(tmux, options.keys, scratch + "/status");
      WaitForFile(scratch + "/status");
      RunShell(tmux + " kill-server 2>/dev/null");
    }
  }

  return ReadCells(scratch + "/cells");
}

}  // namespace

void SetModifiedTime(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

void WriteMarkingPostUpdateCommand(Backend backend, const std::string& folder) {
  std::string command = folder + "/MERVAL.BAT";
  if (backend == Backend::Windows) {
    WriteWholeFile(command, "@echo off\r\necho ran>marker.txt\r\n");
  } else {
    WriteWholeFile(command, "#!/bin/sh\necho ran >marker.txt\n");
    chmod(command.c_str(), 0755);
  }
}

void WriteScreenPicturePostUpdateCommand(Backend backend, const std::string& folder,
                                         const std::string& pictureFile) {
  std::string command = folder + "/MERVAL.BAT";
  if (backend == Backend::Windows) {
    WriteWholeFile(command, "@echo off\r\n" +
                                ProgramPath(Backend::Windows,
                                            WindowsBuild() + "/tests/e2e/screen_reader.exe") +
                                " --dump " + ProgramPath(Backend::Windows, pictureFile) + "\r\n");
  } else {
    // The program runs in the tmux pane: its picture once tmux has taken in
    // all that the program wrote (two pictures in a row that agree).
    WriteWholeFile(command,
                   "#!/bin/sh\nlast=\nwhile :; do\n  now=$(tmux capture-pane -p)\n"
                   "  [ \"$now\" = \"$last\" ] && break\n  last=$now\n  sleep 0.05\ndone\n"
                   "printf '%s\\n' \"$now\" >" +
                       Quote(pictureFile) + "\n");
    chmod(command.c_str(), 0755);
  }
}

std::vector<std::string> ScreenPicture(Backend backend, const std::string& pictureFile) {
  if (backend == Backend::Windows) return ReadCells(pictureFile).rows;
  return SplitRows(ReadWholeFile(pictureFile));
}

std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool RunShell(const std::string& command) {
  return std::system(command.c_str()) == 0;
}

std::string ScreenResult::Text() const {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text.substr(0, text.find_last_not_of('\n') + 1);
}

std::vector<Backend> Backends() {
  std::vector<Backend> backends{Backend::Linux};
  const char* required = std::getenv("FARNOLIX_REQUIRE_WINDOWS");
  if ((required != nullptr && std::string(required) == "1") ||
      (FileExists(WindowsBuild() + "/farnolix.exe") &&
       FileExists(WindowsBuild() + "/tests/e2e/screen_reader.exe")))
    backends.push_back(Backend::Windows);
  return backends;
}

std::string BackendName(Backend backend) {
  return backend == Backend::Linux ? "Linux" : "Windows";
}

ScreenResult RunOnTerminal(Backend backend, const std::vector<std::string>& arguments,
                           const RunOptions& given) {
  RunOptions options = given;
  if (options.workDir.empty()) options.workDir = TempDir();
  std::string scratch = TempDir();
  ScreenResult result = backend == Backend::Linux ? RunLinux(arguments, options, scratch)
                                                  : RunWindows(arguments, options, scratch);
  if (options.redirectStdout) result.redirectedOutput = ReadWholeFile(scratch + "/stdout");
  RunShell("rm -rf " + Quote(scratch));
  return result;
}

std::string ProgramPath(Backend backend, const std::string& unixPath) {
  if (backend == Backend::Linux) return unixPath;
  std::string path = "Z:" + unixPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

namespace {

// Removes every temporary folder of the test program when it ends.
struct TempDirs {
  std::vector<std::string> made;
  ~TempDirs() {
    for (const std::string& dir : made) RunShell("rm -rf " + Quote(dir));
  }
};

TempDirs tempDirs;

}  // namespace

std::string TempDir() {
  std::string pattern = "/tmp/farnolix-e2e-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return "/tmp";
  tempDirs.made.push_back(pattern);
  return pattern;
}

RunProxy::RunProxy(Backend backend, const std::string& hostAndPort)
    : backend_(backend), hostAndPort_(hostAndPort) {
  if (backend != Backend::Windows) return;
  const char* current = std::getenv("WINEPREFIX");
  hadPrefix_ = current != nullptr;
  if (hadPrefix_) savedPrefix_ = current;
  std::string base =
      hadPrefix_ ? savedPrefix_ : std::string(std::getenv("HOME")) + "/.wine-farnolix";
  prefix_ = TempDir();
  std::string copy = "cd " + Quote(base) + " && cp system.reg user.reg userdef.reg " +
                     ".update-timestamp " + Quote(prefix_) + " && mkdir " +
                     Quote(prefix_ + "/dosdevices") + " && ln -s " + Quote(base + "/drive_c") +
                     " " + Quote(prefix_ + "/dosdevices/c:") + " && ln -s / " +
                     Quote(prefix_ + "/dosdevices/z:");
  std::string regFile = prefix_ + "/proxy.reg";
  ready_ = RunShell(copy);
  if (!ready_) return;
  WriteWholeFile(regFile,
                 "REGEDIT4\r\n\r\n"
                 "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\"
                 "Internet Settings]\r\n"
                 "\"ProxyEnable\"=dword:00000001\r\n"
                 "\"ProxyServer\"=\"" +
                     hostAndPort + "\"\r\n");
  setenv("WINEPREFIX", prefix_.c_str(), 1);
  ready_ = RunShell(Quote(std::string(FARNOLIX_SOURCE_DIR) + "/scripts/wine-run") + " reg import " +
                    Quote(ProgramPath(Backend::Windows, regFile)) + " >/dev/null 2>&1");
}

RunProxy::~RunProxy() {
  if (prefix_.empty()) return;
  if (hadPrefix_)
    setenv("WINEPREFIX", savedPrefix_.c_str(), 1);
  else
    unsetenv("WINEPREFIX");
  // The prefix's own Wine server ends shortly after its last program.
  RunShell("WINEPREFIX=" + Quote(prefix_) + " /usr/lib/wine/wineserver -w");
}

void RunProxy::AddTo(RunOptions& options) const {
  if (backend_ == Backend::Linux)
    options.environment.push_back({"http_proxy", "http://" + hostAndPort_ + "/"});
}
