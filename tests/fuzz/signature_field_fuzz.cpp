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

  signature::SignedFileFacts facts;
  if (signature::ParseFileField(input, facts)) {
    FUZZ_REQUIRE(facts.digest.size() == signature::kDigestSize);
    FUZZ_REQUIRE(signature::FileField(facts) == input);  // the one spelling of those facts
  }

  signature::ReleaseFacts release;
  if (signature::ParseReleaseField(input, release)) {
    FUZZ_REQUIRE(release.signature.size() == signature::kSignatureSize);
    FUZZ_REQUIRE(signature::ReleaseField(release) == input);
  }

  int64_t instant = 0;
  if (signature::ParseInstantText(input, instant)) {
    FUZZ_REQUIRE(instant >= signature::kEarliestInstant && instant <= signature::kLatestInstant);
    FUZZ_REQUIRE(signature::InstantText(instant) == input);
  }

  std::string signature;
  if (signature::ParseEd25519Text(input, signature::kSignatureSize, signature)) {
    FUZZ_REQUIRE(signature.size() == signature::kSignatureSize);
    FUZZ_REQUIRE(signature::Ed25519Text(signature) == input);
  } else {
    FUZZ_REQUIRE(signature.empty());
  }

  std::string key;
  if (signature::ParseEd25519Text(input, signature::kPublicKeySize, key)) {
    FUZZ_REQUIRE(key.size() == signature::kPublicKeySize && signature::Ed25519Text(key) == input);
    FUZZ_REQUIRE(!signature::ParseEd25519Text(input, signature::kSignatureSize, signature));
  }

  std::string secret;
  if (signature::ParsePrivateKeyFile(input, secret)) {
    FUZZ_REQUIRE(secret.size() == signature::kPrivateKeySize);
    std::string text = signature::PrivateKeyFileText(secret);
    FUZZ_REQUIRE(text == input || text == std::string(input) + "\n");
    FUZZ_REQUIRE(!signature::ParseEd25519Text(input, signature::kPublicKeySize, key));
    FUZZ_REQUIRE(signature::LooksLikePrivateKey(input));
  }

  std::string decoded;
  if (signature::Base64Decode(input, decoded))
    FUZZ_REQUIRE(signature::Base64Encode(decoded) == input);

  // Any bytes, written as a signature, parse back to themselves.
  std::string raw(input.substr(0, signature::kSignatureSize));
  raw.resize(signature::kSignatureSize, '\0');
  FUZZ_REQUIRE(signature::ParseEd25519Text(signature::Ed25519Text(raw), signature::kSignatureSize,
                                           signature) &&
               signature == raw);
  return 0;
}
