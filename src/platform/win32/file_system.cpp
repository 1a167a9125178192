// The Windows file system through its narrow-character interface. Every call
// runs in the quiet error mode, so a drive that is not ready gives a failed
// call instead of a system dialog.
#include "platform/file_system.h"

#include <windows.h>

#include <algorithm>

#include "platform/error_mode.h"
#include "platform/system_calls.h"

namespace platform {

namespace {

constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kLargestTransfer = 1u << 30;

HANDLE Native(FileHandle file) {
  return reinterpret_cast<HANDLE>(file);
}

FileHandle Wrap(HANDLE handle) {
  return reinterpret_cast<FileHandle>(handle);
}

uint64_t FileTimeValue(const FILETIME& time) {
  return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

bool KindWanted(DWORD attributes, EntryKinds kinds) {
  constexpr DWORD kHidden = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  switch (kinds) {
    case EntryKinds::Any:
      return true;
    case EntryKinds::VisibleFiles:
      return (attributes & (kHidden | FILE_ATTRIBUTE_DIRECTORY)) == 0;
    case EntryKinds::VisibleFilesOrDirs:
      return (attributes & kHidden) == 0;
  }
  return false;
}

FileHandle Open(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  QuietErrorMode quiet;
  return Wrap(CreateFileA(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                          nullptr));
}

}  // namespace

// The first entry of the kinds asked for among those the pattern matches.
bool native::FindFirstEntry(const std::string& pattern, EntryKinds kinds, DirectoryEntry& entry) {
  QuietErrorMode quiet;
  WIN32_FIND_DATAA found;
  entry.link = false;
  entry.folderMissing = false;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    // The system tells a missing folder from a missing entry in it.
    DWORD error = GetLastError();
    entry.folderMissing = error == ERROR_PATH_NOT_FOUND || error == ERROR_DIRECTORY;
    return false;
  }
  bool wanted = KindWanted(found.dwFileAttributes, kinds);
  while (!wanted && FindNextFileA(search, &found))
    wanted = KindWanted(found.dwFileAttributes, kinds);
  FindClose(search);
  entry.link = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (!wanted) return false;
  entry.lastWriteTime = FileTimeValue(found.ftLastWriteTime);
  return true;
}

std::vector<std::string> native::MatchingNames(const std::string& pattern, EntryKinds kinds) {
  std::vector<std::string> names;
  QuietErrorMode quiet;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    if (KindWanted(found.dwFileAttributes, kinds)) names.push_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return names;
}

bool native::RemoveFile(const std::string& path) {
  QuietErrorMode quiet;
  return DeleteFileA(path.c_str()) != 0;
}

bool native::MakeDirectory(const std::string& path) {
  QuietErrorMode quiet;
  return CreateDirectoryA(path.c_str(), nullptr) != 0;
}

// Windows itself refuses to replace a read-only file, but Wine run by the
// superuser would replace it: the attribute is looked at first.
bool native::MoveOver(const std::string& source, const std::string& target) {
  QuietErrorMode quiet;
  DWORD attributes = GetFileAttributesA(target.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
    return false;
  return MoveFileExA(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// A replacement frees the replaced file's space within the move: nothing is
// held for it.
FileHandle native::HoldEntry(const std::string&) {
  return kNoFile;
}

// The read-only attribute is looked at first: Windows never opens such a file
// for writing, but Wine run by the superuser would.
FileHandle native::OpenFileForTimes(const std::string& path, bool& writable) {
  DWORD attributes = INVALID_FILE_ATTRIBUTES;
  {
    QuietErrorMode quiet;
    attributes = GetFileAttributesA(path.c_str());
  }
  writable = attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  if (writable) {
    FileHandle file = Open(path, GENERIC_READ | GENERIC_WRITE, kShareReadWrite, OPEN_ALWAYS);
    if (file != kNoFile) return file;
    writable = false;
  }
  return Open(path, GENERIC_READ, kShareReadWrite, OPEN_EXISTING);
}

FileHandle native::OpenFileRead(const std::string& path, bool& missing) {
  QuietErrorMode quiet;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, kShareReadWrite, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  return Wrap(file);
}

bool RewindFile(FileHandle file) {
  QuietErrorMode quiet;
  LARGE_INTEGER start{};
  return SetFilePointerEx(Native(file), start, nullptr, FILE_BEGIN) != 0;
}

FileHandle native::CreateNewFile(const std::string& path) {
  return Open(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW);
}

void CloseFile(FileHandle file) {
  if (file == kNoFile) return;
  QuietErrorMode quiet;
  CloseHandle(Native(file));
}

bool native::WriteToFile(FileHandle file, const char* bytes, size_t count) {
  QuietErrorMode quiet;
  while (count > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(count, kLargestTransfer));
    DWORD written = 0;
    if (!WriteFile(Native(file), bytes, chunk, &written, nullptr) || written == 0) return false;
    bytes += written;
    count -= written;
  }
  return true;
}

bool native::FlushToDisk(FileHandle file) {
  QuietErrorMode quiet;
  return FlushFileBuffers(Native(file)) != 0;
}

// NTFS keeps a folder's entries in its log, which the flush of a file made
// there writes through as well.
bool native::FlushFolderToDisk(const std::string&) {
  return true;
}

bool native::ReadFromFile(FileHandle file, char* bytes, size_t count, size_t& got) {
  QuietErrorMode quiet;
  DWORD done = 0;
  DWORD wanted = static_cast<DWORD>(std::min<size_t>(count, kLargestTransfer));
  bool read = ReadFile(Native(file), bytes, wanted, &done, nullptr) != 0;
  got = read ? done : 0;
  return read;
}

// A read at an offset moves the file's position: it is put back afterwards.
bool native::ReadFromFileAt(FileHandle file, char* bytes, size_t count, uint64_t offset,
                            size_t& got) {
  QuietErrorMode quiet;
  got = 0;
  LARGE_INTEGER here{};
  LARGE_INTEGER none{};
  if (!SetFilePointerEx(Native(file), none, &here, FILE_CURRENT)) return false;
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD done = 0;
  DWORD wanted = static_cast<DWORD>(std::min<size_t>(count, kLargestTransfer));
  bool read =
      ReadFile(Native(file), bytes, wanted, &done, &at) != 0 || GetLastError() == ERROR_HANDLE_EOF;
  SetFilePointerEx(Native(file), here, nullptr, FILE_BEGIN);
  got = read ? done : 0;
  return read;
}

int64_t native::FileLength(FileHandle file) {
  QuietErrorMode quiet;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(Native(file), &size)) return -1;
  return size.QuadPart;
}

bool native::SetFileTimes(FileHandle file, uint64_t utcFileTime) {
  QuietErrorMode quiet;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(utcFileTime);
  time.dwHighDateTime = static_cast<DWORD>(utcFileTime >> 32);
  return SetFileTime(Native(file), &time, &time, &time) != 0;
}

// NTFS hands the creation time of a name that was just removed or replaced on
// to the file that takes the name (file name tunnelling), so a file moved over
// another would carry the other's creation time: the times are set afterwards.
bool TimesSurviveMoveOver() {
  return false;
}

}  // namespace platform
