// What a publication keeps across the runs of the server and its exports: the
// zone its stamps are in, and per listed name the version listed last with
// the time it was listed under. A name whose content changes is always listed
// later than before, whatever time the publisher's copy left on the file, so
// that every client that took the earlier version fetches the new one.
//
// The state lives in a folder of its own (--state), which the server may
// write while the published folder stays read-only to it: the file "zone"
// holds the zone's name, "stamps" the versions listed, one line each,
// appended as they are listed (a later line of a name stands for it), and
// "lock" keeps two runs from writing at once. Without a folder the state
// lasts as long as the run.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/posix/descriptors.h"
#include "server/file_reading.h"
#include "server/outcome.h"

namespace server {

// Whether two states of a file are one version: the same length and
// last-write time, and no rewrite in place (the same file with another change
// time). A copy elsewhere that kept length and time (a folder switched in
// with an unchanged file) is the same version.
bool IsSameVersion(const FileState& listed, const FileState& now);

// The time a version is listed under, as a UTC file time of whole seconds:
// its own last-write time, unless an earlier version of the name was listed
// at that time or later; then one second after the latest listed.
uint64_t LaterListedTime(uint64_t ownTime, bool listedBefore, uint64_t latestListed);

class PublicationState {
 public:
  PublicationState() = default;
  PublicationState(const PublicationState&) = delete;
  PublicationState& operator=(const PublicationState&) = delete;

  // Takes the state folder (made when missing, its parent must exist) and
  // reads what it holds; an empty path keeps the state in memory only.
  Outcome Open(const std::string& folder);
  bool Kept() const { return !folder_.empty(); }
  const std::string& Folder() const { return folder_; }

  // The zone recorded, or the empty text.
  const std::string& Zone() const { return zone_; }
  // Records the zone as the publication's.
  Outcome RecordZone(const std::string& zone);

  // The UTC file time (whole seconds) the version of the listed name goes out
  // with; remembered, and kept by the next Flush.
  uint64_t ListedTime(const std::string& name, const FileState& version);
  // Writes what was listed since the last Flush into the state folder and
  // onto the disk, with what other runs wrote meanwhile taken in. A list goes
  // out only after its versions were kept.
  Outcome Flush();

  size_t Names() const { return listed_.size(); }

 private:
  struct Listed {
    FileState version;
    uint64_t time = 0;    // the time this version is listed under
    uint64_t latest = 0;  // the latest time the name was ever listed under
  };
  void Take(const std::string& name, const FileState& version, uint64_t time);
  Outcome ReadStamps(bool fromStart);
  Outcome Compact();

  std::string folder_;
  std::string zone_;
  std::unordered_map<std::string, Listed> listed_;
  std::string pending_;  // lines not yet written
  platform::Descriptor lock_;
  platform::Descriptor stamps_;
  uint64_t stampsInode_ = 0;
  int64_t readUpTo_ = 0;  // the bytes of the stamps file taken in
  size_t lines_ = 0;      // the lines of the stamps file
};

// The zone a run lists in, and what it says of it at its start.
struct ZoneChoice {
  std::string zone;  // the TZ value to list in; empty: the system's local time
  std::string note;  // the line that says which zone, or the warning that none
  bool warning = false;
};

// Settles the run's zone: the one given (--zone), else the environment's TZ,
// must be the one recorded in the state, if any; the first zone given is
// recorded. Fails, naming both, when they differ.
Outcome ChooseZone(const std::string& given, const char* environmentTz, PublicationState& state,
                   ZoneChoice& choice);

// Whether the text is a zone that --zone takes: a name of the system's zone
// database (Europe/Madrid, UTC) or a POSIX rule (CET-1CEST,M3.5.0,M10.5.0/3).
bool IsKnownZone(const std::string& zone);

}  // namespace server
