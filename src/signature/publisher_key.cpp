#include "signature/publisher_key.h"

namespace signature {

// Set by the build from the FARNOLIX_PUBLISHER_KEY setting; this one file is
// compiled once for each key, so that builds with different keys share the rest.
#ifndef FARNOLIX_PUBLISHER_KEY
#define FARNOLIX_PUBLISHER_KEY ""
#endif

const std::string& PublisherKeyText() {
  static const std::string key = FARNOLIX_PUBLISHER_KEY;
  return key;
}

}  // namespace signature
