#include "server/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// How the entries of one folder could be read.
enum class Entries {
  Read,
  Denied,  // the folder may not be searched: no entry of it can be looked at
};

Entries ReadSubfolder(Walk& walk, platform::Descriptor folder);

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
    if (child) {
      if (ReadSubfolder(walk, std::move(child)) == Entries::Denied)
        walk.contents->unreadable.push_back(listing::JoinedName(walk.prefix, walk.separator));
    } else if (IsLastingFailure(errno)) {
      walk.contents->unreadable.push_back(listing::JoinedName(walk.prefix, walk.separator));
    } else {
      walk.interrupted = true;
    }
  }
  std::swap(walk.prefixLength, length);
  walk.prefix.pop_back();
}

// Whether the server may read the regular file: its mode lets everyone read
// it, or the system says the server's user may. Only the files that not
// everyone may read cost the question.
enum class Access { Readable, Denied, Gone, Failed };
Access FileAccess(int folder, const char* name, const struct stat& info) {
  if ((info.st_mode & S_IROTH) != 0) return Access::Readable;
  if (faccessat(folder, name, R_OK, AT_EACCESS) == 0) return Access::Readable;
  if (IsLastingFailure(errno)) return Access::Denied;
  return errno == ENOENT ? Access::Gone : Access::Failed;
}

// Reads one entry of the open folder; Denied when the folder may not be
// searched, so that its entries cannot be looked at.
Entries ReadEntry(Walk& walk, int folder, const char* entryName) {
  std::string name = entryName;
  if (name == "." || name == "..") return Entries::Read;
  struct stat info {};
  if (fstatat(folder, entryName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (IsLastingFailure(errno)) return Entries::Denied;
    // An entry removed since the folder was listed is simply not there.
    if (errno != ENOENT) walk.interrupted = true;
    return Entries::Read;
  }
  if (S_ISDIR(info.st_mode)) {
    EnterSubfolder(walk, folder, name);
    return Entries::Read;
  }
  walk.prefix.push_back(name);
  Access access = S_ISREG(info.st_mode) ? FileAccess(folder, entryName, info) : Access::Readable;
  if (!S_ISREG(info.st_mode)) {
    walk.contents->passedOver.push_back(listing::JoinedName(walk.prefix, walk.separator));
  } else if (access == Access::Denied) {
    walk.contents->unreadableFiles.push_back(listing::JoinedName(walk.prefix, walk.separator));
  } else if (access == Access::Failed) {
    walk.interrupted = true;
  } else if (access == Access::Readable) {
    FileState state = StateOf(info);
    FolderFile file{walk.prefix, LastWriteFileTime(state), state};
    if (*walk.take)
      (*walk.take)(file);
    else
      walk.contents->files.push_back(std::move(file));
  }
  walk.prefix.pop_back();
  return Entries::Read;
}

Entries ReadSubfolder(Walk& walk, platform::Descriptor folder) {
  if (*walk.visit) (*walk.visit)(folder.Get(), walk.prefix);
  platform::Directory entries = platform::EntriesOf(std::move(folder));
  if (!entries) {
    walk.interrupted = true;
    return Entries::Read;
  }
  while (!walk.interrupted) {
    errno = 0;
    struct dirent* item = readdir(entries.Get());
    if (item == nullptr) {
      if (errno != 0) walk.interrupted = true;
      break;
    }
    if (ReadEntry(walk, dirfd(entries.Get()), item->d_name) == Entries::Denied)
      return Entries::Denied;
  }
  return Entries::Read;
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
    if (ReadSubfolder(walk, std::move(top)) == Entries::Denied) return FolderRead::Unreadable;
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
  // A folder on the way that may not be searched gives nothing; its own
  // reading tells that.
  ReadEntry(walk, parent.Get(), components.back().c_str());
  return walk.interrupted ? FolderRead::Interrupted : FolderRead::Complete;
}

FileIdentity IdentityAt(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return {};
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

FileIdentity IdentityOfOpen(int fd) {
  struct stat info {};
  if (fd < 0 || fstat(fd, &info) != 0) return {};
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

OpenFolder::OpenFolder(platform::Descriptor fd, std::string openedBy)
    : fd_(std::move(fd)),
      path_("/proc/self/fd/" + std::to_string(fd_.Get())),
      openedBy_(std::move(openedBy)),
      identity_(IdentityOfOpen(fd_.Get())) {}

std::shared_ptr<const OpenFolder> OpenFolder::Open(const std::string& path) {
  platform::Descriptor fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  return std::shared_ptr<const OpenFolder>(new OpenFolder(std::move(fd), path));
}

std::string OpenFolder::Location() const {
  char location[4096];
  ssize_t length = readlink(path_.c_str(), location, sizeof location);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof location) return openedBy_;
  return std::string(location, static_cast<size_t>(length));
}

std::string FolderProblem(const std::string& folder) {
  platform::Descriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return opened ? "" : std::strerror(errno);
}

}  // namespace server
