// Reading the published folder without ever leaving it: folders are walked and
// files opened component by component, and no symbolic link is followed, so a
// link that points outside the folder (or anywhere) gives nothing.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct FolderFile {
  std::vector<std::string> components;  // the path below the folder, one entry per level
  uint64_t lastWriteTime = 0;           // UTC file time
};

struct FolderContents {
  std::vector<FolderFile> files;  // regular files, in no particular order
  // Every folder walked, below the folder itself (paths joined by backslashes).
  std::vector<std::vector<std::string>> folders;
  // Links and special files met on the way (paths joined by backslashes): never
  // published.
  std::vector<std::string> passedOver;
};

// Every regular file under the folder, subfolders included. False when the
// folder itself cannot be read.
bool ReadFolder(const std::string& folder, FolderContents& contents);

// Why the folder cannot be opened, in the system's words ("Permission
// denied"); the empty text when it can.
std::string FolderProblem(const std::string& folder);

// Opens the regular file that the components name below the folder for
// reading, with its length and last-write time at this moment; -1 when there is none (missing, a
// folder, a link on the way, a special file, not readable).
int OpenFileInFolder(const std::string& folder, const std::vector<std::string>& components,
                     int64_t& length, uint64_t& lastWriteTime);

// Reads up to count bytes; 0 at the end or on failure.
size_t ReadFromOpenFile(int fd, char* bytes, size_t count);
void CloseOpenFile(int fd);

// A new folder; false when it cannot be made. An empty folder that exists
// already is taken as well.
bool MakeEmptyFolder(const std::string& path);
// Writes a new file that must not exist yet.
bool WriteNewFile(const std::string& path, const std::string& bytes);
// Copies exactly length bytes of the open file into a new file; false when the
// file ends early or the copy cannot be written.
bool CopyToNewFile(int fd, int64_t length, const std::string& path);
void RemoveFileQuietly(const std::string& path);
// The absolute path with every link resolved; the empty text when it cannot be found.
std::string AbsolutePath(const std::string& path);

// Changes to a folder tree as the system reports them, so that what was read
// from it can be kept until something changes.
struct FolderWatch {
  int fd = -1;  // -1: the system cannot report changes; treat every moment as changed
  bool changed = true;
  std::set<int> watched;  // the system's numbers of the folders watched
};

void StartFolderWatch(FolderWatch& watch);
void EndFolderWatch(FolderWatch& watch);
// Watches the folder and the subfolders (components below it). A folder not
// watched before marks the watch changed: what was read from it before the
// watch began may be old already.
void WatchFolders(FolderWatch& watch, const std::string& folder,
                  const std::vector<std::vector<std::string>>& subfolders);
// Whether anything changed since the last call that returned true; takes in
// the reports that have arrived and clears the mark.
bool TakeFolderChanges(FolderWatch& watch);
