#include "sync/signed_release.h"

#include <charconv>
#include <string_view>

#include "list/list_file.h"
#include "list/listed_name.h"
#include "platform/file_system.h"

namespace syncing {

namespace {

constexpr size_t kLongestStateFile = 32;

constexpr std::string_view kStateLineEnd = "\r\n";

std::string StatePath(const std::string& destination) {
  return destination + "\\" + listing::kReleaseStateName;
}

bool KeepReleaseVersion(const std::string& destination, uint64_t version) {
  std::string path = StatePath(destination);
  std::string draft = path + listing::kDraftSuffix;
  platform::RemoveFile(draft);
  platform::FileHandle file = platform::CreateNewFile(draft);
  if (file == platform::kNoFile) return false;
  std::string text = std::to_string(version) + std::string(kStateLineEnd);
  // On the disk before it takes the state's place: a loss of power never
  // leaves an empty state, which would refuse every list.
  bool written =
      platform::WriteToFile(file, text.data(), text.size()) && platform::FlushToDisk(file);
  platform::CloseFile(file);
  if (written && platform::MoveOver(draft, path)) return true;
  platform::RemoveFile(draft);
  return false;
}

}  // namespace

std::optional<uint64_t> TakenReleaseVersion(const std::string& destination) {
  bool missing = false;
  platform::FileHandle file = platform::OpenFileRead(StatePath(destination), missing);
  if (file == platform::kNoFile) return missing ? std::optional<uint64_t>(0) : std::nullopt;
  // Read until the end: a read that fails leaves fewer bytes than the file
  // system reports the file to hold.
  char text[kLongestStateFile + 1];
  size_t got = 0;
  for (size_t part = 1; part > 0 && got < sizeof text; got += part)
    part = platform::ReadFromFile(file, text + got, sizeof text - got);
  int64_t length = platform::FileLength(file);
  platform::CloseFile(file);
  if (length < 0 || static_cast<uint64_t>(length) != got) return std::nullopt;
  // The version as KeepReleaseVersion writes it: decimal digits without a
  // leading zero, then CR LF (which a file written by hand may lack).
  std::string_view digits(text, got);
  if (digits.ends_with(kStateLineEnd)) digits.remove_suffix(kStateLineEnd.size());
  uint64_t version = 0;
  auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || problem != std::errc() ||
      end != digits.data() + digits.size())
    return std::nullopt;
  return version;
}

bool SignedFactsOf(const listing::ListEntry& entry, signature::SignedFileFacts& facts) {
  return !entry.name.empty() && !entry.nameTooLong &&
         signature::ParseFileField(entry.signedField, facts);
}

ListRefusal TakeListRelease(platform::FileHandle listFile, const std::string& rawKey,
                            const std::string& destination, int64_t now) {
  if (rawKey.size() != signature::kPublicKeySize) return ListRefusal::BadKey;
  if (listFile == platform::kNoFile) return ListRefusal::NotSigned;
  listing::ListFile source(listFile);
  listing::ListReader reader(source);
  signature::ReleaseContents contents;
  signature::ReleaseFacts release;
  int releaseLines = 0;
  bool altered = false;
  while (listing::HasLine(reader) && !altered) {
    listing::ListEntry entry = listing::ReadEntry(reader);
    if (entry.name.empty()) {
      // Lines without a name are skipped by every program; the release's
      // own line is one of them.
      if (listing::IsReleaseLine(entry) && ++releaseLines == 1)
        altered = !signature::ParseReleaseField(entry.signedField, release);
      else if (listing::IsReleaseLine(entry))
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
  if (altered || releaseLines != 1) return ListRefusal::NotSigned;
  std::string digest = contents.Finish();
  if (digest.size() != signature::kDigestSize ||
      !signature::VerifySignature(
          rawKey,
          signature::ReleaseMessage(release.version, release.expiry, contents.Count(), digest),
          release.signature))
    return ListRefusal::NotSigned;
  if (now >= release.expiry) return ListRefusal::Expired;
  // A state that is there but cannot be read tells nothing of what was
  // taken: the list is refused rather than taken as the first release.
  std::optional<uint64_t> taken = TakenReleaseVersion(destination);
  if (!taken) return ListRefusal::NotSigned;
  if (release.version < *taken) return ListRefusal::RolledBack;
  if (release.version > *taken) KeepReleaseVersion(destination, release.version);
  return ListRefusal::None;
}

}  // namespace syncing
