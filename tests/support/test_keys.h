// Fixed Ed25519 key pairs for tests: the keys of the published Ed25519 test
// vectors. A test that needs a publisher and another signer takes these
// instead of making new keys, which on Windows would make the library gather
// entropy from the disk drivers (slow, and under Wine it can hold up every
// program started after it).
#pragma once

#include <string>

// which: 0 or 1; raw private key (32 bytes) and public key (32 bytes).
void TestKeyPair(int which, std::string& privateKey, std::string& publicKey);
