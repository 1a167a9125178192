// The publisher's side of signed releases: the key pair, and --sign, which
// makes the folder's next release and keeps it in the folder's manifest
// (server/release_manifest.h). Serving never needs the private key.
#pragma once

#include "server/code_page.h"
#include "server/outcome.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
  std::vector<std::string> warnings;  // risks the publisher should hear of, names escaped
};

// How often a file that changes while it is hashed is hashed again before the
// signing gives up on it.
constexpr int kMostHashings = 3;

// Called with a file's listed name after the first block of each hashing of
// it, before the file is looked at again (a test changes the file there, as a
// copy under way would).
using HashingHook = std::function<void(const std::string& name)>;

// Signs every file that the folder publishes now, as it is now, as the release
// one above the folder's last, taken until expiryDays from now; replaces the
// folder's manifest. The key file must lie outside the folder. Each file is
// signed as one version that it had: one that changes while it is hashed is
// hashed again, up to kMostHashings times, or the signing fails naming it.
// With a code page the names are signed as the server lists them in it (serve
// with the same --names), and a name that the code page cannot hold fails the
// signing; the manifest records the code page, and a server or export with
// another refuses the release.
Outcome SignFolder(const std::string& keyFile, const std::string& folder, int expiryDays,
                   SignedRelease& release, const CodePage* names = nullptr,
                   const HashingHook& whileHashing = {});

}  // namespace server
