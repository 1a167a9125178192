// The console on a POSIX terminal, for the process's own terminal and for the
// tests of the terminal, which run it on a pseudo-terminal of their own.
#pragma once

#include <memory>

#include "platform/console.h"

namespace platform {

// A console device whose screen buffer is shown on the terminal behind the
// descriptor. It paints the changed cells at most once per frame of frameMs
// milliseconds, and at once when asked. It installs no process-wide handlers.
std::unique_ptr<ConsoleDevice> MakeTerminalConsole(int terminalFd, int frameMs);

// Paints every change of the buffer that the terminal does not show yet.
void PaintTerminal(ConsoleDevice& device);

// Paints, then gives the terminal back as the program found it: its modes, a
// visible cursor, and the cursor where the program's output ended.
void ReleaseTerminal(ConsoleDevice& device);

}  // namespace platform
