// The signature manifest: the release that farnolix-server --sign made of the
// folder, kept in a file at the top of the folder so that it travels with the
// folder to the machines that serve it. Serving reads it, never the key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/file_reading.h"
#include "server/outcome.h"
#include "signature/release.h"

namespace server {

// Never listed or served as a file of the publication.
constexpr char kManifestName[] = ".farnolix-signatures";

// Whether a top-level name of the folder belongs to the manifest (the manifest
// itself and the file it is written into before it takes its place).
bool IsManifestName(const std::string& topLevelName);

struct SignedEntry {
  std::string name;  // as listed
  signature::SignedFileFacts facts;
  std::string field;  // the third field of its list line
};

struct Release {
  signature::ReleaseFacts facts;
  std::string line;                // the release line of the list
  std::vector<SignedEntry> files;  // in list order
};

// The manifest's text: the release line, then one line per signed file as the
// list carries it but with an empty field 2 (name, TAB, TAB, field, CR LF).
std::string ManifestText(const signature::ReleaseFacts& facts,
                         const std::vector<SignedEntry>& files);

// The largest manifest taken, 320 MiB: a line is at most 314 bytes (a name of
// 200 bytes, two TABs, the field of 101 bytes, CR LF), so a folder of a
// million files with names of the longest kind fits, while a file that is no
// manifest (a mistake, or a sparse file of many gigabytes) never makes the
// server take memory it may not have.
constexpr int64_t kLargestManifest = int64_t{320} << 20;

// The folder's release. A folder without a manifest has none: done, with an
// empty release (no line). A manifest that cannot be taken (too large,
// unreadable, no memory, not a release) fails and leaves the release empty.
Outcome ReadManifest(const std::string& folder, Release& release);

// The folder's release as last read, with the version of the manifest it was
// read from: the manifest is read again only when it changed (another file,
// another length or other times).
struct KeptRelease {
  bool known = false;  // read at least once, and not cut short by a lack of memory
  bool present = false;
  FileState state;
  Release release;
  Outcome outcome = Outcome::Done();
};

// Brings the kept release up to date with the folder's manifest; true when it
// changed.
bool ReadManifestIfChanged(const std::string& folder, KeptRelease& kept);

}  // namespace server
