/*
 * Opens files below a published folder one directory at a time with openat and O_NOFOLLOW, so a
 * symbolic link anywhere on the way or at the end yields no descriptor. The FileState taken with
 * fstat from the opened descriptor is what callers later compare against to tell whether the file
 * changed. LastWriteFileTime turns that state's nanoseconds into the platform's file-time count
 * from 1601. Reads go through the platform's calls; AbsolutePath relies on realpath.
 */
#include "server/file_reading.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/file_system.h"
#include "platform/file_time.h"

namespace server {

namespace {

// Example: tv_sec 2 and tv_nsec 5 give 2000000005.
int64_t Nanoseconds(const struct timespec& time) {
  return static_cast<int64_t>(time.tv_sec) * 1000000000ll + time.tv_nsec;
}

// Each component is one entry of one folder: never a way up, across or back.
bool StaysInFolder(const std::vector<std::string>& components) {
  // An empty list would name the folder itself rather than a file in it.
  if (components.empty()) return false;
  for (const std::string& component : components)
    if (component.empty() || component == "." || component == ".." ||
        component.find('/') != std::string::npos)
      return false;
  return true;
}

}  // namespace

FileState StateOf(const struct stat& info) {
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino), info.st_size,
          Nanoseconds(info.st_mtim), Nanoseconds(info.st_ctim)};
}

bool StateOfOpenFile(int fd, FileState& state) {
  struct stat info {};
  if (fstat(fd, &info) != 0) return false;
  state = StateOf(info);
  return true;
}

uint64_t LastWriteFileTime(const FileState& state) {
  constexpr uint64_t kEpochDifference = static_cast<uint64_t>(platform::kSecondsFrom1601To1970);
  constexpr uint64_t kTicksPerSecond = static_cast<uint64_t>(platform::kFileTimeTicksPerSecond);
  // Division truncates toward zero, so a time before 1970 needs the correction below: -1 ns gives
  // seconds 0 and rest -1, corrected to seconds -1 and rest 999999999.
  int64_t seconds = state.modifiedNs / 1000000000ll;
  int64_t rest = state.modifiedNs % 1000000000ll;
  if (rest < 0) {
    seconds -= 1;
    rest += 1000000000ll;
  }
  return (static_cast<uint64_t>(seconds) + kEpochDifference) * kTicksPerSecond +
         static_cast<uint64_t>(rest) / 100;
}

platform::Descriptor OpenFileInFolder(const std::string& folder,
                                      const std::vector<std::string>& components, int64_t& length,
                                      uint64_t& lastWriteTime) {
  FileState state;
  platform::Descriptor file = OpenFileInFolder(folder, components, state);
  length = state.length;
  // A failed open leaves the state cleared, so the length reads 0 and the time is set to 0.
  lastWriteTime = file ? LastWriteFileTime(state) : 0;
  return file;
}

platform::Descriptor OpenFileInFolder(const std::string& folder,
                                      const std::vector<std::string>& components,
                                      FileState& state) {
  // Cleared first so that every early return leaves a zero state.
  state = {};
  if (!StaysInFolder(components)) return {};
  platform::Descriptor current(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Each folder on the way is opened as a directory without following links; a failure leaves
  // current empty and ends the loop.
  for (size_t i = 0; current && i + 1 < components.size(); ++i)
    current.Reset(openat(current.Get(), components[i].c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current) return {};
  // Non-blocking, so that a named pipe in the file's place cannot hold the open.
  platform::Descriptor file(openat(current.Get(), components.back().c_str(),
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  // The state comes from the descriptor itself, so it describes the file that was opened even if
  // the name is replaced afterwards; folders, pipes and devices are refused.
  if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  state = StateOf(info);
  return file;
}

size_t ReadFromOpenFileAt(int fd, char* bytes, size_t count, uint64_t offset) {
  size_t got = 0;
  // A failed read and the end of the file both give 0.
  return platform::ReadFromFileAt(fd, bytes, count, offset, got) ? got : 0;
}

size_t ReadFromOpenFile(int fd, char* bytes, size_t count) {
  return platform::ReadFromFile(fd, bytes, count);
}

bool ReadRestOfOpenFile(int fd, size_t limit, std::string& contents) {
  contents.clear();
  char block[4096];
  for (;;) {
    size_t got = 0;
    if (!platform::ReadFromFile(fd, block, sizeof block, got)) return false;
    if (got == 0) return true;
    contents.append(block, got);
    // The limit is checked after each block, so more than limit bytes gives false even when the
    // file ends right after.
    if (contents.size() > limit) return false;
  }
}

std::string AbsolutePath(const std::string& path) {
  // With a null buffer realpath allocates the result, which is freed once copied.
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return "";
  std::string absolute = resolved;
  free(resolved);
  return absolute;
}

}  // namespace server
