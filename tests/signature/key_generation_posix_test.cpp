// Making a new key pair: only the update server does it (--new-key), and the
// server runs on Linux. On Windows the library would gather entropy from the
// disk drivers, which a key-less or verifying program never needs.
#include <gtest/gtest.h>

#include <string>

#include "signature/signature.h"

namespace signature {

namespace {

TEST(Ed25519, NewKeysSignForTheirPublicKeyOnly) {
  std::string secretA, publicA, secretB, publicB;
  ASSERT_TRUE(NewKeyPair(secretA, publicA));
  ASSERT_TRUE(NewKeyPair(secretB, publicB));
  EXPECT_EQ(secretA.size(), kPrivateKeySize);
  EXPECT_EQ(publicA.size(), kPublicKeySize);
  EXPECT_NE(secretA, secretB);
  std::string signature;
  ASSERT_TRUE(SignMessage(secretA, "message", signature));
  EXPECT_TRUE(VerifySignature(publicA, "message", signature));
  EXPECT_FALSE(VerifySignature(publicB, "message", signature));
}

}  // namespace

}  // namespace signature
