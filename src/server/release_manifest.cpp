#include "server/release_manifest.h"

#include <algorithm>
#include <new>

#include "server/folder_access.h"
#include "sync/update_list.h"

namespace {

constexpr char kManifestDraftSuffix[] = ".new";

// The manifest's lines into the release; false when they are not one release
// of --sign. May throw std::bad_alloc.
bool ParseManifest(std::string_view contents, Release& release) {
  syncing::ListReader reader(contents);
  bool releaseSeen = false;
  while (syncing::HasLine(reader)) {
    syncing::ListEntry entry = syncing::ReadEntry(reader);
    if (entry.name.empty()) {
      if (releaseSeen || entry.stamp != signature::kReleaseMark ||
          !signature::ParseReleaseField(entry.signedField, release.facts))
        return false;
      releaseSeen = true;
      release.line = signature::ReleaseLine(release.facts);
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
         topLevelName == std::string(kManifestName) + kManifestDraftSuffix;
}

std::string ManifestText(const signature::ReleaseFacts& facts,
                         const std::vector<SignedEntry>& files) {
  std::string text = signature::ReleaseLine(facts);
  for (const SignedEntry& file : files) text += file.name + "\t\t" + file.field + "\r\n";
  return text;
}

ManifestRead ReadManifest(const std::string& folder, Release& release, std::string& problem) {
  release = {};
  problem.clear();
  int64_t length = 0;
  uint64_t lastWriteTime = 0;
  int fd = OpenFileInFolder(folder, {kManifestName}, length, lastWriteTime);
  if (fd < 0) return ManifestRead::None;
  if (length > kLargestManifest) {
    CloseOpenFile(fd);
    problem = std::string("the signature manifest ") + kManifestName + " holds " +
              std::to_string(length) + " bytes, more than the " +
              std::to_string(kLargestManifest >> 20) + " MiB a manifest may hold";
    return ManifestRead::Refused;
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
  }
  CloseOpenFile(fd);
  if (problem.empty()) return ManifestRead::Taken;
  release = {};
  return ManifestRead::Refused;
}
