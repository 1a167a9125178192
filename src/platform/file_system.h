// The file system. Paths are byte strings handed over unchanged (a backslash
// separates folders on every system). File times are counted as Windows counts
// them: 100-nanosecond ticks since 1601-01-01 00:00 UTC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

using FileHandle = intptr_t;
constexpr FileHandle kNoFile = -1;

enum class EntryKinds {
  Any,                // every entry, hidden and system ones included
  VisibleFiles,       // plain files that are neither hidden nor system
  VisibleFilesOrDirs  // the same, and directories that are neither hidden nor system
};

// The longest path, in bytes, that the file system takes.
constexpr size_t kLongestPath = 32767;

struct DirectoryEntry {
  // UTC file time; above kLargestFileTime (file_time.h) when the system's own time of the
  // entry lies outside what a file time can hold (before 1601, or too late).
  uint64_t lastWriteTime = 0;
  // Whether the entry is itself a link that leads to another one (a symbolic
  // link, or on Windows any reparse point such as a junction). For a path
  // without wildcards it is set even where the search finds nothing because
  // the link leads nowhere.
  bool link = false;
  // For a path without wildcards, set where the search finds nothing because
  // the folder that would hold the entry does not exist (or is no folder), so
  // that no entry of that name can be made there either.
  bool folderMissing = false;
};

// Find-first search: the last part of the pattern may hold * and ?. True when an
// entry of the kinds asked for matches; the search is ended at once.
bool FindFirstEntry(const std::string& pattern, EntryKinds kinds, DirectoryEntry& entry);
// The names of every entry of the kinds asked for that the pattern matches, in
// the order the system lists them.
std::vector<std::string> MatchingNames(const std::string& pattern, EntryKinds kinds);

bool RemoveFile(const std::string& path);
bool MakeDirectory(const std::string& path);
// Replaces target by source in one step (the target may exist). A read-only
// target is never replaced, whoever runs the program: false.
bool MoveOver(const std::string& source, const std::string& target);

// Opens for reading and writing, or for reading only where writing is denied,
// creating the file when it is missing; other processes may read and write it
// meanwhile.
FileHandle OpenFileForTimes(const std::string& path, bool& writable);
// Opens an existing file for reading only.
FileHandle OpenFileRead(const std::string& path);
// The same; where it fails, missing tells whether that is because no entry of
// that name exists (rather than one that cannot be opened, or a folder).
FileHandle OpenFileRead(const std::string& path, bool& missing);
// Puts the file's position back at its start.
bool RewindFile(FileHandle file);
// Creates a new file that must not exist yet, for writing; others may read it.
FileHandle CreateNewFile(const std::string& path);
void CloseFile(FileHandle file);

bool WriteToFile(FileHandle file, const char* bytes, size_t count);
// Writes what the system holds of the file, its bytes and its times, through
// to the disk, so that a loss of power keeps it.
bool FlushToDisk(FileHandle file);
// The same for the entries of a folder (written with a separator at its end):
// a file just made there keeps its name after a loss of power.
bool FlushFolderToDisk(const std::string& folder);
// Reads up to count bytes; 0 at the end of the file or on failure.
size_t ReadFromFile(FileHandle file, char* bytes, size_t count);
// The same, telling a failure (false) from the end of the file (true, got 0).
bool ReadFromFile(FileHandle file, char* bytes, size_t count, size_t& got);
// Reads up to count bytes from offset on, leaving the file's position as it
// was; false on failure, got 0 at or past the end.
bool ReadFromFileAt(FileHandle file, char* bytes, size_t count, uint64_t offset, size_t& got);
// The file's length as the file system reports it; -1 on failure.
int64_t FileLength(FileHandle file);
// Sets creation (where the system keeps one), last-access and last-write time.
bool SetFileTimes(FileHandle file, uint64_t utcFileTime);
// Whether the times set on a file survive when MoveOver puts it in another's
// place. Where a name that was just replaced hands its old creation time on
// to the file that takes it, they do not, and the times are set afterwards.
bool TimesSurviveMoveOver();

}  // namespace platform
