#include "server/folder_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Seconds between 1601-01-01 and 1970-01-01, the two epochs.
constexpr uint64_t kEpochDifference = 11644473600ull;

uint64_t FileTimeOf(const struct stat& info) {
  return (static_cast<uint64_t>(info.st_mtim.tv_sec) + kEpochDifference) * 10000000ull +
         static_cast<uint64_t>(info.st_mtim.tv_nsec) / 100;
}

// Opens a folder below an open folder; a link in its place is refused.
int OpenSubfolder(int parent, const std::string& name) {
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string Joined(const std::vector<std::string>& components) {
  std::string path;
  for (const std::string& component : components) path += (path.empty() ? "" : "\\") + component;
  return path;
}

// Whether a folder that could not be opened stays so: its permissions. Any
// other failure passes (out of descriptors or memory, a folder removed or
// replaced while it was read) and the reading is tried again.
bool IsLastingFailure(int error) {
  return error == EACCES || error == EPERM;
}

struct Walk {
  size_t longestName = 0;
  const FolderVisitor* visit = nullptr;
  FolderContents* contents = nullptr;
  std::vector<std::string> prefix;  // the folder being read, below the top
  size_t prefixLength = 0;          // the prefix joined, one byte between parts
  bool interrupted = false;
};

size_t LengthWith(const Walk& walk, const std::string& name) {
  return walk.prefixLength + (walk.prefix.empty() ? 0 : 1) + name.size();
}

void ReadSubfolder(Walk& walk, int fd, size_t depth);

// Goes into the subfolder, unless no name in it could be long enough to list.
void EnterSubfolder(Walk& walk, int parent, const std::string& name) {
  size_t length = LengthWith(walk, name);
  walk.prefix.push_back(name);
  std::swap(walk.prefixLength, length);
  // A file in the folder adds a separator and at least one byte.
  if (walk.prefixLength + 2 > walk.longestName) {
    walk.contents->tooDeep.push_back(Joined(walk.prefix));
  } else {
    int child = OpenSubfolder(parent, name);
    if (child >= 0)
      ReadSubfolder(walk, child, walk.prefix.size());
    else if (IsLastingFailure(errno))
      walk.contents->unreadable.push_back(Joined(walk.prefix));
    else
      walk.interrupted = true;
  }
  std::swap(walk.prefixLength, length);
  walk.prefix.pop_back();
}

void ReadEntry(Walk& walk, int folder, const char* entryName) {
  std::string name = entryName;
  if (name == "." || name == "..") return;
  struct stat info {};
  if (fstatat(folder, entryName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // An entry removed since the folder was listed is simply not there.
    if (errno != ENOENT) walk.interrupted = true;
    return;
  }
  if (S_ISDIR(info.st_mode)) {
    EnterSubfolder(walk, folder, name);
    return;
  }
  walk.prefix.push_back(name);
  if (S_ISREG(info.st_mode))
    walk.contents->files.push_back({walk.prefix, FileTimeOf(info), info.st_size});
  else
    walk.contents->passedOver.push_back(Joined(walk.prefix));
  walk.prefix.pop_back();
}

void ReadSubfolder(Walk& walk, int fd, size_t depth) {
  if (*walk.visit) (*walk.visit)(fd, depth);
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    close(fd);
    walk.interrupted = true;
    return;
  }
  while (!walk.interrupted) {
    errno = 0;
    struct dirent* item = readdir(folder);
    if (item == nullptr) {
      if (errno != 0) walk.interrupted = true;
      break;
    }
    ReadEntry(walk, dirfd(folder), item->d_name);
  }
  closedir(folder);
}

}  // namespace

FolderRead ReadFolder(const std::string& folder, size_t longestName, FolderContents& contents,
                      const FolderVisitor& visit) {
  contents = {};
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    bool gone = errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG;
    return gone || IsLastingFailure(errno) ? FolderRead::Unreadable : FolderRead::Interrupted;
  }
  Walk walk;
  walk.longestName = longestName;
  walk.visit = &visit;
  walk.contents = &contents;
  ReadSubfolder(walk, fd, 0);
  return walk.interrupted ? FolderRead::Interrupted : FolderRead::Complete;
}

std::string FolderProblem(const std::string& folder) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  close(fd);
  return "";
}

int OpenFileInFolder(const std::string& folder, const std::vector<std::string>& components,
                     int64_t& length, uint64_t& lastWriteTime) {
  length = 0;
  lastWriteTime = 0;
  if (components.empty()) return -1;
  // Each component is one entry of one folder: never a way up, across or back.
  for (const std::string& component : components)
    if (component.empty() || component == "." || component == ".." ||
        component.find('/') != std::string::npos)
      return -1;
  int current = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = 0; current >= 0 && i + 1 < components.size(); ++i) {
    int next = OpenSubfolder(current, components[i]);
    close(current);
    current = next;
  }
  if (current < 0) return -1;
  // Non-blocking, so that a named pipe in the file's place cannot hold the open.
  int fd = openat(current, components.back().c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  close(current);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    return -1;
  }
  length = info.st_size;
  lastWriteTime = FileTimeOf(info);
  return fd;
}

size_t ReadFromOpenFile(int fd, char* bytes, size_t count) {
  for (;;) {
    ssize_t got = read(fd, bytes, count);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return 0;
  }
}

void CloseOpenFile(int fd) {
  if (fd >= 0) close(fd);
}

bool MakeEmptyFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  if (errno != EEXIST) return false;
  DIR* folder = opendir(path.c_str());
  if (folder == nullptr) return false;
  bool empty = true;
  while (struct dirent* item = readdir(folder))
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) empty = false;
  closedir(folder);
  return empty;
}

namespace {

bool WriteAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

int CreateNew(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

}  // namespace

bool WriteNewFile(const std::string& path, const std::string& bytes) {
  int fd = CreateNew(path);
  if (fd < 0) return false;
  bool written = WriteAll(fd, bytes.data(), bytes.size());
  return close(fd) == 0 && written;
}

bool CopyToNewFile(int fd, int64_t length, const std::string& path) {
  int copy = CreateNew(path);
  if (copy < 0) return false;
  std::string chunk(65536, '\0');
  uint64_t left = static_cast<uint64_t>(length);
  bool going = true;
  while (going && left > 0) {
    size_t got = ReadFromOpenFile(fd, chunk.data(), std::min<uint64_t>(left, chunk.size()));
    going = got > 0 && WriteAll(copy, chunk.data(), got);
    left -= got;
  }
  return close(copy) == 0 && going;
}

void RemoveFileQuietly(const std::string& path) {
  unlink(path.c_str());
}

std::string AbsolutePath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string absolute = resolved;
  free(resolved);
  return absolute;
}
