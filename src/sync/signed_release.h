// The release check of a program built with the publisher's key: before
// anything is fetched, the whole list must be one release that the publisher
// signed, that has not expired and that is no older than the newest release
// this destination has taken.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_system.h"

#include "list/list_line.h"
#include "signature/release.h"

namespace syncing {

// Why a keyed program fetches nothing from a list.
enum class ListRefusal {
  None,        // the list is a release the program takes
  BadKey,      // the key built into the program does not parse
  NotSigned,   // no release line, a line that is not as signed, or another key
  Expired,     // the release's expiry has passed by the program's clock
  RolledBack,  // an older release than one already taken here
};

// Takes the list's release: reads the open list file through from its
// position, checks its release against the raw public key, the UTC instant now
// and the destination's state file, and on acceptance writes the release's
// version into the state file. A state file
// that is there but cannot be read, or holds anything but a version, refuses
// the list as NotSigned. Lines with an empty third field belong to no release
// and are never fetched. The file stays open, for its caller to read again
// what was checked.
ListRefusal TakeListRelease(platform::FileHandle listFile, const std::string& rawKey,
                            const std::string& destination, int64_t now);

// The signed facts of a list line; false for a line that no release covers.
bool SignedFactsOf(const listing::ListEntry& entry, signature::SignedFileFacts& facts);

// The highest release version the destination has taken; 0 for none (no
// state file); nothing when the state file is there but cannot be read or
// holds anything but a version.
std::optional<uint64_t> TakenReleaseVersion(const std::string& destination);

}  // namespace syncing
