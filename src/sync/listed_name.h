// The names an update list may carry: which of them the program fetches and
// writes into the destination folder, and which it skips without a request.
#pragma once

#include <string>

// Whether a listed name names a file inside the destination folder that may be
// fetched and written there: not empty, not absolute, no ".." component, no
// drive or stream colon, no control byte or byte that no Windows file name may
// hold, no Windows device name as a component.
bool IsSafeListedName(const std::string& name);
