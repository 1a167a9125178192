// A folder for the temporary files of the user who runs the program, where no
// other user can place, replace, remove or read a file.
#pragma once

#include <string>

namespace platform {

// runtimeDir when it is an absolute path to a folder of the user's own that
// only the user may enter (mode 0700, as a session's XDG_RUNTIME_DIR is), not a
// link; else base/farnolix-UID, made with mode 0700 when it is missing and
// taken only when it is a folder of the user's own, not a link (closed to
// others when it was not); else a new folder base/farnolix-UID-XXXXXX made for
// this run. The empty text when none of them can be had.
std::string PrivateFolder(const std::string& runtimeDir, const std::string& base);

}  // namespace platform
