// Starting another program.
#pragma once

#include <string>

namespace platform {

// Starts the command line (the first word found as the system finds programs),
// minimised, with inherited handles, the program's environment and current
// directory, and waits without limit for its end. False when it could not start.
bool RunAndWait(const std::string& commandLine);

}  // namespace platform
