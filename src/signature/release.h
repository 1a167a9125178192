// Signed releases: the publisher signs the whole update list at once. Each
// signed file's line carries, in its third field, the file's last-write time
// as a UTC instant, its length and its SHA-256 digest; one line with an empty
// name carries the release's version, its expiry and one Ed25519 signature
// over all of it. README gives the bytes that are signed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/file_time.h"
#include "signature/signature.h"

namespace signature {

// Instants are whole seconds since 1970-01-01 00:00:00 UTC, from the first
// second of 1601 (the earliest a Windows file time holds) to the last of 9999.
constexpr int64_t kEarliestInstant = -platform::kSecondsFrom1601To1970;
constexpr int64_t kLatestInstant = 253402300799;

// YYYYMMDDhhmmss and "Z"; empty for an instant outside the range.
std::string InstantText(int64_t instant);
// Takes only the text that InstantText gives for some instant.
bool ParseInstantText(std::string_view text, int64_t& instant);

// The third field of a signed file's line: "20260715103456Z 3 ba7816bf...",
// the instant, the length in decimal and the digest in lower-case hex,
// separated by one blank.
struct SignedFileFacts {
  int64_t instant = 0;
  uint64_t length = 0;
  std::string digest;  // raw, kDigestSize bytes
};
std::string FileField(const SignedFileFacts& facts);
// Takes only the one spelling that FileField gives.
bool ParseFileField(std::string_view field, SignedFileFacts& facts);

// The third field of the release line: "7 20270115103456Z ed25519:...", the
// version in decimal, the expiry instant and the signature.
struct ReleaseFacts {
  uint64_t version = 0;
  int64_t expiry = 0;
  std::string signature;  // raw, kSignatureSize bytes
};
std::string ReleaseField(const ReleaseFacts& facts);
bool ParseReleaseField(std::string_view field, ReleaseFacts& facts);

// The files of a release, taken one at a time in list order: a digest over
// their records and their count, so that a list of any length is checked
// without being held.
class ReleaseContents {
 public:
  void Add(std::string_view name, const SignedFileFacts& facts);
  uint64_t Count() const { return count_; }
  // The digest of every record added; empty when the library cannot be used.
  std::string Finish() { return digest_.Finish(); }

 private:
  Sha256 digest_;
  uint64_t count_ = 0;
};

// The message that the release's signature covers.
std::string ReleaseMessage(uint64_t version, int64_t expiry, uint64_t count,
                           std::string_view contentsDigest);

}  // namespace signature
