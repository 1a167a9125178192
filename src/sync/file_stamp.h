// File stamps: a file's last-write time as the 14-digit text YYYYMMDDhhmmss in
// local time, the form the update list carries for every file.
#pragma once

#include <cstdint>
#include <string>

namespace syncing {

// The stamp of the first entry that a find-first search for the path finds (a
// file or a directory; wildcards in the last part of the path are honoured);
// the empty text when nothing is found or its time cannot be converted.
std::string GetFileStamp(const std::string& path);

// Gives the file (created empty when missing) the creation, last-access and
// last-write time that the stamp names. Fields that form no valid date and time,
// and a file that cannot be opened for writing, leave its times unchanged.
void SetFileStamp(const std::string& path, const std::string& stamp);

// The UTC file time that SetFileStamp gives a file for the stamp; false when
// the stamp's fields form no valid date and time.
bool StampToFileTime(const std::string& stamp, uint64_t& utcFileTime);

// The stamp of a UTC file time (100-nanosecond ticks since 1601-01-01), in the
// local time that GetFileStamp uses; the empty text when it cannot be converted.
std::string FileTimeToStamp(uint64_t utcFileTime);

// A file's last-write time as a UTC instant, whole seconds since 1970 (the
// form a signed release gives); false when the file is not found.
bool GetFileInstant(const std::string& path, int64_t& instant);

// The UTC file time of a UTC instant (whole seconds since 1970); false when no
// file can have that time.
bool InstantToFileTime(int64_t instant, uint64_t& utcFileTime);

// Gives the file the creation, last-access and last-write time of the UTC
// instant, whatever the local time's zone or season; like SetFileStamp, a file
// that cannot be opened for writing keeps its times.
void SetFileInstant(const std::string& path, int64_t instant);

}  // namespace syncing
