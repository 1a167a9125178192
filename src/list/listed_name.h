// The names an update list may carry: which of them the program fetches and
// writes into the destination folder, and which it skips without a request;
// the names of the program's own files, which no list line may name; and how
// a name is made of its components.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace listing {

// The file in the destination folder where a program built with the
// publisher's key keeps the highest release version it has taken. No list
// line may name it (nor the draft it is written into first), whatever the
// letter case, or the state could be fetched over.
constexpr char kReleaseStateName[] = "~farnolix.release";
// The mark of a post-update command still owed (sync/command_marker.h); no
// list line may name it either.
constexpr char kCommandMarkName[] = "~farnolix.command";
// A file of lines that is replaced whole (the release state, the server's
// signature manifest) is written beside its place first, under its own name
// and this suffix, and then moved over it: a run broken off half way leaves
// the old file or the new one.
constexpr char kDraftSuffix[] = ".new";

// The separator of a listed name's components, in the list and in requests.
constexpr char kNameSeparator = '\\';

// Whether a listed name names a file inside the destination folder that may be
// fetched and written there: not empty, not absolute, no ".." component, no
// drive or stream colon, no control byte to break the request, and a name that
// the file system can hold as a plain file (platform/file_names.h), and not
// one of the program's own files (the release state, the command mark).
bool IsSafeListedName(const std::string& name);

// A name below a folder's name: the separator between them, none when the
// folder's name is empty (the top of the tree).
std::string NameBelow(std::string_view folder, std::string_view name, char separator);

// A name of its components, each below the ones before it.
std::string JoinedName(const std::vector<std::string>& components, char separator);

}  // namespace listing
