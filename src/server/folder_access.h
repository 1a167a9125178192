// Reading the published folder without ever leaving it: folders are walked and
// files opened component by component, and no symbolic link is followed, so a
// link that points outside the folder (or anywhere) gives nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FolderFile {
  std::vector<std::string> components;  // the path below the folder, one entry per level
  uint64_t lastWriteTime = 0;           // UTC file time
};

struct FolderContents {
  std::vector<FolderFile> files;  // regular files, in no particular order
  // Links and special files met on the way (paths joined by backslashes): never
  // published.
  std::vector<std::string> passedOver;
};

// Every regular file under the folder, subfolders included. False when the
// folder itself cannot be read.
bool ReadFolder(const std::string& folder, FolderContents& contents);

// Opens the regular file that the components name below the folder for
// reading, with its length at this moment; -1 when there is none (missing, a
// folder, a link on the way, a special file, not readable).
int OpenFileInFolder(const std::string& folder, const std::vector<std::string>& components,
                     int64_t& length);

// Reads up to count bytes; 0 at the end or on failure.
size_t ReadFromOpenFile(int fd, char* bytes, size_t count);
void CloseOpenFile(int fd);
