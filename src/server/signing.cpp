#include "server/signing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "list/listed_name.h"
#include "platform/file_time.h"
#include "server/escaped_bytes.h"
#include "server/export.h"
#include "server/file_writing.h"
#include "server/publication.h"
#include "server/release_manifest.h"
#include "server/request_log.h"
#include "signature/signature.h"
#include "stamp/stamp_text.h"

namespace server {

namespace {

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
  // A file longer than any key file is no key file; a shorter one whose
  // reading failed may well be one.
  if (!read && contents.size() <= kLongestKeyFile)
    return SystemProblem("cannot read the key file", keyFile);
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

// How a file was hashed.
enum class Hashing { Done, Unreadable, Changing };

// The signed facts of one version of the file: its length and last-write time
// when it is opened (as the server will check them), the digest of those
// bytes, and which file it was. A file whose length, times or identity differ
// after the hashing from before it was read as no version it ever had: it is
// hashed again.
Hashing HashOneVersion(const std::string& folder, const PublishedFile& file,
                       const HashingHook& whileHashing, signature::SignedFileFacts& facts,
                       SignedVersion& version) {
  std::vector<char> block(kReadBlock);
  for (int attempt = 0; attempt < kMostHashings; ++attempt) {
    FileState before;
    platform::Descriptor opened = OpenFileInFolder(folder, file.components, before);
    if (!opened) return Hashing::Unreadable;
    signature::Sha256 digest;
    int64_t taken = 0;
    bool hooked = false;
    while (taken < before.length) {
      size_t want = static_cast<size_t>(std::min<int64_t>(before.length - taken, kReadBlock));
      size_t got = ReadFromOpenFile(opened.Get(), block.data(), want);
      if (got == 0) break;
      digest.Add(block.data(), got);
      taken += static_cast<int64_t>(got);
      if (!hooked && whileHashing) whileHashing(file.name);
      hooked = true;
    }
    if (!hooked && whileHashing) whileHashing(file.name);
    // The open file and the file that the name gives now must both still be
    // the version read.
    FileState after, named;
    bool same = StateOfOpenFile(opened.Get(), after) && after == before;
    opened.Reset();
    platform::Descriptor again = OpenFileInFolder(folder, file.components, named);
    if (!same || !again || !(named == before)) continue;
    if (taken != before.length) return Hashing::Unreadable;
    facts.instant = platform::InstantOfFileTime(LastWriteFileTime(before));
    facts.length = static_cast<uint64_t>(before.length);
    facts.digest = digest.Finish();
    if (facts.digest.size() != signature::kDigestSize) return Hashing::Unreadable;
    version = {true, before.device, before.inode, before.changedNs};
    return Hashing::Done;
  }
  return Hashing::Changing;
}

// The names that the code page cannot hold, which the list leaves out: no
// customer could get them.
std::string NamesOutsideCodePage(const Publication& publication, const CodePage& names) {
  std::string shown;
  for (const LeftOutFile& file : publication.leftOut) {
    std::string converted;
    std::string reason = FromUtf8(names, file.name, converted);
    if (reason.empty()) continue;
    shown += (shown.empty() ? "" : "; ") + EscapeBytes(file.name) + " (" + reason + ")";
  }
  return shown;
}

// What the publisher should hear of the names signed: names that an export
// for nginx cannot carry, and names that are not ASCII signed as stored.
void WarnOfNames(const std::vector<PublishedFile>& files, const CodePage* names,
                 std::vector<std::string>& warnings) {
  size_t nonAscii = 0;
  std::string first;
  for (const PublishedFile& file : files) {
    if (file.components.empty()) continue;
    std::string reason = NotExportableReason(file.name);
    if (!reason.empty())
      warnings.push_back(EscapeBytes(StoredName(file)) +
                         " cannot go out through an nginx export (" + reason +
                         "): --export refuses this release; rename the file and sign "
                         "again to export it");
    if (names == nullptr && HasNonAscii(file.name) && nonAscii++ == 0) first = file.name;
  }
  if (nonAscii > 0)
    warnings.push_back("names that are not ASCII are signed as stored (" +
                       std::to_string(nonAscii) + " of them, the first: " + EscapeBytes(first) +
                       "): serve, check and export this release without --names, or sign again "
                       "with --names and the clients' code page (windows-1252 for Western "
                       "Europe)");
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

// A file whose content changed since the last release but whose time did
// not move past the time that release signed (a copy that kept an older
// time, an edit that set the time back) is given the instant one second after
// it, on the file as well, so that it is still the version signed. A keyed
// program goes by the signed instants: it takes the new version only when it
// is later than its copy.
Outcome SignLaterThanLastRelease(const std::string& folder, const PublishedFile& file,
                                 const SignedEntry* last, signature::SignedFileFacts& facts,
                                 SignedVersion& version) {
  if (last == nullptr || facts.instant > last->facts.instant ||
      (facts.length == last->facts.length && facts.digest == last->facts.digest))
    return Outcome::Done();
  int64_t later = last->facts.instant + 1;
  int64_t length = 0;
  uint64_t lastWriteTime = 0;
  platform::Descriptor opened = OpenFileInFolder(folder, file.components, length, lastWriteTime);
  struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(later), 0}};
  if (!opened || futimens(opened.Get(), times) != 0)
    return Outcome::Failed("cannot give " + EscapeBytes(file.name) + " the time " +
                           signature::InstantText(later) +
                           ", later than the last release signed it with (its content changed, "
                           "its time did not move on): " +
                           std::strerror(errno));
  facts.instant = later;
  // Setting the time moved the file's change time: the version recorded is
  // the file as it is now, with its new time.
  FileState now;
  if (version.known && StateOfOpenFile(opened.Get(), now)) version.changedNs = now.changedNs;
  return Outcome::Done();
}

Outcome WriteManifest(const std::string& folder, const std::string& text) {
  // Written beside the manifest and then moved over it, so that a server
  // reading it meanwhile sees the old manifest or the new one, never a part.
  std::string path = folder + "/" + kManifestName;
  return ReplaceFile(path, path + listing::kDraftSuffix, text);
}

}  // namespace

