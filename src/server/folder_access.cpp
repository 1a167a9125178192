#include "server/folder_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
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

void ReadSubfolder(int fd, std::vector<std::string>& prefix, FolderContents& contents) {
  DIR* folder = fdopendir(fd);
  if (folder == nullptr) {
    close(fd);
    return;
  }
  while (struct dirent* item = readdir(folder)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat info {};
    if (fstatat(dirfd(folder), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    prefix.push_back(name);
    if (S_ISREG(info.st_mode)) {
      contents.files.push_back({prefix, FileTimeOf(info)});
    } else if (S_ISDIR(info.st_mode)) {
      contents.folders.push_back(prefix);
      int child = OpenSubfolder(dirfd(folder), name);
      if (child >= 0) ReadSubfolder(child, prefix, contents);
    } else {
      contents.passedOver.push_back(Joined(prefix));
    }
    prefix.pop_back();
  }
  closedir(folder);
}

}  // namespace

bool ReadFolder(const std::string& folder, FolderContents& contents) {
  contents = {};
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<std::string> prefix;
  ReadSubfolder(fd, prefix, contents);
  return true;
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

namespace {

constexpr uint32_t kChangeEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// False only when the system can watch no more folders.
bool AddWatch(FolderWatch& watch, const std::string& path) {
  int id = inotify_add_watch(watch.fd, path.c_str(), kChangeEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
  if (id < 0) {
    // A folder removed or replaced since it was read: the folder has changed.
    watch.changed = true;
    return errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES;
  }
  if (watch.watched.insert(id).second) watch.changed = true;
  return true;
}

}  // namespace

void StartFolderWatch(FolderWatch& watch) {
  watch.fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  watch.changed = true;
}

void EndFolderWatch(FolderWatch& watch) {
  if (watch.fd >= 0) close(watch.fd);
  watch.fd = -1;
  watch.watched.clear();
}

void WatchFolders(FolderWatch& watch, const std::string& folder,
                  const std::vector<std::vector<std::string>>& subfolders) {
  if (watch.fd < 0) return;
  // When the system's limit is reached the watching ends: from then on every
  // list is read afresh.
  bool added = AddWatch(watch, folder);
  for (const std::vector<std::string>& components : subfolders) {
    std::string path = folder;
    for (const std::string& component : components) path += "/" + component;
    added = AddWatch(watch, path) && added;
  }
  if (!added) EndFolderWatch(watch);
}

bool TakeFolderChanges(FolderWatch& watch) {
  if (watch.fd < 0) return true;
  alignas(struct inotify_event) char events[16384];
  for (;;) {
    ssize_t got = read(watch.fd, events, sizeof events);
    if (got > 0) {
      watch.changed = true;
      // A folder that is gone is watched no more; its number may come back.
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
        if (event->mask & IN_IGNORED) watch.watched.erase(event->wd);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno != EAGAIN) watch.changed = true;
    break;
  }
  bool changed = watch.changed;
  watch.changed = false;
  return changed;
}
