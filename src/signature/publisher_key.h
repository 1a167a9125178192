// The publisher's public key that this build of the program carries.
#pragma once

#include <string>

namespace signature {

// The raw key text set when the program was built ("ed25519:" and base64), or
// the empty text for a build without a key. A build with a key accepts only
// files that the key's owner signed.
const std::string& PublisherKeyText();

}  // namespace signature
