// The names an update list may carry: which of them the program fetches and
// writes into the destination folder, and which it skips without a request.
#pragma once

#include <string>

// Whether a listed name names a file inside the destination folder that may be
// fetched and written there: not empty, not absolute, no ".." component, no
// drive or stream colon, no control byte to break the request, and a name that
// the file system can hold as a plain file (platform/file_names.h).
bool IsSafeListedName(const std::string& name);
