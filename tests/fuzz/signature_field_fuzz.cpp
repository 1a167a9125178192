// The signature field of a list line and the key texts, as any server or
// file may hold them: each value has one spelling, and nothing else parses.
#include <string>

#include "fuzz_check.h"
#include "signature/base64.h"
#include "signature/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = InputText(data, size);

  std::string signature;
  if (ParseSignatureField(input, signature)) {
    FUZZ_REQUIRE(signature.size() == kSignatureSize);
    FUZZ_REQUIRE(Ed25519Text(signature) == input);  // the one spelling of that value
  } else {
    FUZZ_REQUIRE(signature.empty());
  }

  std::string key;
  if (ParseEd25519Text(input, kPublicKeySize, key)) {
    FUZZ_REQUIRE(key.size() == kPublicKeySize && Ed25519Text(key) == input);
    FUZZ_REQUIRE(!ParseSignatureField(input, signature));
  }

  std::string secret;
  if (ParsePrivateKeyFile(input, secret)) {
    FUZZ_REQUIRE(secret.size() == kPrivateKeySize);
    std::string text = PrivateKeyFileText(secret);
    FUZZ_REQUIRE(text == input || text == std::string(input) + "\n");
    FUZZ_REQUIRE(!ParseEd25519Text(input, kPublicKeySize, key));
  }

  std::string decoded;
  if (Base64Decode(input, decoded)) FUZZ_REQUIRE(Base64Encode(decoded) == input);

  // Any bytes, written as a signature field, parse back to themselves.
  std::string raw(input.substr(0, kSignatureSize));
  raw.resize(kSignatureSize, '\0');
  FUZZ_REQUIRE(ParseSignatureField(Ed25519Text(raw), signature) && signature == raw);
  return 0;
}
