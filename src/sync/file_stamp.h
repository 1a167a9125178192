// File stamps of files: a file's last-write time read and set as the 14-digit
// text YYYYMMDDhhmmss in local time (stamp/stamp_text.h), the form the update
// list carries for every file.
#pragma once

#include <cstdint>
#include <string>

namespace syncing {

// The stamp of the first entry that a find-first search for the path finds (a
// file or a directory; wildcards in the last part of the path are honoured);
// the empty text when nothing is found or its time cannot be converted. With
// link given, it tells whether the entry of that name is itself a link; with
// folderMissing given, whether the folder that would hold it does not exist.
std::string GetFileStamp(const std::string& path, bool* link = nullptr,
                         bool* folderMissing = nullptr);

// Gives the file (created empty when missing) the creation, last-access and
// last-write time that the stamp names. Fields that form no valid date and time,
// and a file that cannot be opened for writing, leave its times unchanged.
void SetFileStamp(const std::string& path, const std::string& stamp);

// A file's last-write time as a UTC instant, whole seconds since 1970 (the
// form a signed release gives); false when the file is not found. With link
// and folderMissing given, they tell what GetFileStamp's do.
bool GetFileInstant(const std::string& path, int64_t& instant, bool* link = nullptr,
                    bool* folderMissing = nullptr);

// Gives the file the creation, last-access and last-write time of the UTC
// instant, whatever the local time's zone or season; like SetFileStamp, a file
// that cannot be opened for writing keeps its times.
void SetFileInstant(const std::string& path, int64_t instant);

}  // namespace syncing
