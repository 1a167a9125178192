// Which names the file system can store as plain files. Both backends apply the
// rules of Windows: the Linux program behaves as the Windows one, and a folder
// it keeps up to date must stay usable by Windows clients.
#pragma once

#include <string>

namespace platform {

// Whether a name relative to a folder (its folders separated by backslashes or
// slashes) can be a plain file of its own there: no component that the system
// takes as a device, no byte that a file name cannot hold, and not longer than
// the longest path. Whether the name stays inside the folder is not asked.
bool CanBePlainFile(const std::string& relativeName);

// The folder part of a path, with its separator (a backslash or a slash);
// empty for a bare name.
std::string FolderOf(const std::string& path);

}  // namespace platform
