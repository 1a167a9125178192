// File stamps as text: a file's last-write time as the 14-digit text
// YYYYMMDDhhmmss in local time, the form the update list carries for every
// file, and the UTC instants (whole seconds since 1970) that signed releases
// give, and the clock's instant. No file is touched: the program's file stamps and the
// server's lists both use them.
#pragma once

#include <cstdint>
#include <string>

namespace stamp {

// The UTC file time that a file given the stamp gets; false when the stamp's
// fields form no valid date and time. Each field is read from its place (a
// group that reaches past the end holds what exists), and local time is UTC
// moved by the one offset in force while the program runs, for every date.
bool StampToFileTime(const std::string& text, uint64_t& utcFileTime);

// The stamp of a UTC file time (100-nanosecond ticks since 1601-01-01), in
// the same local time; the empty text when it cannot be converted.
// Milliseconds are cut off, never rounded into the seconds.
std::string FileTimeToStamp(uint64_t utcFileTime);

// The UTC file time of a UTC instant (whole seconds since 1970); false when no
// file can have that time.
bool InstantToFileTime(int64_t instant, uint64_t& utcFileTime);

// The clock as a UTC instant, for a release's expiry and its checks.
int64_t UtcNow();

}  // namespace stamp
