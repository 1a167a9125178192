// Starting another program with CreateProcessA: the system finds the first word
// of the command line (a batch file runs through the command interpreter).
#include "platform/process.h"

#include <windows.h>

#include <vector>

#include "platform/error_mode.h"
#include "platform/system_calls.h"
#include "platform/waiting.h"
#include "platform/win32/console_input.h"

namespace platform {

namespace {

constexpr WORD kShowMinimised = 6;

// Started minimised, with inherited handles, normal priority, this program's
// environment and current directory. A drive that is not ready makes the start
// fail rather than show a system dialog.
bool Start(const std::string& commandLine, PROCESS_INFORMATION& process) {
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back('\0');  // CreateProcessA may write into the command line
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = kShowMinimised;
  QuietErrorMode quiet;
  return CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS,
                        nullptr, nullptr, &startup, &process) != 0;
}

// While the other program runs it has the console's input as the command
// prompt had set it when this program started: with processed input, its
// Ctrl+C is its own, as it would be from the prompt (this program ignores the
// event meanwhile). This program's own mode comes back when it has ended.
class InputLentOut {
 public:
  InputLentOut() {
    uint32_t atStart = 0;
    input_ = GetStdHandle(STD_INPUT_HANDLE);
    lent_ = InputModeAtStart(atStart) && GetConsoleMode(input_, &own_) &&
            SetConsoleMode(input_, atStart);
  }
  ~InputLentOut() {
    if (lent_) SetConsoleMode(input_, own_);
  }
  InputLentOut(const InputLentOut&) = delete;
  InputLentOut& operator=(const InputLentOut&) = delete;

 private:
  HANDLE input_ = INVALID_HANDLE_VALUE;
  DWORD own_ = 0;
  bool lent_ = false;
};

}  // namespace

bool native::RunAndWait(const std::string& commandLine) {
  PROCESS_INFORMATION process{};
  BeforeWaiting();
  InputLentOut input;
  if (!Start(commandLine, process)) return false;
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace platform
