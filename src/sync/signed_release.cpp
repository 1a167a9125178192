#include "sync/signed_release.h"

#include <charconv>

#include "platform/file_system.h"

namespace syncing {

namespace {

constexpr size_t kLongestStateFile = 32;

// The state file is written beside its place and then moved over it, so that
// a run broken off half way leaves the old version or the new one.
constexpr char kStateDraftSuffix[] = ".new";

std::string StatePath(const std::string& destination) {
  return destination + "\\" + kReleaseStateName;
}

bool KeepReleaseVersion(const std::string& destination, uint64_t version) {
  std::string path = StatePath(destination);
  std::string draft = path + kStateDraftSuffix;
  platform::RemoveFile(draft);
  platform::FileHandle file = platform::CreateNewFile(draft);
  if (file == platform::kNoFile) return false;
  std::string text = std::to_string(version) + "\r\n";
  bool written = platform::WriteToFile(file, text.data(), text.size());
  platform::CloseFile(file);
  if (written && platform::MoveOver(draft, path)) return true;
  platform::RemoveFile(draft);
  return false;
}

}  // namespace

uint64_t TakenReleaseVersion(const std::string& destination) {
  platform::FileHandle file = platform::OpenFileRead(StatePath(destination));
  if (file == platform::kNoFile) return 0;
  char text[kLongestStateFile];
  size_t got = platform::ReadFromFile(file, text, sizeof text);
  platform::CloseFile(file);
  uint64_t version = 0;
  std::from_chars(text, text + got, version);
  return version;
}

bool SignedFactsOf(const ListEntry& entry, signature::SignedFileFacts& facts) {
  return !entry.name.empty() && !entry.nameTooLong &&
         signature::ParseFileField(entry.signedField, facts);
}

ListRefusal CheckListRelease(const std::string& listFile, const std::string& rawKey,
                             const std::string& destination, int64_t now) {
  if (rawKey.size() != signature::kPublicKeySize) return ListRefusal::BadKey;
  platform::FileHandle file = platform::OpenFileRead(listFile);
  if (file == platform::kNoFile) return ListRefusal::NotSigned;
  ListReader reader(file);
  signature::ReleaseContents contents;
  signature::ReleaseFacts release;
  int releaseLines = 0;
  bool altered = false;
  while (HasLine(reader) && !altered) {
    ListEntry entry = ReadEntry(reader);
    if (entry.name.empty()) {
      // Lines without a name are skipped by every program; the release's
      // own line is one of them.
      if (entry.stamp == signature::kReleaseMark && ++releaseLines == 1)
        altered = !signature::ParseReleaseField(entry.signedField, release);
      else if (entry.stamp == signature::kReleaseMark)
        altered = true;
      continue;
    }
    if (entry.signedField.empty()) continue;  // no part of the release, never fetched
    signature::SignedFileFacts facts;
    if (!SignedFactsOf(entry, facts)) {
      altered = true;
      break;
    }
    contents.Add(entry.name, facts);
  }
  platform::CloseFile(file);
  if (altered || releaseLines != 1) return ListRefusal::NotSigned;
  std::string digest = contents.Finish();
  if (digest.size() != signature::kDigestSize ||
      !signature::VerifySignature(
          rawKey,
          signature::ReleaseMessage(release.version, release.expiry, contents.Count(), digest),
          release.signature))
    return ListRefusal::NotSigned;
  if (now >= release.expiry) return ListRefusal::Expired;
  uint64_t taken = TakenReleaseVersion(destination);
  if (release.version < taken) return ListRefusal::RolledBack;
  if (release.version > taken) KeepReleaseVersion(destination, release.version);
  return ListRefusal::None;
}

}  // namespace syncing
