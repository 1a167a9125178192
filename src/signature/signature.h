// Ed25519 keys and signatures, SHA-256, and the text forms of keys and
// signatures. The publisher signs releases of the update list
// (signature/release.h) with a private key kept offline; a program built with
// the publisher's public key takes only releases that verify. All
// cryptography comes from libgcrypt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct gcry_md_handle;

namespace signature {

// Sizes of the raw values, in bytes.
constexpr size_t kPublicKeySize = 32;
constexpr size_t kPrivateKeySize = 32;  // the secret seed
constexpr size_t kSignatureSize = 64;
constexpr size_t kDigestSize = 32;

// The text form of a public key and of a signature: this prefix, then the
// base64 of the raw value.
constexpr std::string_view kEd25519Prefix = "ed25519:";

// "ed25519:" and the base64 of a value of the given size, and back. Parsing
// accepts nothing but that exact form: no blanks, no other prefix, the one
// base64 spelling of the value.
std::string Ed25519Text(std::string_view raw);
bool ParseEd25519Text(std::string_view text, size_t rawSize, std::string& raw);

// The private key file that farnolix-server --new-key writes: this prefix,
// the base64 of the 32-byte secret, a line feed. A prefix of its own keeps a
// secret from passing for a public key anywhere a key is asked for.
constexpr std::string_view kPrivateKeyPrefix = "ed25519-private:";
std::string PrivateKeyFileText(std::string_view secret);
// Takes the file's contents, with or without the final line feed.
bool ParsePrivateKeyFile(std::string_view contents, std::string& secret);
// The lengths a file holding such a key has, with a line end of up to two
// bytes and a blank or two besides: only files of these lengths need to be
// looked into for a key that must never be published.
constexpr int64_t kShortestPrivateKeyFile = 60;
constexpr int64_t kLongestPrivateKeyFile = 64;
// Whether the text begins as a private key file does.
inline bool LooksLikePrivateKey(std::string_view start) {
  return start.starts_with(kPrivateKeyPrefix);
}

// SHA-256 over bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(const char* bytes, size_t count);
  // The digest of everything added; empty when the library could not be used.
  std::string Finish();

 private:
  gcry_md_handle* handle_ = nullptr;
};

// Whether the signature is the publisher's over the message. False also for a
// key or signature of the wrong size and when the library cannot be used.
bool VerifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature);

// The publisher's side: a new key pair from the library's strong random
// source, and a signature over a message.
bool NewKeyPair(std::string& privateKey, std::string& publicKey);
bool SignMessage(std::string_view privateKey, std::string_view message, std::string& signature);
// The public key that belongs to a private key.
bool PublicKeyFromSecret(std::string_view privateKey, std::string& publicKey);

}  // namespace signature
