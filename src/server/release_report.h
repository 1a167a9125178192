// What the publisher hears of the folder's release: which files need signing
// again, and whether programs built with the publisher's key take it.
#pragma once

#include <cstdint>
#include <string>

#include "server/publication.h"

namespace server {

// The release's version and expiry, then one line per file that needs
// signing again (unsigned, changed since signing, gone), names escaped; a
// line that says so when the folder has no release. Empty when nothing is
// signed and nothing needs to be.
std::string ReleaseReport(const Publication& publication, int64_t now);

// One line per file of the folder that no keyed program would get, served
// here or through an export for nginx, beyond what ReleaseReport tells: files
// that changed since signing or are not signed and were written within the
// settling time (nowNs and quietNs in nanoseconds; a server that sees them
// change holds them back until they are quiet), names left out of the list (a
// code page that cannot hold them, among other reasons) and names that an
// export cannot carry. Empty when there is none.
std::string UndeliveredReport(const Publication& publication, int64_t nowNs, int64_t quietNs);

// Whether a program built with the publisher's key would take the list as it
// goes out now: there is a release, and it has not expired.
bool ReleaseWouldBeTaken(const Publication& publication, int64_t now);

}  // namespace server
