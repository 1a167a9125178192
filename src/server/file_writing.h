// Writing files for the publisher: the export's folder and copies, and files
// replaced whole. Files are made, written and removed through the platform's
// file calls, so that the tests can make any of them fail; a descriptor that
// was written is closed with its result looked at, where a failure that the
// system reports only at the close (a full disk on a network file system) is
// seen.
#pragma once

#include <cstdint>
#include <string>

#include "server/file_reading.h"
#include "server/outcome.h"

namespace server {

// A new folder; false when it cannot be made. An empty folder that exists
// already is taken as well.
bool MakeEmptyFolder(const std::string& path);
// Writes a new file that must not exist yet.
bool WriteNewFile(const std::string& path, const std::string& bytes);
// Copies exactly length bytes of the open file into a new file; false when the
// file ends early or the copy cannot be written.
bool CopyToNewFile(int fd, int64_t length, const std::string& path);
// Copies the open file, which had the state `state` when it was opened, into a
// new file with the same last-write time. Changed when the file changed while
// it was copied; Failed when the copy could not be made. The caller removes a
// copy that is not Copied.
enum class VersionCopy { Copied, Changed, Failed };
VersionCopy CopyVersionToNewFile(int fd, const FileState& state, const std::string& path);

// Writes the bytes into the draft, a new file beside the path, and moves it over
// the path, so that a reader sees the old file or the new one and never a part.
// The file may be read by everyone and written by its owner, as far as the
// process's file mode mask allows. A draft that cannot be written or moved is
// removed again; the problem names the draft when it could not be made, else
// the path, with the system's reason.
Outcome ReplaceFile(const std::string& path, const std::string& draft, const std::string& bytes);
// Writes the bytes into the open file and onto the disk, then closes it; false
// when any of it fails (errno tells why).
bool WriteDurablyAndClose(platform::Descriptor file, const std::string& bytes);

void RemoveFileQuietly(const std::string& path);
// Removes the folder if it is empty.
void RemoveEmptyFolder(const std::string& path);

}  // namespace server
