#include "sync/sync_from_list.h"

#include <optional>

#include "http/http_download.h"
#include "platform/environment.h"
#include "platform/file_system.h"
#include "signature/publisher_key.h"
#include "signature/signed_file.h"
#include "sync/file_stamp.h"
#include "sync/listed_name.h"
#include "text/ascii.h"

namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kEndMark = '\x1a';  // Ctrl-Z ends the list wherever it stands
constexpr char kFieldSeparator = '\t';
constexpr size_t kReadBlock = 512;

// Reads the list file in small blocks, one byte at a time for the caller.
class ListReader {
 public:
  explicit ListReader(platform::FileHandle file) : file_(file) {}

  // The next byte without taking it; false at the end of the data (a failed
  // read ends the data too: nothing is fetched from a list that cannot be read).
  bool Peek(char& byte) {
    if (next_ == filled_) {
      filled_ = platform::ReadFromFile(file_, block_, kReadBlock);
      next_ = 0;
      if (filled_ == 0) return false;
    }
    byte = block_[next_];
    return true;
  }

  void Skip() { ++next_; }

 private:
  platform::FileHandle file_;
  char block_[kReadBlock];
  size_t next_ = 0;
  size_t filled_ = 0;
};

// What a line holds is kept only as far as it can matter, so that a line of any
// length needs little memory: a name longer than the longest Windows path names
// no file, and a listed stamp is compared with local stamps of at most 15 bytes,
// so its bytes past the 32nd never change the outcome (and only its first 14
// are set).
constexpr size_t kLongestName = 32767;
constexpr size_t kLongestStamp = 32;
// A signature field is "ed25519:" and 88 base64 characters; one byte more is
// kept so that a longer field never passes for one.
constexpr size_t kLongestSignature = 97;

struct ListEntry {
  std::string name;
  std::string stamp;
  std::string signature;  // the third field, read only by a build with a key
  bool nameTooLong = false;
};

// Whether the list has a line left: at least one byte, and it is not the end mark.
bool HasLine(ListReader& reader) {
  char byte = 0;
  return reader.Peek(byte) && byte != kEndMark;
}

void KeepNameByte(ListEntry& entry, char byte) {
  if (entry.name.size() < kLongestName)
    entry.name += byte;
  else if (byte != ' ')  // trailing blanks are no part of the name
    entry.nameTooLong = true;
}

// Reads one line up to its CR (with an LF right after it), the end mark (left in
// place) or the end of the data. Only the first three fields are kept; the rest
// of the line is passed over without being held.
ListEntry ReadEntry(ListReader& reader) {
  ListEntry entry;
  int field = 1;
  char byte = 0;
  while (reader.Peek(byte) && byte != kEndMark) {
    reader.Skip();
    if (byte == kCarriageReturn) {
      if (reader.Peek(byte) && byte == kLineFeed) reader.Skip();
      break;
    }
    if (byte == kFieldSeparator)
      ++field;
    else if (field == 1)
      KeepNameByte(entry, byte);
    else if (field == 2 && entry.stamp.size() < kLongestStamp)
      entry.stamp += byte;
    else if (field == 3 && entry.signature.size() < kLongestSignature)
      entry.signature += byte;
  }
  size_t kept = entry.name.find_last_not_of(' ');
  entry.name.resize(kept == std::string::npos ? 0 : kept + 1);
  return entry;
}

// Compares as unsigned bytes; a text that begins a longer one is the smaller.
bool IsCurrent(const std::string& localStamp, const std::string& listedStamp) {
  return localStamp.compare(listedStamp) >= 0;
}

}  // namespace

std::string ListFileName() {
  return platform::EnvironmentValue("TEMP") + "\\farnolix.tmp";
}

bool SyncFromList(const std::string& host, uint16_t port, const std::string& pagePath,
                  const std::string& destination) {
  return SyncFromListFile(ListFileName(), host, port, pagePath, destination, PublisherKeyText());
}

bool SyncFromListFile(const std::string& listFile, const std::string& host, uint16_t port,
                      const std::string& pagePath, const std::string& destination,
                      const std::string& publisherKey) {
  platform::FileHandle file = platform::OpenFileRead(listFile);
  if (file == platform::kNoFile) return false;
  bool keyed = !publisherKey.empty();
  // A key that does not parse leaves nothing to verify against, so such a
  // build fetches nothing rather than everything.
  std::string rawKey;
  if (keyed) ParseEd25519Text(publisherKey, kPublicKeySize, rawKey);
  bool replaced = false;
  ListReader reader(file);
  // Strictly in list order, each file fetched and stamped before the next line
  // is read: a later line with the same name compares against the new stamp.
  while (HasLine(reader)) {
    ListEntry entry = ReadEntry(reader);
    if (entry.nameTooLong || !IsSafeListedName(entry.name)) continue;
    std::string signature;
    if (keyed && (rawKey.empty() || !ParseSignatureField(entry.signature, signature))) continue;
    std::string localPath = destination + "\\" + entry.name;
    if (IsCurrent(GetFileStamp(localPath), entry.stamp)) continue;
    std::optional<SignedFile> expected;
    if (keyed) {
      expected.emplace();
      expected->publicKey = rawKey;
      expected->name = entry.name;
      expected->stamp = entry.stamp;
      expected->signature = signature;
    }
    if (HttpDownload(host, port, pagePath + "?FITX=" + entry.name, localPath,
                     expected ? &*expected : nullptr) != 0)
      continue;
    SetFileStamp(localPath, entry.stamp);
    replaced = true;
  }
  platform::CloseFile(file);
  platform::RemoveFile(listFile);
  return replaced;
}
