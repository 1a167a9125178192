#include "server/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "list/listed_name.h"

namespace server {

namespace {

// Opens a folder below an open folder; a link in its place is refused.
platform::Descriptor OpenSubfolder(int parent, const std::string& name) {
  return platform::Descriptor(
      openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
  const FileTaker* take = nullptr;
  char separator = '\\';
  FolderContents* contents = nullptr;
  std::vector<std::string> prefix;  // the folder being read, below the top
  size_t prefixLength = 0;          // the prefix joined, one byte between parts
  bool interrupted = false;
};

size_t LengthWith(const Walk& walk, const std::string& name) {
  return walk.prefixLength + (walk.prefix.empty() ? 0 : 1) + name.size();
}

void ReadSubfolder(Walk& walk, platform::Descriptor folder);

// Goes into the subfolder, unless no name in it could be long enough to list.
void EnterSubfolder(Walk& walk, int parent, const std::string& name) {
  size_t length = LengthWith(walk, name);
  walk.prefix.push_back(name);
  std::swap(walk.prefixLength, length);
  // A file in the folder adds a separator and at least one byte.
  if (walk.prefixLength + 2 > walk.longestName) {
    walk.contents->tooDeep.push_back(listing::JoinedName(walk.prefix, walk.separator));
  } else {
    platform::Descriptor child = OpenSubfolder(parent, name);
    if (child)
      ReadSubfolder(walk, std::move(child));
    else if (IsLastingFailure(errno))
      walk.contents->unreadable.push_back(listing::JoinedName(walk.prefix, walk.separator));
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
  if (S_ISREG(info.st_mode)) {
    FileState state = StateOf(info);
    FolderFile file{walk.prefix, LastWriteFileTime(state), state};
    if (*walk.take)
      (*walk.take)(file);
    else
      walk.contents->files.push_back(std::move(file));
  } else {
    walk.contents->passedOver.push_back(listing::JoinedName(walk.prefix, walk.separator));
  }
  walk.prefix.pop_back();
}

void ReadSubfolder(Walk& walk, platform::Descriptor folder) {
  if (*walk.visit) (*walk.visit)(folder.Get(), walk.prefix);
  platform::Directory entries = platform::EntriesOf(std::move(folder));
  if (!entries) {
    walk.interrupted = true;
    return;
  }
  while (!walk.interrupted) {
    errno = 0;
    struct dirent* item = readdir(entries.Get());
    if (item == nullptr) {
      if (errno != 0) walk.interrupted = true;
      break;
    }
    ReadEntry(walk, dirfd(entries.Get()), item->d_name);
  }
}

}  // namespace

FolderRead ReadFolder(const std::string& folder, size_t longestName, FolderContents& contents,
                      const FolderVisitor& visit, const FileTaker& take, char separator) {
  return ReadFolderEntry(folder, {}, longestName, contents, visit, take, separator);
}

FolderRead ReadFolderEntry(const std::string& folder, const std::vector<std::string>& components,
                           size_t longestName, FolderContents& contents, const FolderVisitor& visit,
                           const FileTaker& take, char separator) {
  contents = {};
  platform::Descriptor top(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) {
    bool gone = errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG;
    return gone || IsLastingFailure(errno) ? FolderRead::Unreadable : FolderRead::Interrupted;
  }
  Walk walk;
  walk.longestName = longestName;
  walk.visit = &visit;
  walk.take = &take;
  walk.separator = separator;
  walk.contents = &contents;
  if (components.empty()) {
    ReadSubfolder(walk, std::move(top));
    return walk.interrupted ? FolderRead::Interrupted : FolderRead::Complete;
  }
  // The folders on the way, each opened below the last without following a link.
  platform::Descriptor parent = std::move(top);
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    platform::Descriptor next = OpenSubfolder(parent.Get(), components[i]);
    if (!next) {
      // Gone, no folder, a link, or a folder that may not be read (its
      // parent's reading tells that): nothing of it is listed.
      bool gone = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
      return gone || IsLastingFailure(errno) ? FolderRead::Complete : FolderRead::Interrupted;
    }
    parent = std::move(next);
    walk.prefix.push_back(components[i]);
    walk.prefixLength += (i > 0 ? 1 : 0) + components[i].size();
  }
  ReadEntry(walk, parent.Get(), components.back().c_str());
  return walk.interrupted ? FolderRead::Interrupted : FolderRead::Complete;
}

std::string FolderProblem(const std::string& folder) {
  platform::Descriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return opened ? "" : std::strerror(errno);
}

}  // namespace server
