// The signed fields of list lines (a file's facts, the release line) and the
// key texts, as any server or file may hold them: each value has one
// spelling, and nothing else parses.
#include <string>

#include "fuzz_check.h"
#include "signature/base64.h"
#include "signature/release.h"
#include "signature/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = InputText(data, size);

  SignedFileFacts facts;
  if (ParseFileField(input, facts)) {
    FUZZ_REQUIRE(facts.digest.size() == kDigestSize);
    FUZZ_REQUIRE(FileField(facts) == input);  // the one spelling of those facts
  }

  ReleaseFacts release;
  if (ParseReleaseField(input, release)) {
    FUZZ_REQUIRE(release.signature.size() == kSignatureSize);
    FUZZ_REQUIRE(ReleaseField(release) == input);
  }

  int64_t instant = 0;
  if (ParseInstantText(input, instant)) {
    FUZZ_REQUIRE(instant >= kEarliestInstant && instant <= kLatestInstant);
    FUZZ_REQUIRE(InstantText(instant) == input);
  }

  std::string signature;
  if (ParseEd25519Text(input, kSignatureSize, signature)) {
    FUZZ_REQUIRE(signature.size() == kSignatureSize);
    FUZZ_REQUIRE(Ed25519Text(signature) == input);
  } else {
    FUZZ_REQUIRE(signature.empty());
  }

  std::string key;
  if (ParseEd25519Text(input, kPublicKeySize, key)) {
    FUZZ_REQUIRE(key.size() == kPublicKeySize && Ed25519Text(key) == input);
    FUZZ_REQUIRE(!ParseEd25519Text(input, kSignatureSize, signature));
  }

  std::string secret;
  if (ParsePrivateKeyFile(input, secret)) {
    FUZZ_REQUIRE(secret.size() == kPrivateKeySize);
    std::string text = PrivateKeyFileText(secret);
    FUZZ_REQUIRE(text == input || text == std::string(input) + "\n");
    FUZZ_REQUIRE(!ParseEd25519Text(input, kPublicKeySize, key));
    FUZZ_REQUIRE(LooksLikePrivateKey(input));
  }

  std::string decoded;
  if (Base64Decode(input, decoded)) FUZZ_REQUIRE(Base64Encode(decoded) == input);

  // Any bytes, written as a signature, parse back to themselves.
  std::string raw(input.substr(0, kSignatureSize));
  raw.resize(kSignatureSize, '\0');
  FUZZ_REQUIRE(ParseEd25519Text(Ed25519Text(raw), kSignatureSize, signature) && signature == raw);
  return 0;
}
