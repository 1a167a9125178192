// The names an update list may carry: which of them the program fetches and
// writes into the destination folder, and which it skips without a request.
#pragma once

#include <string>

namespace syncing {

// The file in the destination folder where a program built with the
// publisher's key keeps the highest release version it has taken. No list
// line may name it (nor the draft it is written into first), whatever the
// letter case, or the state could be fetched over.
constexpr char kReleaseStateName[] = "~farnolix.release";
// The mark of a post-update command still owed (sync/command_marker.h); no
// list line may name it either.
constexpr char kCommandMarkName[] = "~farnolix.command";

// Whether a listed name names a file inside the destination folder that may be
// fetched and written there: not empty, not absolute, no ".." component, no
// drive or stream colon, no control byte to break the request, and a name that
// the file system can hold as a plain file (platform/file_names.h), and not
// one of the program's own files (the release state, the command mark).
bool IsSafeListedName(const std::string& name);

}  // namespace syncing
