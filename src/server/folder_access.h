// Reading the published folder without ever leaving it: folders are walked and
// files opened component by component, and no symbolic link is followed, so a
// link that points outside the folder (or anywhere) gives nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

struct FolderFile {
  std::vector<std::string> components;  // the path below the folder, one entry per level
  uint64_t lastWriteTime = 0;           // UTC file time
  FileState state;
};

// How a reading of the folder went. A reading that was cut off part way (out
// of descriptors or memory, a folder gone while it was read) says nothing
// certain about the folder: it is tried again rather than taken.
enum class FolderRead {
  Complete,
  Unreadable,   // the folder itself is missing, no folder, or may not be read
  Interrupted,  // a passing failure part way
};

struct FolderContents {
  std::vector<FolderFile> files;  // regular files, in no particular order
  // Links and special files met on the way (paths joined by backslashes): never
  // published.
  std::vector<std::string> passedOver;
  // Subfolders that may not be read (their permissions): read without them.
  std::vector<std::string> unreadable;
  // Subfolders not walked into, because every name in them would be longer
  // than the longest name asked for.
  std::vector<std::string> tooDeep;
};

// Called with each folder as it is opened, before its entries are read; depth
// 0 is the folder itself. The descriptor stays open only during the call.
using FolderVisitor = std::function<void(int fd, size_t depth)>;

// Every regular file under the folder, subfolders included, whose name (the
// components joined by one byte each) is at most longestName bytes long.
FolderRead ReadFolder(const std::string& folder, size_t longestName, FolderContents& contents,
                      const FolderVisitor& visit = {});

// Why the folder cannot be opened, in the system's words ("Permission
// denied"); the empty text when it can.
std::string FolderProblem(const std::string& folder);

// Opens the regular file that the components name below the folder for
// reading, with its length and last-write time at this moment; -1 when there is none (missing, a
// folder, a link on the way, a special file, not readable).
int OpenFileInFolder(const std::string& folder, const std::vector<std::string>& components,
                     int64_t& length, uint64_t& lastWriteTime);
// The same, with the state the file has at this moment.
int OpenFileInFolder(const std::string& folder, const std::vector<std::string>& components,
                     FileState& state);
// The state of an open file now; false when the system cannot tell.
bool StateOfOpenFile(int fd, FileState& state);
// The UTC file time of a state's last write.
uint64_t LastWriteFileTime(const FileState& state);
// Reads up to count bytes at offset; 0 at the end or on failure.
size_t ReadFromOpenFileAt(int fd, char* bytes, size_t count, uint64_t offset);

// Reads up to count bytes; 0 at the end or on failure.
size_t ReadFromOpenFile(int fd, char* bytes, size_t count);
// The rest of the open file, up to limit bytes; false on a read error or when
// more than limit bytes are left.
bool ReadRestOfOpenFile(int fd, size_t limit, std::string& contents);
void CloseOpenFile(int fd);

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
// process's file mode mask allows. NotCreated when the draft cannot be made,
// NotWritten when it cannot be written or moved (the draft is removed again);
// errno tells why.
enum class Replacement { Replaced, NotCreated, NotWritten };
Replacement ReplaceFile(const std::string& path, const std::string& draft,
                        const std::string& bytes);
// Writes the bytes into the open file and onto the disk, then closes it; false
// when any of it fails (errno tells why).
bool WriteDurablyAndClose(int fd, const std::string& bytes);
void RemoveFileQuietly(const std::string& path);
// Removes the folder if it is empty.
void RemoveEmptyFolder(const std::string& path);
// The absolute path with every link resolved; the empty text when it cannot be found.
std::string AbsolutePath(const std::string& path);
