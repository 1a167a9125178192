#include "signature/signed_file.h"

namespace signature {

void AddBody(SignedFile& file, const char* bytes, size_t count) {
  file.digest.Add(bytes, count);
  file.length += count;
}

bool BodyIsSigned(SignedFile& file) {
  if (file.length != file.expectedLength) return false;
  std::string digest = file.digest.Finish();
  return digest.size() == kDigestSize && digest == file.expectedDigest;
}

}  // namespace signature
