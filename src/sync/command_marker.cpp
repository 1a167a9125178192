#include "sync/command_marker.h"

#include "list/listed_name.h"
#include "platform/file_names.h"
#include "platform/file_system.h"

namespace syncing {

namespace {

std::string MarkPath(const std::string& destination) {
  return destination + "\\" + listing::kCommandMarkName;
}

}  // namespace

bool CommandOwed(const std::string& destination) {
  platform::DirectoryEntry entry;
  return platform::FindFirstEntry(MarkPath(destination), platform::EntryKinds::Any, entry);
}

// The mark holds nothing: its name alone tells. Both the file and its entry in
// the folder go to the disk before any file is replaced, so that no loss of
// power keeps a replacement and loses the mark.
bool MarkCommandOwed(const std::string& destination) {
  std::string path = MarkPath(destination);
  platform::FileHandle file = platform::CreateNewFile(path);
  if (file == platform::kNoFile) return false;
  platform::FlushToDisk(file);
  platform::CloseFile(file);
  platform::FlushFolderToDisk(platform::FolderOf(path));
  return true;
}

void ClearCommandOwed(const std::string& destination) {
  platform::RemoveFile(MarkPath(destination));
}

}  // namespace syncing
