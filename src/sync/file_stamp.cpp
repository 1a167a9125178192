#include "sync/file_stamp.h"

#include <cstdint>

#include "platform/file_system.h"
#include "platform/file_time.h"
#include "stamp/stamp_text.h"

namespace syncing {

// The stamps' text and its conversions are stamp/stamp_text.h's: here the
// files are read and given their times.

std::string GetFileStamp(const std::string& path, bool* link, bool* folderMissing) {
  // A search rather than an open: a file that another process holds open or
  // locked still gives its stamp.
  platform::DirectoryEntry entry;
  bool found = platform::FindFirstEntry(path, platform::EntryKinds::Any, entry);
  if (link) *link = entry.link;
  if (folderMissing) *folderMissing = entry.folderMissing;
  if (!found) return "";
  return stamp::FileTimeToStamp(entry.lastWriteTime);
}

void SetFileStamp(const std::string& path, const std::string& stamp) {
  bool writable = false;
  platform::FileHandle file = platform::OpenFileForTimes(path, writable);
  if (file == platform::kNoFile) return;
  uint64_t utc = 0;
  if (writable && stamp::StampToFileTime(stamp, utc)) platform::SetFileTimes(file, utc);
  platform::CloseFile(file);
}

bool GetFileInstant(const std::string& path, int64_t& instant, bool* link, bool* folderMissing) {
  platform::DirectoryEntry entry;
  bool found = platform::FindFirstEntry(path, platform::EntryKinds::Any, entry);
  if (link) *link = entry.link;
  if (folderMissing) *folderMissing = entry.folderMissing;
  if (!found) return false;
  instant = platform::InstantOfFileTime(entry.lastWriteTime);
  return true;
}

void SetFileInstant(const std::string& path, int64_t instant) {
  uint64_t ticks = 0;
  if (!stamp::InstantToFileTime(instant, ticks)) return;
  bool writable = false;
  platform::FileHandle file = platform::OpenFileForTimes(path, writable);
  if (file == platform::kNoFile) return;
  if (writable) platform::SetFileTimes(file, ticks);
  platform::CloseFile(file);
}

}  // namespace syncing
