#include "signature/signature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "signature/base64.h"
#include "signature/signed_file.h"
#include "support/test_keys.h"

namespace signature {

namespace {

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

TEST(Base64, EncodesAndDecodesEveryPaddingLength) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    std::string decoded;
    EXPECT_TRUE(Base64Decode(text, decoded)) << text;
    EXPECT_EQ(decoded, bytes) << text;
  }
}

TEST(Base64, RefusesEverySpellingButTheOne) {
  for (const std::string text : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "====", "Zm=v",
                                 "Zm9v=", "Zm9v====", "Zm 9v", "Zm9v\n", " Zm9v", "Zm-_"}) {
    std::string decoded;
    EXPECT_FALSE(Base64Decode(text, decoded)) << text;
  }
  std::string decoded;
  EXPECT_FALSE(Base64Decode(std::string("Zm9v\0AAA", 8), decoded)) << "NUL inside";
}

// A valid signature text and spellings of it that a keyed program must not
// take for a signature.
TEST(SignatureText, TakesOnlyTheExactForm) {
  std::string signature(kSignatureSize, '\0');
  for (size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<char>(i * 7 + 3);
  const std::string field = Ed25519Text(signature);
  ASSERT_EQ(field.size(), 8u + 88u);

  std::string parsed;
  ASSERT_TRUE(ParseEd25519Text(field, kSignatureSize, parsed));
  EXPECT_EQ(parsed, signature);

  std::string lastChanged = field;
  lastChanged[lastChanged.size() - 3] = 'B';  // bits that no byte takes
  const std::vector<std::string> refused = {
      "",
      "ed25519:",
      field.substr(8),                                // no prefix
      "ED25519:" + field.substr(8),                   // prefix in another case
      "ed448:" + field.substr(8),                     // another scheme
      field + " ",                                    // a trailing blank
      " " + field,                                    // a leading blank
      field + "AAAA",                                 // longer
      field.substr(0, field.size() - 4),              // shorter
      Ed25519Text(std::string(kPublicKeySize, 'k')),  // a key, not a signature
      Ed25519Text(std::string(kSignatureSize + 1, 's')),
      lastChanged,
      field.substr(0, 20) + "\t" + field.substr(21),
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(ParseEd25519Text(text, kSignatureSize, parsed)) << text;
    EXPECT_TRUE(parsed.empty()) << text;
  }
}

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  const std::string abc = "abc";
  const std::string abcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  {
    Sha256 whole;
    whole.Add(abc.data(), abc.size());
    EXPECT_EQ(ToHex(whole.Finish()), abcDigest);
  }
  {
    Sha256 pieces;
    for (char c : abc) pieces.Add(&c, 1);
    EXPECT_EQ(ToHex(pieces.Finish()), abcDigest);
  }
  Sha256 nothing;
  EXPECT_EQ(ToHex(nothing.Finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Published Ed25519 test vectors: the library must sign and verify exactly as
// any other Ed25519 implementation, so that any publisher's tool can sign.
struct Vector {
  std::string secret, publicKey, message, signature;
};

const std::vector<Vector> kVectors = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, SignsAndVerifiesThePublishedVectors) {
  for (const Vector& v : kVectors) {
    std::string signature;
    ASSERT_TRUE(SignMessage(FromHex(v.secret), FromHex(v.message), signature));
    EXPECT_EQ(ToHex(signature), v.signature);
    EXPECT_TRUE(VerifySignature(FromHex(v.publicKey), FromHex(v.message), FromHex(v.signature)));
  }
}

TEST(Ed25519, RefusesAnyChangedPart) {
  const Vector& v = kVectors[1];
  const std::string key = FromHex(v.publicKey), message = FromHex(v.message),
                    signature = FromHex(v.signature);
  auto flipped = [](std::string bytes, size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 1);
    return bytes;
  };
  EXPECT_FALSE(VerifySignature(key, flipped(message, 0), signature));
  EXPECT_FALSE(VerifySignature(key, message + "x", signature));
  EXPECT_FALSE(VerifySignature(flipped(key, 5), message, signature));
  EXPECT_FALSE(VerifySignature(FromHex(kVectors[0].publicKey), message, signature));
  EXPECT_FALSE(VerifySignature(key, message, flipped(signature, 0)));   // in R
  EXPECT_FALSE(VerifySignature(key, message, flipped(signature, 40)));  // in S
  EXPECT_FALSE(VerifySignature(key, message, signature.substr(1)));
  EXPECT_FALSE(VerifySignature(key.substr(1), message, signature));
  EXPECT_FALSE(VerifySignature("", message, signature));
}

// The key file holds the secret under a prefix of its own, so that neither a
// public key nor a signature passes for it, nor it for them.
TEST(PrivateKeyFile, KeepsTheSecretUnderItsOwnPrefix) {
  const std::string secret(kPrivateKeySize, '\x5a');
  const std::string text = PrivateKeyFileText(secret);
  EXPECT_EQ(text, "ed25519-private:" + Base64Encode(secret) + "\n");
  std::string parsed;
  EXPECT_TRUE(ParsePrivateKeyFile(text, parsed));
  EXPECT_EQ(parsed, secret);
  EXPECT_TRUE(ParsePrivateKeyFile(text.substr(0, text.size() - 1), parsed));

  for (const std::string& refused :
       {Ed25519Text(secret), text + "\n", text.substr(0, text.size() - 2) + "\n",
        "ed25519-private:" + Base64Encode(std::string(kSignatureSize, 's')), std::string()}) {
    EXPECT_FALSE(ParsePrivateKeyFile(refused, parsed)) << refused;
  }
  std::string raw;
  EXPECT_FALSE(ParseEd25519Text(text, kPublicKeySize, raw));
}

// A body checked as it is written against the length and digest that the
// release signed: only the very body passes, a short one hashed as it comes
// and a long one hashed aside, fed as a download feeds it (received where
// BodyArea says, in chunks of 2048 bytes).
TEST(SignedFile, PassesOnlyTheSignedLengthAndDigest) {
  for (size_t size : {size_t{5000}, static_cast<size_t>(kBodyHashedAside) + 5000}) {
    std::string body(size, 'q');
    for (size_t at = 0; at < size; at += 4093) body[at] = static_cast<char>(at >> 12);
    Sha256 sha;
    sha.Add(body.data(), body.size());
    const std::string digest = sha.Finish();
    std::string changed = body;
    changed[size - 3000] ^= 1;

    struct Case {
      const char* what;
      std::string body;
      bool passes;
    };
    const std::vector<Case> cases = {
        {"the signed body", body, true},
        {"one byte changed", changed, false},
        {"one byte more", body + "q", false},
        {"cut short", body.substr(0, size - 904), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
      SignedFile file;
      file.expectedLength = body.size();
      file.expectedDigest = digest;
      constexpr size_t kReceive = 128 * 1024;
      for (size_t at = 0; at < c.body.size(); at += kReceive) {
        size_t received = std::min(kReceive, c.body.size() - at);
        char* area = BodyArea(file, kReceive);
        std::vector<char> own(area ? 0 : kReceive);
        if (!area) area = own.data();
        std::memcpy(area, c.body.data() + at, received);
        for (size_t chunk = 0; chunk < received; chunk += 2048)
          AddBody(file, area + chunk, std::min<size_t>(2048, received - chunk));
      }
      EXPECT_EQ(BodyIsSigned(file), c.passes) << size << " bytes, " << c.what;
    }
  }
}

// The digest of a body hashed aside is the digest of its bytes in order,
// however they come: received in place into the ring in pieces of any size,
// copied in from elsewhere (the bytes that came with the head, a piece larger
// than a slab), or both by turns; a last slab only partly filled included.
TEST(BodyDigest, HashedAsideIsTheDigestOfTheBytesInOrder) {
  const size_t size = 5 * BodyDigest::kSlabSize + 12345;
  std::string body(size, '\0');
  uint32_t state = 1;
  for (char& c : body) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
  Sha256 sha;
  sha.Add(body.data(), body.size());
  const std::string expected = sha.Finish();

  enum class Way { InPlace, Copied, ByTurns, HeadThenInPlace, LargerThanASlab };
  for (Way way :
       {Way::InPlace, Way::Copied, Way::ByTurns, Way::HeadThenInPlace, Way::LargerThanASlab}) {
    BodyDigest digest;
    size_t at = 0;
    if (way == Way::HeadThenInPlace) {
      digest.Add(body.data(), 700);
      at = 700;
    }
    for (int piece = 0; at < size; ++piece) {
      // Piece sizes that do not divide a slab, so slabs end mid-piece.
      size_t want =
          way == Way::LargerThanASlab ? BodyDigest::kSlabSize + 1 : 1000 + (piece * 7919) % 131072;
      size_t count = std::min(want, size - at);
      bool inPlace = way == Way::InPlace || way == Way::HeadThenInPlace ||
                     (way == Way::ByTurns && piece % 2 == 0);
      char* area = digest.Area(want);
      if (way == Way::LargerThanASlab) {
        EXPECT_EQ(area, nullptr);
      }
      if (inPlace && area) {
        std::memcpy(area, body.data() + at, count);
        digest.Add(area, count);
      } else {
        digest.Add(body.data() + at, count);
      }
      at += count;
    }
    EXPECT_EQ(digest.Finish(), expected) << static_cast<int>(way);
  }
}

// A body given up half way (a broken connection, a failed write) leaves no
// thread behind, also while every slab of the ring is still waiting.
TEST(BodyDigest, GivenUpHalfWayEndsItsThread) {
  std::vector<char> slab(BodyDigest::kSlabSize, 'x');
  for (size_t slabs : {size_t{0}, size_t{1}, BodyDigest::kSlabs + 2}) {
    BodyDigest digest;
    ASSERT_NE(digest.Area(2048), nullptr);
    for (size_t i = 0; i < slabs; ++i) digest.Add(slab.data(), slab.size());
  }
}

// The public key made from a private key is the one the key pair has: the
// published test vectors' pairs, and a new pair.
TEST(PublicKeyFromSecret, GivesThePairsPublicKey) {
  for (int which : {0, 1}) {
    std::string secret, publicKey, made;
    TestKeyPair(which, secret, publicKey);
    ASSERT_TRUE(PublicKeyFromSecret(secret, made)) << which;
    EXPECT_EQ(ToHex(made), ToHex(publicKey)) << which;
  }
  std::string made;
  EXPECT_FALSE(PublicKeyFromSecret(std::string(kPrivateKeySize - 1, 'k'), made));
}

}  // namespace

}  // namespace signature
