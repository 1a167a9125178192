// The signature manifest: the release that farnolix-server --sign made of the
// folder, kept in a file at the top of the folder so that it travels with the
// folder to the machines that serve it. Serving reads it, never the key.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/code_page.h"
#include "server/file_reading.h"
#include "server/outcome.h"
#include "signature/release.h"

namespace server {

// Never listed or served as a file of the publication.
constexpr char kManifestName[] = ".farnolix-signatures";

// Whether a top-level name of the folder belongs to the manifest (the manifest
// itself and the file it is written into before it takes its place).
bool IsManifestName(const std::string& topLevelName);

// Which file a signed version was, beyond what the release signs: a file
// written again and given its old length and last-write time back is another
// file or has another change time. Kept in the manifest only, never in the
// list.
struct SignedVersion {
  bool known = false;  // false in a manifest written without it
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t changedNs = 0;
};

struct SignedEntry {
  std::string name;  // as listed
  signature::SignedFileFacts facts;
  std::string field;  // the third field of its list line
  SignedVersion version;
};

// Where and how the release was signed. The identities of its files only mean
// something in the folder that was signed: a copy of the folder (another
// machine, another folder) has other files with other change times.
struct SigningPlace {
  // The code page the names were signed in ("windows-1252", "850"), "stored"
  // for names signed as the folder stores them; empty when not recorded.
  std::string names;
  bool folderKnown = false;
  uint64_t folderDevice = 0;
  uint64_t folderInode = 0;
};

struct Release {
  signature::ReleaseFacts facts;
  std::string line;                // the release line of the list
  std::vector<SignedEntry> files;  // in list order
  SigningPlace place;
  // The manifest lies in the folder that was signed: the files' identities
  // and change times are compared too.
  bool inSignedFolder = false;
};

// The text that records names listed in the code page (none: as stored).
std::string NamesRecord(const CodePage* names);

// The manifest's text: the release line, then one line per signed file as the
// list carries it but with an empty field 2 (name, TAB, TAB, field, CR LF).
// Where the signing's place and a file's version are known they follow as a
// fourth field, which the list never carries.
std::string ManifestText(const signature::ReleaseFacts& facts,
                         const std::vector<SignedEntry>& files, const SigningPlace& place = {});

// The largest manifest taken, 384 MiB: a line is at most 390 bytes (a name of
// 200 bytes, two TABs, the field of 101 bytes, the version of up to 76 bytes
// after a TAB, CR LF), so a folder of a million files with names of the
// longest kind fits, while a file that is no manifest (a mistake, or a sparse
// file of many gigabytes) never makes the server take memory it may not have.
constexpr int64_t kLargestManifest = int64_t{384} << 20;

// The folder's release. A folder without a manifest has none: done, with an
// empty release (no line). A manifest that cannot be taken (too large,
// unreadable, no memory, not a release) fails and leaves the release empty.
Outcome ReadManifest(const std::string& folder, Release& release);
// The same for a list that gives its names in the code page (none: as
// stored): a release whose names were signed in another code page would list
// its files under names that this list does not give, and is refused with
// what to do.
Outcome ReadManifestListedIn(const std::string& folder, const CodePage* names, Release& release);

// Why a release signed in the recorded code page cannot go out in a list of
// the given one; empty when it can (the same code page, nothing recorded, or
// only ASCII names, which every code page spells alike).
std::string NamesMismatch(const Release& release, const CodePage* names);

// Whether the file found in the folder is another version than the one the
// release signed: its length or last-write time differs, or, in the folder
// that was signed, the file or its change time.
bool ChangedSinceSigning(const Release& release, const SignedEntry& entry, const FileState& state);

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

// Brings the kept release up to date with the folder's manifest, for a list
// that gives its names in the code page (none: as stored); true when it
// changed.
bool ReadManifestIfChanged(const std::string& folder, KeptRelease& kept,
                           const CodePage* names = nullptr);

}  // namespace server
