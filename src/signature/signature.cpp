#include "signature/signature.h"

#include <gcrypt.h>

#include <utility>

#include "signature/base64.h"

namespace signature {

namespace {

// The library is set up once, before its first use; secure memory is not
// used, since the program handles no secrets and the signing tool's key lives
// in a file anyway.
bool CryptoReady() {
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

// Frees an s-expression when it goes out of scope.
struct Sexp {
  gcry_sexp_t value = nullptr;
  Sexp() = default;
  explicit Sexp(gcry_sexp_t v) : value(v) {}
  ~Sexp() { gcry_sexp_release(value); }
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
};

// The bytes of the named token's value inside an s-expression, or empty.
std::string TokenBytes(gcry_sexp_t list, const char* token) {
  Sexp found(gcry_sexp_find_token(list, token, 0));
  if (!found.value) return {};
  size_t size = 0;
  const char* data = gcry_sexp_nth_data(found.value, 1, &size);
  return data ? std::string(data, size) : std::string();
}

// A value that must have exactly the given size: the library may give a
// public point with its 0x40 compression mark in front, which is no part of
// the point. Anything shorter or longer is refused, never padded: Ed25519's
// values are little-endian, so a zero put in front would make another value.
bool FixedSize(std::string bytes, size_t size, std::string& out) {
  if (bytes.size() == size + 1 && bytes[0] == '\x40') bytes.erase(0, 1);
  if (bytes.size() != size) return false;
  out = std::move(bytes);
  return true;
}

// A signature is the point R and the scalar S, each half of its bytes.
constexpr size_t kSignatureHalf = kSignatureSize / 2;

}  // namespace

std::string Ed25519Text(std::string_view raw) {
  return std::string(kEd25519Prefix) + Base64Encode(raw);
}

bool ParseEd25519Text(std::string_view text, size_t rawSize, std::string& raw) {
  raw.clear();
  if (!text.starts_with(kEd25519Prefix)) return false;
  text.remove_prefix(kEd25519Prefix.size());
  // Checked before decoding, so that a long field costs nothing.
  if (text.size() != (rawSize + 2) / 3 * 4) return false;
  if (!Base64Decode(text, raw) || raw.size() != rawSize) {
    raw.clear();
    return false;
  }
  return true;
}

std::string PrivateKeyFileText(std::string_view secret) {
  return std::string(kPrivateKeyPrefix) + Base64Encode(secret) + "\n";
}

bool ParsePrivateKeyFile(std::string_view contents, std::string& secret) {
  secret.clear();
  if (contents.ends_with('\n')) contents.remove_suffix(1);
  if (!contents.starts_with(kPrivateKeyPrefix)) return false;
  contents.remove_prefix(kPrivateKeyPrefix.size());
  if (!Base64Decode(contents, secret) || secret.size() != kPrivateKeySize) {
    secret.clear();
    return false;
  }
  return true;
}

Sha256::Sha256() {
  if (CryptoReady() && gcry_md_open(&handle_, GCRY_MD_SHA256, 0) != 0) handle_ = nullptr;
}

Sha256::~Sha256() {
  gcry_md_close(handle_);
}

void Sha256::Add(const char* bytes, size_t count) {
  if (handle_) gcry_md_write(handle_, bytes, count);
}

std::string Sha256::Finish() {
  if (!handle_) return {};
  const unsigned char* digest = gcry_md_read(handle_, GCRY_MD_SHA256);
  return digest ? std::string(reinterpret_cast<const char*>(digest), kDigestSize) : std::string();
}

bool VerifySignature(std::string_view publicKey, std::string_view message,
                     std::string_view signature) {
  if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize || !CryptoReady())
    return false;
  Sexp key, data, sig;
  if (gcry_sexp_build(&key.value, nullptr,
                      "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(publicKey.size()), publicKey.data()) != 0 ||
      gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0 ||
      gcry_sexp_build(&sig.value, nullptr, "(sig-val (eddsa (r %b) (s %b)))",
                      static_cast<int>(kSignatureHalf), signature.data(),
                      static_cast<int>(kSignatureHalf), signature.data() + kSignatureHalf) != 0)
    return false;
  return gcry_pk_verify(sig.value, data.value, key.value) == 0;
}

bool NewKeyPair(std::string& privateKey, std::string& publicKey) {
  if (!CryptoReady()) return false;
  Sexp parameters, pair;
  if (gcry_sexp_build(&parameters.value, nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))") !=
          0 ||
      gcry_pk_genkey(&pair.value, parameters.value) != 0)
    return false;
  Sexp secret(gcry_sexp_find_token(pair.value, "private-key", 0));
  if (!secret.value) return false;
  return FixedSize(TokenBytes(secret.value, "d"), kPrivateKeySize, privateKey) &&
         FixedSize(TokenBytes(secret.value, "q"), kPublicKeySize, publicKey);
}

bool SignMessage(std::string_view privateKey, std::string_view message, std::string& signature) {
  signature.clear();
  if (privateKey.size() != kPrivateKeySize || !CryptoReady()) return false;
  Sexp key, data, result;
  if (gcry_sexp_build(&key.value, nullptr,
                      "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(privateKey.size()), privateKey.data()) != 0 ||
      gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0 ||
      gcry_pk_sign(&result.value, data.value, key.value) != 0)
    return false;
  std::string r, s;
  if (!FixedSize(TokenBytes(result.value, "r"), kSignatureHalf, r) ||
      !FixedSize(TokenBytes(result.value, "s"), kSignatureHalf, s))
    return false;
  signature = r + s;
  return true;
}

bool PublicKeyFromSecret(std::string_view privateKey, std::string& publicKey) {
  publicKey.clear();
  if (privateKey.size() != kPrivateKeySize || !CryptoReady()) return false;
  Sexp key;
  if (gcry_sexp_build(&key.value, nullptr,
                      "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))",
                      static_cast<int>(privateKey.size()), privateKey.data()) != 0)
    return false;
  gcry_ctx_t context = nullptr;
  if (gcry_mpi_ec_new(&context, key.value, nullptr) != 0) return false;
  // The point as Ed25519 writes it, computed from the secret.
  gcry_mpi_t point = gcry_mpi_ec_get_mpi("q@eddsa", context, 1);
  bool made = false;
  if (point) {
    unsigned int bits = 0;
    const void* bytes = gcry_mpi_get_opaque(point, &bits);
    if (bytes)
      made = FixedSize(std::string(static_cast<const char*>(bytes), (bits + 7) / 8), kPublicKeySize,
                       publicKey);
    gcry_mpi_release(point);
  }
  gcry_ctx_release(context);
  return made;
}

}  // namespace signature
