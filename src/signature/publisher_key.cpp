#include "signature/publisher_key.h"

#include <string_view>

namespace signature {

// Set by the build from the FARNOLIX_PUBLISHER_KEY setting; this one file is
// compiled once for each key, so that builds with different keys share the rest.
#ifndef FARNOLIX_PUBLISHER_KEY
#define FARNOLIX_PUBLISHER_KEY ""
#endif

// The key behind a fixed mark, kept whole in the program's data: the packaging
// reads which key a built program carries from its file (the program's own
// code could otherwise scatter the text over its instructions).
extern const char kPublisherKeyRecord[];
const char kPublisherKeyRecord[] = "farnolix-publisher-key=" FARNOLIX_PUBLISHER_KEY;

const std::string& PublisherKeyText() {
  static const std::string key{std::string_view(kPublisherKeyRecord)
                                   .substr(std::string_view("farnolix-publisher-key=").size())};
  return key;
}

}  // namespace signature
