// The publisher's side of signed releases: the key pair, and --sign, which
// makes the folder's next release and keeps it in the folder's manifest
// (server/release_manifest.h). Serving never needs the private key.
#pragma once

#include "server/code_page.h"
#include "server/outcome.h"

#include <cstdint>
#include <string>

namespace server {

// Writes a new private key into keyFile, which must not exist yet and must
// not lie inside a signed folder; it is readable and writable by its owner
// only. On success publicKeyText holds the public key as the program's build
// takes it.
Outcome WriteNewKey(const std::string& keyFile, std::string& publicKeyText);

// The public key of a private key file, as the program's build takes it.
Outcome PublicKeyOf(const std::string& keyFile, std::string& publicKeyText);

// How long a release is taken by default, and at most.
constexpr int kDefaultExpiryDays = 30;
constexpr int kLongestExpiryDays = 3650;

struct SignedRelease {
  uint64_t version = 0;
  int64_t expiry = 0;  // UTC instant
  size_t files = 0;
  std::string warning;  // a risk the publisher should hear of, or empty
};

// Signs every file that the folder publishes now, as it is now, as the release
// one above the folder's last, taken until expiryDays from now; replaces the
// folder's manifest. The key file must lie outside the folder. With a code
// page the names are signed as the server lists them in it (serve with the
// same --names).
Outcome SignFolder(const std::string& keyFile, const std::string& folder, int expiryDays,
                   SignedRelease& release, const CodePage* names = nullptr);

}  // namespace server
