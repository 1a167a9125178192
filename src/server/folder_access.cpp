#include "server/folder_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_system.h"
#include "platform/file_time.h"

namespace {

constexpr uint64_t kEpochDifference = static_cast<uint64_t>(platform::kSecondsFrom1601To1970);
constexpr uint64_t kTicksPerSecond = static_cast<uint64_t>(platform::kFileTimeTicksPerSecond);

uint64_t FileTimeOf(const struct stat& info) {
  return (static_cast<uint64_t>(info.st_mtim.tv_sec) + kEpochDifference) * kTicksPerSecond +
         static_cast<uint64_t>(info.st_mtim.tv_nsec) / 100;
}

int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000ll + time.tv_nsec;
}

FileState StateOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), info.st_size,
          Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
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
    walk.contents->files.push_back({walk.prefix, FileTimeOf(info), StateOf(info)});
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
  FileState state;
  int fd = OpenFileInFolder(folder, components, state);
  length = state.length;
  lastWriteTime = fd >= 0 ? LastWriteFileTime(state) : 0;
  return fd;
}

int OpenFileInFolder(const std::string& folder, const std::vector<std::string>& components,
                     FileState& state) {
  state = {};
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
  state = StateOf(info);
  return fd;
}

bool StateOfOpenFile(int fd, FileState& state) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  state = StateOf(info);
  return true;
}

uint64_t LastWriteFileTime(const FileState& state) {
  int64_t seconds = state.modifiedNs / 1000000000ll;
  int64_t rest = state.modifiedNs % 1000000000ll;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000000000ll;
  }
  return (static_cast<uint64_t>(seconds) + kEpochDifference) * kTicksPerSecond +
         static_cast<uint64_t>(rest) / 100;
}

size_t ReadFromOpenFileAt(int fd, char* bytes, size_t count, uint64_t offset) {
  for (;;) {
    ssize_t got = pread(fd, bytes, count, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return 0;
  }
}

size_t ReadFromOpenFile(int fd, char* bytes, size_t count) {
  for (;;) {
    ssize_t got = read(fd, bytes, count);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return 0;
  }
}

bool ReadRestOfOpenFile(int fd, size_t limit, std::string& contents) {
  contents.clear();
  char block[4096];
  for (;;) {
    ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    contents.append(block, static_cast<size_t>(got));
    if (contents.size() > limit) return false;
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

// The export's files are made, written and removed through the platform's
// file calls, so that the tests can make any of them fail. The descriptor is
// closed here, where a failure that the system reports only at the close (a
// full disk on a network file system) is seen.
bool CloseWritten(platform::FileHandle file) {
  return close(static_cast<int>(file)) == 0;
}

}  // namespace

bool WriteNewFile(const std::string& path, const std::string& bytes) {
  platform::FileHandle file = platform::CreateNewFile(path);
  if (file == platform::kNoFile) return false;
  bool written = platform::WriteToFile(file, bytes.data(), bytes.size());
  return CloseWritten(file) && written;
}

bool CopyToNewFile(int fd, int64_t length, const std::string& path) {
  platform::FileHandle copy = platform::CreateNewFile(path);
  if (copy == platform::kNoFile) return false;
  std::string chunk(65536, '\0');
  uint64_t left = static_cast<uint64_t>(length);
  bool going = true;
  while (going && left > 0) {
    size_t got = ReadFromOpenFile(fd, chunk.data(), std::min<uint64_t>(left, chunk.size()));
    going = got > 0 && platform::WriteToFile(copy, chunk.data(), got);
    left -= got;
  }
  return CloseWritten(copy) && going;
}

VersionCopy CopyVersionToNewFile(int fd, const FileState& state, const std::string& path) {
  if (!CopyToNewFile(fd, state.length, path)) {
    // A file that became shorter ends the copy early.
    FileState now;
    return StateOfOpenFile(fd, now) && now != state ? VersionCopy::Changed : VersionCopy::Failed;
  }
  // The state is looked at again after the last byte was read: unchanged, every
  // byte copied belongs to the version that was opened.
  FileState after;
  char extra = 0;
  if (ReadFromOpenFile(fd, &extra, 1) != 0 || !StateOfOpenFile(fd, after) || after != state)
    return VersionCopy::Changed;
  int64_t seconds = state.modifiedNs / 1000000000ll;
  int64_t nanoseconds = state.modifiedNs % 1000000000ll;
  if (nanoseconds < 0) {
    seconds -= 1;
    nanoseconds += 1000000000ll;
  }
  struct timespec times[2] = {{0, UTIME_OMIT},
                              {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0 ? VersionCopy::Copied
                                                          : VersionCopy::Failed;
}

bool WriteDurablyAndClose(int fd, const std::string& bytes) {
  bool written = platform::WriteToFile(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
  int error = errno;
  if (!CloseWritten(fd)) return false;
  errno = error;
  return written;
}

Replacement ReplaceFile(const std::string& path, const std::string& draft,
                        const std::string& bytes) {
  RemoveFileQuietly(draft);  // left by a run that was cut off
  platform::FileHandle file = platform::CreateNewFile(draft);
  if (file == platform::kNoFile) return Replacement::NotCreated;
  int fd = static_cast<int>(file);
  struct stat info {};
  bool written = fstat(fd, &info) == 0 && fchmod(fd, info.st_mode & 0644) == 0;
  if (!written) CloseWritten(fd);
  // A rename replaces the file whatever its own permissions say.
  if (written && WriteDurablyAndClose(fd, bytes) && rename(draft.c_str(), path.c_str()) == 0)
    return Replacement::Replaced;
  int error = errno;
  RemoveFileQuietly(draft);
  errno = error;
  return Replacement::NotWritten;
}

void RemoveFileQuietly(const std::string& path) {
  platform::RemoveFile(path);
}

void RemoveEmptyFolder(const std::string& path) {
  rmdir(path.c_str());
}

std::string AbsolutePath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string absolute = resolved;
  free(resolved);
  return absolute;
}
