#include "server/release_manifest.h"

#include <algorithm>
#include <new>

#include "list/list_reader.h"
#include "list/listed_name.h"
#include "server/file_reading.h"

namespace server {

namespace {

// The manifest's lines into the release; false when they are not one release
// of --sign. May throw std::bad_alloc.
bool ParseManifest(std::string_view contents, Release& release) {
  listing::ListReader reader(contents);
  bool releaseSeen = false;
  while (listing::HasLine(reader)) {
    listing::ListEntry entry = listing::ReadEntry(reader);
    if (entry.name.empty()) {
      if (releaseSeen || !listing::IsReleaseLine(entry) ||
          !signature::ParseReleaseField(entry.signedField, release.facts))
        return false;
      releaseSeen = true;
      release.line = listing::ReleaseLine(signature::ReleaseField(release.facts));
      continue;
    }
    SignedEntry file{entry.name, {}, entry.signedField};
    if (entry.nameTooLong || !entry.stamp.empty() ||
        !signature::ParseFileField(file.field, file.facts))
      return false;
    release.files.push_back(std::move(file));
  }
  return releaseSeen;
}

}  // namespace

bool IsManifestName(const std::string& topLevelName) {
  return topLevelName == kManifestName ||
         topLevelName == std::string(kManifestName) + listing::kDraftSuffix;
}

std::string ManifestText(const signature::ReleaseFacts& facts,
                         const std::vector<SignedEntry>& files) {
  std::string text = listing::ReleaseLine(signature::ReleaseField(facts));
  for (const SignedEntry& file : files) text += listing::ListLine(file.name, "", file.field);
  return text;
}

namespace {

// The open manifest's release; outOfMemory tells a failure for want of memory.
Outcome ReadOpenManifest(int fd, int64_t length, Release& release, bool& outOfMemory) {
  release = {};
  outOfMemory = false;
  std::string problem;
  if (length > kLargestManifest) {
    problem = std::string("the signature manifest ") + kManifestName + " holds " +
              std::to_string(length) + " bytes, more than the " +
              std::to_string(kLargestManifest >> 20) + " MiB a manifest may hold";
    return Outcome::Failed(problem);
  }
  // Memory for the manifest and its entries may still be short: the list then
  // goes out without a release rather than the server ending.
  try {
    std::string contents(static_cast<size_t>(std::max<int64_t>(length, 0)), '\0');
    size_t taken = 0;
    while (taken < contents.size()) {
      size_t got = ReadFromOpenFile(fd, contents.data() + taken, contents.size() - taken);
      if (got == 0) break;
      taken += got;
    }
    contents.resize(taken);
    if (!ParseManifest(contents, release))
      problem = std::string("the signature manifest ") + kManifestName +
                " is not a release that farnolix-server --sign wrote";
  } catch (const std::bad_alloc&) {
    problem = std::string("not enough memory for the signature manifest ") + kManifestName;
    outOfMemory = true;
  }
  if (problem.empty()) return Outcome::Done();
  release = {};
  return Outcome::Failed(problem);
}

}  // namespace

Outcome ReadManifest(const std::string& folder, Release& release) {
  release = {};
  int64_t length = 0;
  uint64_t lastWriteTime = 0;
  platform::Descriptor file = OpenFileInFolder(folder, {kManifestName}, length, lastWriteTime);
  if (!file) return Outcome::Done();
  bool outOfMemory = false;
  return ReadOpenManifest(file.Get(), length, release, outOfMemory);
}

bool ReadManifestIfChanged(const std::string& folder, KeptRelease& kept) {
  FileState state;
  platform::Descriptor file = OpenFileInFolder(folder, {kManifestName}, state);
  bool present = static_cast<bool>(file);
  if (kept.known && present == kept.present && (!present || state == kept.state)) return false;
  kept.present = present;
  kept.state = present ? state : FileState{};
  bool outOfMemory = false;
  if (present) {
    kept.outcome = ReadOpenManifest(file.Get(), state.length, kept.release, outOfMemory);
  } else {
    kept.release = {};
    kept.outcome = Outcome::Done();
  }
  kept.known = !outOfMemory;
  return true;
}

}  // namespace server
