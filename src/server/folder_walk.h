// Walking the published folder without ever leaving it: folders are opened
// component by component and no symbolic link is followed, so a link that
// points outside the folder (or anywhere) gives nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "server/file_reading.h"

namespace server {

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
