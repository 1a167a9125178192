// The POSIX system's own handles, owned: a file descriptor, and a folder's
// entry stream (which owns the descriptor it was opened on).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include "platform/owned.h"

namespace platform {

struct DescriptorTraits {
  using Handle = int;
  static constexpr Handle kNone = -1;
  static void Close(Handle fd) { close(fd); }
};
using Descriptor = Owned<DescriptorTraits>;

struct DirectoryTraits {
  using Handle = DIR*;
  static constexpr Handle kNone = nullptr;
  static void Close(Handle folder) { closedir(folder); }
};
using Directory = Owned<DirectoryTraits>;

// The entry stream of the open folder, which takes the descriptor over; none
// (and the descriptor closed) when the system gives none.
inline Directory EntriesOf(Descriptor folder) {
  DIR* entries = fdopendir(folder.Get());
  if (entries == nullptr) return Directory();
  folder.Release();
  return Directory(entries);
}

}  // namespace platform
