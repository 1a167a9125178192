// What a build with the publisher's key expects of one fetched body (the
// length and digest that the release signed for the file), and the digest of
// the body taken while it is written.
#pragma once

#include <cstdint>
#include <string>

#include "signature/signature.h"

namespace signature {

struct SignedFile {
  uint64_t expectedLength = 0;
  std::string expectedDigest;  // raw SHA-256
  Sha256 digest;
  uint64_t length = 0;
};

// Takes the next piece of the body into the digest.
void AddBody(SignedFile& file, const char* bytes, size_t count);

// Whether the body taken so far is the one the release signed: its length and
// its SHA-256 digest.
bool BodyIsSigned(SignedFile& file);

}  // namespace signature
