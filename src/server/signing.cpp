#include "server/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "server/folder_access.h"
#include "server/publication.h"
#include "signature/signature.h"
#include "sync/file_stamp.h"

namespace {

constexpr char kManifestDraftSuffix[] = ".new";
constexpr size_t kReadBlock = 1 << 16;
constexpr size_t kLongestKeyFile = 4096;

std::string SystemProblem(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// The whole of an open file, up to limit bytes; false on a read error or a
// longer file.
bool ReadAll(int fd, size_t limit, std::string& contents) {
  contents.clear();
  char block[4096];
  for (;;) {
    ssize_t got = read(fd, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    contents.append(block, static_cast<size_t>(got));
    if (contents.size() > limit) return false;
  }
}

std::string ReadPrivateKey(const std::string& keyFile, std::string& secret) {
  int fd = open(keyFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemProblem("cannot open the key file", keyFile);
  std::string contents;
  bool read = ReadAll(fd, kLongestKeyFile, contents);
  close(fd);
  if (!read || !ParsePrivateKeyFile(contents, secret))
    return "not a private key file of farnolix-server --new-key: " + keyFile;
  return "";
}

// The signature of a file as it is read now, under its listed name and the
// stamp and length it has when it is opened (as the list and the server will
// give them). The line of the manifest is the result; empty on failure.
std::string SignedLine(const std::string& folder, const PublishedFile& file,
                       const std::string& secret) {
  int64_t length = 0;
  uint64_t lastWriteTime = 0;
  int fd = OpenFileInFolder(folder, file.components, length, lastWriteTime);
  if (fd < 0) return "";
  std::string stamp = FileTimeToStamp(lastWriteTime);
  Sha256 digest;
  std::vector<char> block(kReadBlock);
  int64_t taken = 0;
  while (taken < length) {
    size_t want = static_cast<size_t>(std::min<int64_t>(length - taken, kReadBlock));
    size_t got = ReadFromOpenFile(fd, block.data(), want);
    if (got == 0) break;
    digest.Add(block.data(), got);
    taken += static_cast<int64_t>(got);
  }
  CloseOpenFile(fd);
  std::string signature;
  if (taken != length || stamp.empty() ||
      !SignMessage(secret,
                   SignedMessage(file.name, stamp, static_cast<uint64_t>(length), digest.Finish()),
                   signature))
    return "";
  return file.name + "\t" + stamp + "\t" + Ed25519Text(signature) + "\r\n";
}

}  // namespace

bool IsManifestName(const std::string& topLevelName) {
  return topLevelName == kManifestName ||
         topLevelName == std::string(kManifestName) + kManifestDraftSuffix;
}

std::string WriteNewKey(const std::string& keyFile, std::string& publicKeyText) {
  std::string secret, publicKey;
  if (!NewKeyPair(secret, publicKey)) return "the key could not be made";
  // Created here, for the owner only, and never over an existing key.
  int fd = open(keyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return SystemProblem("cannot create the key file", keyFile);
  bool written =
      fchmod(fd, 0600) == 0 && WriteAll(fd, PrivateKeyFileText(secret)) && fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (!written) {
    unlink(keyFile.c_str());
    return SystemProblem("cannot write the key file", keyFile);
  }
  publicKeyText = Ed25519Text(publicKey);
  return "";
}

std::string SignFolder(const std::string& keyFile, const std::string& folder, size_t& signedCount) {
  signedCount = 0;
  std::string secret;
  std::string problem = ReadPrivateKey(keyFile, secret);
  if (!problem.empty()) return problem;
  Publication publication;
  if (!ReadPublication(folder, publication) || !publication.complete)
    return "cannot read the folder " + folder;

  std::string manifest;
  for (const PublishedFile& file : publication.files) {
    std::string line = SignedLine(folder, file, secret);
    if (line.empty()) return "cannot read " + file.name;
    manifest += line;
    ++signedCount;
  }

  // Written beside the manifest and then moved over it, so that a server
  // reading it meanwhile sees the old manifest or the new one, never a part.
  std::string path = folder + "/" + kManifestName;
  std::string draft = path + kManifestDraftSuffix;
  unlink(draft.c_str());
  int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return SystemProblem("cannot create", draft);
  bool written = WriteAll(fd, manifest) && fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (!written || rename(draft.c_str(), path.c_str()) != 0) {
    problem = SystemProblem("cannot write", path);
    unlink(draft.c_str());
    return problem;
  }
  return "";
}

namespace {

// The manifest's lines into signatures; may throw std::bad_alloc.
void ParseManifest(std::string_view rest, std::map<std::string, std::string>& signatures) {
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    size_t first = line.find('\t');
    size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view field = line.substr(second + 1);
    std::string signature;
    if (ParseSignatureField(field, signature))
      signatures[std::string(line.substr(0, first))] = std::string(field);
  }
}

}  // namespace

std::string ReadManifest(const std::string& folder,
                         std::map<std::string, std::string>& signatures) {
  signatures.clear();
  int64_t length = 0;
  uint64_t lastWriteTime = 0;
  int fd = OpenFileInFolder(folder, {kManifestName}, length, lastWriteTime);
  if (fd < 0) return "";
  if (length > kLargestManifest) {
    CloseOpenFile(fd);
    return std::string("the signature manifest ") + kManifestName + " holds " +
           std::to_string(length) + " bytes, more than the " +
           std::to_string(kLargestManifest >> 20) + " MiB a manifest may hold";
  }
  // Memory for the manifest and its map may still be short: the list then
  // goes out without signatures rather than the server ending.
  std::string problem;
  try {
    std::string contents(static_cast<size_t>(std::max<int64_t>(length, 0)), '\0');
    size_t taken = 0;
    while (taken < contents.size()) {
      size_t got = ReadFromOpenFile(fd, contents.data() + taken, contents.size() - taken);
      if (got == 0) break;
      taken += got;
    }
    contents.resize(taken);
    ParseManifest(contents, signatures);
  } catch (const std::bad_alloc&) {
    signatures.clear();
    problem = std::string("not enough memory for the signature manifest ") + kManifestName;
  }
  CloseOpenFile(fd);
  return problem;
}
