#include "platform/command_line.h"

#include "platform/console.h"

#include <windows.h>

#include <float.h>

namespace platform {

std::string RawCommandLine() {
  const char* line = GetCommandLineA();
  return line != nullptr ? line : "";
}

// The system hands over the command line itself: nothing to remember.
void RememberArguments(int, char**) {}

// Round to nearest, every exception masked. The x87 unit of 32-bit processors
// also takes the 64-bit mantissa; on x86-64 its precision is not ours to set.
void SetNumericMode() {
#if defined(__i386__) || defined(_M_IX86)
  _controlfp(_RC_NEAR | _PC_64 | _MCW_EM, _MCW_RC | _MCW_PC | _MCW_EM);
#else
  _controlfp(_RC_NEAR | _MCW_EM, _MCW_RC | _MCW_EM);
#endif
}

// What the console still holds back reaches the screen first: ExitProcess
// runs no destructors.
void EndProcess(int status) {
  FlushConsole();
  ExitProcess(static_cast<UINT>(status));
}

}  // namespace platform
