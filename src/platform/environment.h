// The process environment as it was at program start.
#pragma once

#include <string>

namespace platform {

// The value of the variable, names compared without regard to case; the empty
// text when it is not set.
std::string EnvironmentValue(const std::string& name);

// The folder for the program's temporary files, such as the list file.
// Windows: the value of TEMP (the empty text when it is not set). Linux: TEMP,
// else TMPDIR, else a folder of the user's own that no other user can write
// into (XDG_RUNTIME_DIR, else one made with mode 0700 in /tmp), never a
// folder that every user shares.
std::string TemporaryFolder();

}  // namespace platform
