// What a build with the publisher's key expects of one fetched file, and the
// digest of its body taken while the body is written.
#pragma once

#include <cstdint>
#include <string>

#include "signature/signature.h"

struct SignedFile {
  std::string publicKey;  // raw
  std::string name;       // as listed
  std::string stamp;      // as listed
  std::string signature;  // raw, from the line's signature field
  Sha256 digest;
  uint64_t length = 0;
};

// Takes the next piece of the body into the digest.
void AddBody(SignedFile& file, const char* bytes, size_t count);

// Whether the body taken so far is the one the publisher signed under this
// name and stamp.
bool BodyIsSigned(SignedFile& file);
