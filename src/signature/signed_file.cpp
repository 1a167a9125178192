#include "signature/signed_file.h"

void AddBody(SignedFile& file, const char* bytes, size_t count) {
  file.digest.Add(bytes, count);
  file.length += count;
}

bool BodyIsSigned(SignedFile& file) {
  std::string digest = file.digest.Finish();
  if (digest.size() != kDigestSize) return false;
  return VerifySignature(file.publicKey, SignedMessage(file.name, file.stamp, file.length, digest),
                         file.signature);
}
