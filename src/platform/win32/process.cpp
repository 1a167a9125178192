// Starting another program with CreateProcessA: the system finds the first word
// of the command line (a batch file runs through the command interpreter).
#include "platform/process.h"

#include <windows.h>

#include <vector>

#include "platform/error_mode.h"
#include "platform/system_calls.h"
#include "platform/waiting.h"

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

}  // namespace

bool native::RunAndWait(const std::string& commandLine) {
  PROCESS_INFORMATION process{};
  BeforeWaiting();
  if (!Start(commandLine, process)) return false;
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

}  // namespace platform