Outcome WriteNewKey(const std::string& keyFile, std::string& publicKeyText) {
  std::string signedFolder = SignedFolderAround(keyFile);
  if (!signedFolder.empty())
    return Outcome::Failed("the key file " + keyFile + " would lie inside the signed folder " +
                           signedFolder + ", which would publish it; keep it elsewhere");
  std::error_code pathError;
  std::filesystem::path parent = std::filesystem::absolute(keyFile, pathError).parent_path();
  if (!pathError && !std::filesystem::exists(parent, pathError))
    return Outcome::Failed("cannot create the key file " + EscapeBytes(keyFile) + ": its folder " +
                           EscapeBytes(parent.string()) +
                           " does not exist; make it first (readable by you alone)");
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
                   SignedRelease& signedRelease, const CodePage* names,
                   const HashingHook& whileHashing) {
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
    signedRelease.warnings.push_back("the key file " + EscapeBytes(keyFile) +
                                     " may be read by others than its owner (chmod 600 would "
                                     "keep it)");

  // The version goes up from the folder's last release, which programs that
  // took it compare against; a manifest that cannot be read leaves it unknown.
  Release last;
  Outcome manifest = ReadManifest(folder, last);
  if (!manifest.Succeeded())
    return Outcome::Failed(manifest.Problem() + "; move it away to start the versions again at 1");
  Publication publication;
  if (!ReadPublication(folder, publication, {}, names) || !publication.complete)
    return Outcome::Failed("cannot read the folder " + EscapeBytes(folder));
  if (names != nullptr) {
    std::string outside = NamesOutsideCodePage(publication, *names);
    if (!outside.empty())
      return Outcome::Failed("names that " + std::string(names->name) +
                             " cannot hold, which no customer would get: " + outside +
                             "; rename them, or move them out of the folder, and sign again");
  }
  SigningPlace place;
  place.names = NamesRecord(names);
  struct stat folderInfo {};
  if (stat(folder.c_str(), &folderInfo) == 0) {
    FileState folderState = StateOf(folderInfo);
    place.folderKnown = true;
    place.folderDevice = folderState.device;
    place.folderInode = folderState.inode;
  }

  std::map<std::string, const SignedEntry*> lastByName;
  for (const SignedEntry& entry : last.files) lastByName[entry.name] = &entry;
  signature::ReleaseContents contents;
  std::vector<SignedEntry> files;
  for (const PublishedFile& file : publication.files) {
    if (file.components.empty()) continue;  // signed before, gone now
    SignedEntry entry{file.name, {}, "", {}};
    Hashing hashed = HashOneVersion(folder, file, whileHashing, entry.facts, entry.version);
    if (hashed == Hashing::Unreadable)
      return Outcome::Failed("cannot read " + EscapeBytes(file.name));
    if (hashed == Hashing::Changing)
      return Outcome::Failed(EscapeBytes(file.name) + " changed each of the " +
                             std::to_string(kMostHashings) +
                             " times it was read, so no version of it can be signed; sign again "
                             "once nothing writes to it");
    auto lastEntry = lastByName.find(entry.name);
    Outcome later = SignLaterThanLastRelease(
        folder, file, lastEntry != lastByName.end() ? lastEntry->second : nullptr, entry.facts,
        entry.version);
    if (!later.Succeeded()) return later;
    entry.field = signature::FileField(entry.facts);
    contents.Add(entry.name, entry.facts);
    files.push_back(std::move(entry));
  }
  for (const LeftOutFile& file : publication.leftOut)
    signedRelease.warnings.push_back("not signed, left out of the list: " + EscapeBytes(file.name) +
                                     " (" + file.reason + ")");
  WarnOfNames(publication.files, names, signedRelease.warnings);
  signature::ReleaseFacts facts;
  facts.version = last.facts.version + 1;
  facts.expiry = stamp::UtcNow() + expiryDays * kSecondsPerDay;
  std::string digest = contents.Finish();
  if (digest.size() != signature::kDigestSize ||
      !signature::SignMessage(
          secret, signature::ReleaseMessage(facts.version, facts.expiry, contents.Count(), digest),
          facts.signature))
    return Outcome::Failed("the release could not be signed");
  Outcome written = WriteManifest(folder, ManifestText(facts, files, place));
  if (!written.Succeeded()) return written;
  signedRelease.version = facts.version;
  signedRelease.expiry = facts.expiry;
  signedRelease.files = files.size();
  return Outcome::Done();
}

}  // namespace server
