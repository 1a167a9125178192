#include "server/file_writing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/file_system.h"

namespace server {

namespace {

// The platform's file calls, which the tests can make fail, take a backslash
// for a folder separator, as the program's paths do. In a path of the server's
// a backslash is a plain byte of a name: such a path goes to the system as it
// is, so that no other file than the one named is ever made or removed.
bool PlatformTakesAsIs(const std::string& path) {
  return path.find('\\') == std::string::npos;
}

// The new file for writing, owned as the descriptor it is here.
platform::Descriptor CreateNewFile(const std::string& path) {
  if (!PlatformTakesAsIs(path))
    return platform::Descriptor(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  platform::FileHandle file = platform::CreateNewFile(path);
  return platform::Descriptor(file == platform::kNoFile ? -1 : static_cast<int>(file));
}

bool WriteTo(const platform::Descriptor& file, const char* bytes, size_t count) {
  return platform::WriteToFile(file.Get(), bytes, count);
}

// Closes a file that was written; false when the system reports a failure,
// with errno as the close left it.
bool CloseWritten(platform::Descriptor file) {
  return close(file.Release()) == 0;
}

// Whether the folder holds no entry.
bool IsEmptyFolder(const std::string& path) {
  platform::Directory entries(opendir(path.c_str()));
  if (!entries) return false;
  while (struct dirent* item = readdir(entries.Get()))
    if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) return false;
  return true;
}

}  // namespace

bool MakeEmptyFolder(const std::string& path) {
  bool made =
      PlatformTakesAsIs(path) ? platform::MakeDirectory(path) : mkdir(path.c_str(), 0777) == 0;
  if (made) return true;
  return errno == EEXIST && IsEmptyFolder(path);
}

bool WriteNewFile(const std::string& path, const std::string& bytes) {
  platform::Descriptor file = CreateNewFile(path);
  if (!file) return false;
  bool written = WriteTo(file, bytes.data(), bytes.size());
  return CloseWritten(std::move(file)) && written;
}

bool CopyToNewFile(int fd, int64_t length, const std::string& path) {
  platform::Descriptor copy = CreateNewFile(path);
  if (!copy) return false;
  std::string chunk(65536, '\0');
  uint64_t left = static_cast<uint64_t>(length);
  bool going = true;
  while (going && left > 0) {
    size_t got = ReadFromOpenFile(fd, chunk.data(), std::min<uint64_t>(left, chunk.size()));
    going = got > 0 && WriteTo(copy, chunk.data(), got);
    left -= got;
  }
  return CloseWritten(std::move(copy)) && going;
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

bool WriteDurablyAndClose(platform::Descriptor file, const std::string& bytes) {
  bool written = WriteTo(file, bytes.data(), bytes.size()) && platform::FlushToDisk(file.Get());
  int error = errno;
  if (!CloseWritten(std::move(file))) return false;
  errno = error;
  return written;
}

Outcome ReplaceFile(const std::string& path, const std::string& draft, const std::string& bytes) {
  RemoveFileQuietly(draft);  // left by a run that was cut off
  platform::Descriptor file = CreateNewFile(draft);
  if (!file) return SystemProblem("cannot create", draft);
  struct stat info {};
  // A rename replaces the file whatever its own permissions say.
  if (fstat(file.Get(), &info) == 0 && fchmod(file.Get(), info.st_mode & 0644) == 0 &&
      WriteDurablyAndClose(std::move(file), bytes) && rename(draft.c_str(), path.c_str()) == 0)
    return Outcome::Done();
  Outcome problem = SystemProblem("cannot write", path);
  file.Reset();
  RemoveFileQuietly(draft);
  return problem;
}

void RemoveFileQuietly(const std::string& path) {
  if (PlatformTakesAsIs(path))
    platform::RemoveFile(path);
  else
    unlink(path.c_str());
}

void RemoveEmptyFolder(const std::string& path) {
  rmdir(path.c_str());
}

}  // namespace server
