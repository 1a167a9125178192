// Walking the published folder without ever leaving it: folders are opened
// component by component and no symbolic link is followed, so a link that
// points outside the folder (or anywhere) gives nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/file_reading.h"

namespace server {

// What tells one file or folder from every other: its device and number.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
  explicit operator bool() const { return device != 0 || inode != 0; }
};

// The identity of what the path names (a link followed); none when it names
// nothing.
FileIdentity IdentityAt(const std::string& path);
// The identity of the open file, or none.
FileIdentity IdentityOfOpen(int fd);

// A folder held open, and a path that leads to this very folder for as long
// as it is held, whatever becomes of the path it was opened by (a link
// pointed elsewhere, the folder renamed away or another put in its place).
// A list made from the folder opens its files through it.
class OpenFolder {
 public:
  // The folder at the path now; none when it cannot be opened, with the
  // system's reason in errno.
  static std::shared_ptr<const OpenFolder> Open(const std::string& path);

  int Descriptor() const { return fd_.Get(); }
  const std::string& Path() const { return path_; }
  FileIdentity Identity() const { return identity_; }
  // Where the folder is now, as the system names it; the path it was opened
  // by when the system cannot tell.
  std::string Location() const;

 private:
  OpenFolder(platform::Descriptor fd, std::string openedBy);

  platform::Descriptor fd_;
  std::string path_;
  std::string openedBy_;
  FileIdentity identity_;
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
  // Subfolders that may not be read or searched (their permissions): read
  // without them.
  std::vector<std::string> unreadable;
  // Regular files that may not be read (their permissions): never taken.
  std::vector<std::string> unreadableFiles;
  // Subfolders not walked into, because every name in them would be longer
  // than the longest name asked for.
  std::vector<std::string> tooDeep;
};

// Called with each folder as it is opened, before its entries are read, and
// its path below the folder (none for the folder itself). The descriptor stays
// open only during the call.
using FolderVisitor = std::function<void(int fd, const std::vector<std::string>& components)>;
// Takes each regular file as it is found, in place of contents.files.
using FileTaker = std::function<void(FolderFile& file)>;

// Every regular file under the folder, subfolders included, whose name (the
// components joined by one byte each) is at most longestName bytes long. The
// paths of contents' lists are joined with the separator.
FolderRead ReadFolder(const std::string& folder, size_t longestName, FolderContents& contents,
                      const FolderVisitor& visit = {}, const FileTaker& take = {},
                      char separator = '\\');

// The same for one entry below the folder, as it is now: a regular file, a
// folder with everything in it, or (gone, a link, a special file) no file.
// Nothing, and complete, when a folder on its way is gone, a link or may not be
// read.
FolderRead ReadFolderEntry(const std::string& folder, const std::vector<std::string>& components,
                           size_t longestName, FolderContents& contents,
                           const FolderVisitor& visit = {}, const FileTaker& take = {},
                           char separator = '\\');

// Why the folder cannot be opened, in the system's words ("Permission
// denied"); the empty text when it can.
std::string FolderProblem(const std::string& folder);

}  // namespace server
