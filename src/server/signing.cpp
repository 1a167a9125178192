#include "server/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/file_time.h"
#include "server/file_writing.h"
#include "server/publication.h"
#include "server/release_manifest.h"
#include "signature/signature.h"
#include "stamp/stamp_text.h"

namespace server {

namespace {

constexpr char kManifestDraftSuffix[] = ".new";
constexpr size_t kReadBlock = 1 << 16;
constexpr size_t kLongestKeyFile = 4096;
constexpr int64_t kSecondsPerDay = 86400;

Outcome ReadPrivateKey(const std::string& keyFile, std::string& secret, int& mode) {
  platform::Descriptor file(open(keyFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return SystemProblem("cannot open the key file", keyFile);
  struct stat info {};
  mode = fstat(file.Get(), &info) == 0 ? static_cast<int>(info.st_mode) : 0;
  std::string contents;
  bool read = ReadRestOfOpenFile(file.Get(), kLongestKeyFile, contents);
  if (!read || !signature::ParsePrivateKeyFile(contents, secret))
    return Outcome::Failed("not a private key file of farnolix-server --new-key: " + keyFile);
  return Outcome::Done();
}

// Whether the path lies inside the folder, links resolved: such a key would
// travel with the folder to the machines that serve it.
bool LiesInside(const std::string& path, const std::string& folder) {
  std::string absolute = AbsolutePath(path), root = AbsolutePath(folder);
  if (absolute.empty() || root.empty()) return false;
  if (root.back() != '/') root += '/';
  return absolute.starts_with(root);
}

// The signed facts of a file as it is read now: the length and last-write
// time it has when it is opened (as the server will check them), and the
// digest of those bytes. False when it cannot be read whole.
bool SignedFacts(const std::string& folder, const PublishedFile& file,
                 signature::SignedFileFacts& facts) {
  int64_t length = 0;
  uint64_t lastWriteTime = 0;
  platform::Descriptor opened = OpenFileInFolder(folder, file.components, length, lastWriteTime);
  if (!opened) return false;
  signature::Sha256 digest;
  std::vector<char> block(kReadBlock);
  int64_t taken = 0;
  while (taken < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - taken, kReadBlock));
    size_t got = ReadFromOpenFile(opened.Get(), block.data(), want);
    if (got == 0) break;
    digest.Add(block.data(), got);
    taken += static_cast<int64_t>(got);
  }
  facts.instant = platform::InstantOfFileTime(lastWriteTime);
  facts.length = static_cast<uint64_t>(length);
  facts.digest = digest.Finish();
  return taken == length && facts.digest.size() == signature::kDigestSize;
}

// The nearest folder around the path that holds a signature manifest, and so
// is published; empty when there is none.
std::string SignedFolderAround(const std::string& path) {
  std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
  for (;;) {
    std::error_code error;
    if (std::filesystem::exists(folder / kManifestName, error)) return folder.string();
    if (!folder.has_parent_path() || folder.parent_path() == folder) return "";
    folder = folder.parent_path();
  }
}

Outcome WriteManifest(const std::string& folder, const std::string& text) {
  // Written beside the manifest and then moved over it, so that a server
  // reading it meanwhile sees the old manifest or the new one, never a part.
  std::string path = folder + "/" + kManifestName;
  return ReplaceFile(path, path + kManifestDraftSuffix, text);
}

}  // namespace

Outcome WriteNewKey(const std::string& keyFile, std::string& publicKeyText) {
  std::string signedFolder = SignedFolderAround(keyFile);
  if (!signedFolder.empty())
    return Outcome::Failed("the key file " + keyFile + " would lie inside the signed folder " +
                           signedFolder + ", which would publish it; keep it elsewhere");
  std::string secret, publicKey;
  if (!signature::NewKeyPair(secret, publicKey))
    return Outcome::Failed("the key could not be made");
  // Created here, for the owner only, and never over an existing key.
  platform::Descriptor file(
      open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return SystemProblem("cannot create the key file", keyFile);
  if (fchmod(file.Get(), 0600) != 0 ||
      !WriteDurablyAndClose(std::move(file), signature::PrivateKeyFileText(secret))) {
    int error = errno;
    file.Reset();
    RemoveFileQuietly(keyFile);
    errno = error;
    return SystemProblem("cannot write the key file", keyFile);
  }
  publicKeyText = signature::Ed25519Text(publicKey);
  return Outcome::Done();
}

Outcome PublicKeyOf(const std::string& keyFile, std::string& publicKeyText) {
  std::string secret, publicKey;
  int mode = 0;
  Outcome read = ReadPrivateKey(keyFile, secret, mode);
  if (!read.Succeeded()) return read;
  if (!signature::PublicKeyFromSecret(secret, publicKey))
    return Outcome::Failed("the public key could not be made");
  publicKeyText = signature::Ed25519Text(publicKey);
  return Outcome::Done();
}

Outcome SignFolder(const std::string& keyFile, const std::string& folder, int expiryDays,
                   SignedRelease& signedRelease, const CodePage* names) {
  signedRelease = {};
  if (LiesInside(keyFile, folder))
    return Outcome::Failed("the key file " + keyFile +
                           " lies inside the folder it signs, which would publish it; keep it "
                           "elsewhere");
  std::string secret;
  int mode = 0;
  Outcome read = ReadPrivateKey(keyFile, secret, mode);
  if (!read.Succeeded()) return read;
  if ((mode & 077) != 0)
    signedRelease.warning = "the key file " + keyFile +
                            " may be read by others than its owner (chmod 600 would keep it)";

  // The version goes up from the folder's last release, which programs that
  // took it compare against; a manifest that cannot be read leaves it unknown.
  Release last;
  Outcome manifest = ReadManifest(folder, last);
  if (!manifest.Succeeded())
    return Outcome::Failed(manifest.Problem() + "; move it away to start the versions again at 1");
  Publication publication;
  if (!ReadPublication(folder, publication, {}, names) || !publication.complete)
    return Outcome::Failed("cannot read the folder " + folder);

  signature::ReleaseContents contents;
  std::vector<SignedEntry> files;
  for (const PublishedFile& file : publication.files) {
    if (file.components.empty()) continue;  // signed before, gone now
    SignedEntry entry{file.name, {}, ""};
    if (!SignedFacts(folder, file, entry.facts)) return Outcome::Failed("cannot read " + file.name);
    entry.field = signature::FileField(entry.facts);
    contents.Add(entry.name, entry.facts);
    files.push_back(std::move(entry));
  }
  signature::ReleaseFacts facts;
  facts.version = last.facts.version + 1;
  facts.expiry = stamp::UtcNow() + expiryDays * kSecondsPerDay;
  std::string digest = contents.Finish();
  if (digest.size() != signature::kDigestSize ||
      !signature::SignMessage(
          secret, signature::ReleaseMessage(facts.version, facts.expiry, contents.Count(), digest),
          facts.signature))
    return Outcome::Failed("the release could not be signed");
  Outcome written = WriteManifest(folder, ManifestText(facts, files));
  if (!written.Succeeded()) return written;
  signedRelease.version = facts.version;
  signedRelease.expiry = facts.expiry;
  signedRelease.files = files.size();
  return Outcome::Done();
}

}  // namespace server
