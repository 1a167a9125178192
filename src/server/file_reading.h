// Reading files of the published folder without ever leaving it: a file is
// opened component by component, and no symbolic link is followed, so a link
// that points outside the folder (or anywhere) gives nothing.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/descriptors.h"

namespace server {

// What tells one version of a file from another: the file itself, its length
// and its times. A file written again (even with its old last-write time set
// back) has a new change time.
struct FileState {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t length = 0;
  int64_t modifiedNs = 0;  // last write, nanoseconds since 1970 (UTC)
  int64_t changedNs = 0;   // last change of contents or attributes, likewise
  bool operator==(const FileState&) const = default;
};

// The state that the system's description of a file gives.
FileState StateOf(const struct stat& info);
// The state of an open file now; false when the system cannot tell.
bool StateOfOpenFile(int fd, FileState& state);
// The UTC file time of a state's last write.
uint64_t LastWriteFileTime(const FileState& state);

// Opens the regular file that the components name below the folder for
// reading, with its length and last-write time at this moment; none when
// there is none (missing, a folder, a link on the way, a special file, not
// readable).
platform::Descriptor OpenFileInFolder(const std::string& folder,
                                      const std::vector<std::string>& components, int64_t& length,
                                      uint64_t& lastWriteTime);
// The same, with the state the file has at this moment.
platform::Descriptor OpenFileInFolder(const std::string& folder,
                                      const std::vector<std::string>& components, FileState& state);

// Reads up to count bytes at offset; 0 at the end or on failure.
size_t ReadFromOpenFileAt(int fd, char* bytes, size_t count, uint64_t offset);
// Reads up to count bytes; 0 at the end or on failure.
size_t ReadFromOpenFile(int fd, char* bytes, size_t count);
// The rest of the open file, up to limit bytes; false on a read error or when
// more than limit bytes are left.
bool ReadRestOfOpenFile(int fd, size_t limit, std::string& contents);

// The absolute path with every link resolved; the empty text when it cannot be found.
std::string AbsolutePath(const std::string& path);

}  // namespace server
