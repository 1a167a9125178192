#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_time.h"
#include "platform/system_calls.h"

namespace platform {

namespace {

constexpr uint64_t kTicksPerSecond = static_cast<uint64_t>(kFileTimeTicksPerSecond);

// A backslash separates folders here as on Windows.
std::string NativePath(const std::string& path) {
  std::string native = path;
  for (char& c : native)
    if (c == '\\') c = '/';
  return native;
}

// The file time of a system time; a time before 1601 or past the largest file
// time gives a value above kLargestFileTime, which no conversion accepts.
uint64_t FileTimeOf(const struct timespec& time) {
  constexpr int64_t kEarliest = -static_cast<int64_t>(kSecondsFrom1601To1970);
  constexpr int64_t kLatest = static_cast<int64_t>(kLargestFileTime / kTicksPerSecond) + kEarliest;
  int64_t seconds = time.tv_sec;
  if (seconds < kEarliest || seconds > kLatest) return UINT64_MAX;
  return static_cast<uint64_t>(seconds - kEarliest) * kTicksPerSecond +
         static_cast<uint64_t>(time.tv_nsec) / 100;
}

// The search pattern of a find-first search: * matches any run, ? one byte.
bool Matches(const char* pattern, const char* name) {
  if (*pattern == '\0') return *name == '\0';
  if (*pattern == '*')
    return Matches(pattern + 1, name) || (*name != '\0' && Matches(pattern, name + 1));
  if (*name == '\0') return false;
  return (*pattern == '?' || *pattern == *name) && Matches(pattern + 1, name + 1);
}

bool KindWanted(const struct stat& info, EntryKinds kinds) {
  switch (kinds) {
    case EntryKinds::Any:
      return true;
    case EntryKinds::VisibleFiles:
      return S_ISREG(info.st_mode);
    case EntryKinds::VisibleFilesOrDirs:
      return S_ISREG(info.st_mode) || S_ISDIR(info.st_mode);
  }
  return false;
}

// Whether the folder that holds path's entry exists. A missing entry gives
// ENOENT whether or not its folder is there, so the folder is looked at
// then; a folder part that is no folder gives ENOTDIR at once.
bool FolderExists(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return true;  // the current folder
  struct stat info {};
  return stat(path.substr(0, slash + 1).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The entry itself is looked at first: only a link needs a second look, at
// what it leads to, whose kind and times are the ones described.
bool Describe(const std::string& path, EntryKinds kinds, DirectoryEntry& entry) {
  struct stat info {};
  entry.link = false;
  entry.folderMissing = false;
  if (lstat(path.c_str(), &info) != 0) {
    entry.folderMissing = errno == ENOTDIR || (errno == ENOENT && !FolderExists(path));
    return false;
  }
  entry.link = S_ISLNK(info.st_mode);
  if (entry.link && stat(path.c_str(), &info) != 0) return false;
  if (!KindWanted(info, kinds)) return false;
  entry.lastWriteTime = FileTimeOf(info.st_mtim);
  return true;
}

// A file without any write permission is read-only, as a file with the
// read-only attribute is on Windows: not even an administrator writes it.
bool IsReadOnlyMode(mode_t mode) {
  return (mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

bool IsReadOnly(const std::string& nativePath) {
  struct stat info {};
  return stat(nativePath.c_str(), &info) == 0 && IsReadOnlyMode(info.st_mode);
}

// The same for the entry held by handle, whose name is nativePath: a link is
// judged by what it leads to.
bool IsReadOnlyHeld(int handle, const std::string& nativePath) {
  struct stat info {};
  if (fstat(handle, &info) != 0) return IsReadOnly(nativePath);
  return S_ISLNK(info.st_mode) ? IsReadOnly(nativePath) : IsReadOnlyMode(info.st_mode);
}

// The folder part (with its separator) and the last part of a search pattern.
void SplitPattern(const std::string& native, std::string& folder, std::string& last) {
  size_t slash = native.rfind('/');
  folder = slash == std::string::npos ? "./" : native.substr(0, slash + 1);
  last = slash == std::string::npos ? native : native.substr(slash + 1);
}

int OpenNative(const std::string& path, int flags) {
  return open(NativePath(path).c_str(), flags | O_CLOEXEC, 0666);
}

// The file a rename replaces is freed by the file system once its last name
// and its last handle are gone, and on a file system that discards freed
// blocks that is most of the time a replacement takes (a tenth of a
// millisecond and more per file, against a few microseconds for the rename
// itself). MoveOver holds the old file by a handle taken just before the
// rename, and the handle is closed here, on a thread of its own, so the file
// is freed beside the work on the next file instead of before it. The queue
// is bounded: a thread that falls behind makes the caller close inline, so
// that no more than a few replaced files hold their space at a time.
class ReplacedFiles {
 public:
  void Release(int handle) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!started_) Start();
    if (threadFailed_ || pending_.size() >= kMostPending) {
      lock.unlock();
      close(handle);
      return;
    }
    pending_.push_back(handle);
    lock.unlock();
    arrived_.notify_one();
  }

 private:
  static constexpr size_t kMostPending = 64;

  // The thread is detached: it lives as long as the process, whose end closes
  // whatever handles are still pending. It takes no signal: the program's
  // handlers paint the screen, which only the main thread may do while it
  // changes. The mask is set before the thread starts, so that no signal
  // reaches it in between.
  void Start() {
    started_ = true;
    sigset_t every, previous;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, &previous);
    try {
      std::thread(&ReplacedFiles::CloseArrivals, this).detach();
    } catch (const std::exception&) {
      threadFailed_ = true;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  void CloseArrivals() {
    std::vector<int> closing;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait(lock, [&] { return !pending_.empty(); });
        closing.swap(pending_);
      }
      for (int handle : closing) close(handle);
      closing.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<int> pending_;
  bool started_ = false;
  bool threadFailed_ = false;
};

// Made once and never destroyed: its thread may still wait on it while the
// process ends.
ReplacedFiles& Replaced() {
  static ReplacedFiles* files = new ReplacedFiles;
  return *files;
}

}  // namespace

bool native::FindFirstEntry(const std::string& pattern, EntryKinds kinds, DirectoryEntry& entry) {
  std::string native = NativePath(pattern);
  std::string folder, last;
  SplitPattern(native, folder, last);
  if (last.empty()) return false;  // a path that ends in a separator names no entry
  if (last.find_first_of("*?") == std::string::npos) return Describe(native, kinds, entry);

  DIR* directory = opendir(folder.c_str());
  if (directory == nullptr) return false;
  bool found = false;
  while (!found) {
    struct dirent* item = readdir(directory);
    if (item == nullptr) break;
    found = Matches(last.c_str(), item->d_name) && Describe(folder + item->d_name, kinds, entry);
  }
  closedir(directory);
  return found;
}

std::vector<std::string> native::MatchingNames(const std::string& pattern, EntryKinds kinds) {
  std::vector<std::string> names;
  std::string folder, last;
  SplitPattern(NativePath(pattern), folder, last);
  DIR* directory = last.empty() ? nullptr : opendir(folder.c_str());
  if (directory == nullptr) return names;
  DirectoryEntry entry;
  while (struct dirent* item = readdir(directory))
    if (Matches(last.c_str(), item->d_name) && Describe(folder + item->d_name, kinds, entry))
      names.push_back(item->d_name);
  closedir(directory);
  return names;
}

bool native::RemoveFile(const std::string& path) {
  return unlink(NativePath(path).c_str()) == 0;
}

bool native::MakeDirectory(const std::string& path) {
  return mkdir(NativePath(path).c_str(), 0777) == 0;
}

// Renaming over a file needs no right to write the file itself, so its
// read-only state is looked at first, as Windows does.
bool native::MoveOver(const std::string& source, const std::string& target) {
  std::string nativeTarget = NativePath(target);
  // The target's own entry (a link itself, not what it leads to), held
  // without opening its contents: nothing is read, nothing blocks. Its
  // read-only state is read off the same handle.
  int replaced = static_cast<int>(systemCalls.holdEntry(target));
  bool readOnly = replaced >= 0 ? IsReadOnlyHeld(replaced, nativeTarget) : IsReadOnly(nativeTarget);
  if (readOnly) {
    if (replaced >= 0) close(replaced);
    return false;
  }
  bool moved = std::rename(NativePath(source).c_str(), nativeTarget.c_str()) == 0;
  int error = errno;
  if (replaced >= 0 && moved)
    Replaced().Release(replaced);
  else if (replaced >= 0)
    close(replaced);
  errno = error;
  return moved;
}

FileHandle native::HoldEntry(const std::string& path) {
  return open(NativePath(path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

// A read-only file opens for reading only, even for an administrator.
FileHandle native::OpenFileForTimes(const std::string& path, bool& writable) {
  bool readOnly = IsReadOnly(NativePath(path));
  writable = !readOnly;
  if (readOnly) return OpenNative(path, O_RDONLY);
  int fd = OpenNative(path, O_RDWR | O_CREAT);
  if (fd >= 0 || errno == ENOENT) return fd;
  writable = false;
  return OpenNative(path, O_RDONLY);
}

FileHandle native::OpenFileRead(const std::string& path, bool& missing) {
  int fd = OpenNative(path, O_RDONLY);
  missing = fd < 0 && errno == ENOENT;
  struct stat info {};
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);  // a folder is no file to read, as on Windows
    return kNoFile;
  }
  return fd;
}

bool RewindFile(FileHandle file) {
  return lseek(static_cast<int>(file), 0, SEEK_SET) == 0;
}

FileHandle native::CreateNewFile(const std::string& path) {
  return OpenNative(path, O_RDWR | O_CREAT | O_EXCL);
}

void CloseFile(FileHandle file) {
  if (file != kNoFile) close(static_cast<int>(file));
}

bool native::WriteToFile(FileHandle file, const char* bytes, size_t count) {
  while (count > 0) {
    ssize_t written = write(static_cast<int>(file), bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

bool native::FlushToDisk(FileHandle file) {
  return fsync(static_cast<int>(file)) == 0;
}

bool native::FlushFolderToDisk(const std::string& folder) {
  int handle = OpenNative(folder, O_RDONLY | O_DIRECTORY);
  if (handle < 0) return false;
  bool flushed = fsync(handle) == 0;
  close(handle);
  return flushed;
}

bool native::ReadFromFile(FileHandle file, char* bytes, size_t count, size_t& got) {
  ssize_t result;
  do {
    result = read(static_cast<int>(file), bytes, count);
  } while (result < 0 && errno == EINTR);
  got = result > 0 ? static_cast<size_t>(result) : 0;
  return result >= 0;
}

bool native::ReadFromFileAt(FileHandle file, char* bytes, size_t count, uint64_t offset,
                            size_t& got) {
  ssize_t result;
  do {
    result = pread(static_cast<int>(file), bytes, count, static_cast<off_t>(offset));
  } while (result < 0 && errno == EINTR);
  got = result > 0 ? static_cast<size_t>(result) : 0;
  return result >= 0;
}

int64_t native::FileLength(FileHandle file) {
  struct stat info {};
  if (fstat(static_cast<int>(file), &info) != 0) return -1;
  return info.st_size;
}

// Linux keeps no settable creation time: last access and last write are set.
// Times before 1970 are negative seconds with the nanoseconds counted forward.
bool native::SetFileTimes(FileHandle file, uint64_t utcFileTime) {
  if (utcFileTime > static_cast<uint64_t>(INT64_MAX)) return false;
  constexpr int64_t kTicks = static_cast<int64_t>(kTicksPerSecond);
  int64_t sinceEpoch =
      static_cast<int64_t>(utcFileTime) - static_cast<int64_t>(kSecondsFrom1601To1970) * kTicks;
  int64_t seconds = sinceEpoch / kTicks;
  int64_t ticks = sinceEpoch % kTicks;
  if (ticks < 0) {
    seconds -= 1;
    ticks += kTicks;
  }
  struct timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = static_cast<long>(ticks * 100);
  times[1] = times[0];
  return futimens(static_cast<int>(file), times) == 0;
}

// A rename keeps the times of the file it moves.
bool TimesSurviveMoveOver() {
  return true;
}

}  // namespace platform
