#include "sync/sync_from_list.h"

#include <chrono>
#include <optional>
#include <set>

#include "http/http_download.h"
#include "platform/environment.h"
#include "platform/file_names.h"
#include "platform/file_system.h"
#include "signature/publisher_key.h"
#include "signature/signed_file.h"
#include "stamp/stamp_text.h"
#include "sync/file_stamp.h"
#include "sync/listed_name.h"
#include "sync/signed_release.h"
#include "sync/update_list.h"
#include "text/ascii.h"

namespace syncing {

namespace {

// Compares as unsigned bytes; a text that begins a longer one is the smaller.
bool IsCurrent(const std::string& localStamp, const std::string& listedStamp) {
  return localStamp.compare(listedStamp) >= 0;
}

// A keyed program's file is current when its last-write time is not older than
// the signed instant.
bool IsCurrentAt(const std::string& localPath, int64_t signedInstant) {
  int64_t local = 0;
  return GetFileInstant(localPath, local) && local >= signedInstant;
}

// What a line asks for: whether its file is fetched, to which local path,
// and for a keyed program the signed facts it is checked against.
struct Fetch {
  bool wanted = false;
  std::string localPath;
  signature::SignedFileFacts facts;
};

Fetch Decide(const ListEntry& entry, const std::string& destination, bool keyed) {
  Fetch fetch;
  if (entry.nameTooLong || !IsSafeListedName(entry.name)) return fetch;
  fetch.localPath = destination + "\\" + entry.name;
  // A keyed program goes by the signed UTC instant alone: the stamp of
  // field 2 is local time, which a zone or a change of season moves.
  if (keyed && !SignedFactsOf(entry, fetch.facts)) return fetch;
  fetch.wanted = keyed ? !IsCurrentAt(fetch.localPath, fetch.facts.instant)
                       : !IsCurrent(GetFileStamp(fetch.localPath), entry.stamp);
  return fetch;
}

}  // namespace

std::string ListFileName() {
  return platform::EnvironmentValue("TEMP") + "\\farnolix.tmp";
}

bool SyncFromList(const std::string& host, uint16_t port, const std::string& pagePath,
                  const std::string& destination, ListRefusal* refusal) {
  return SyncFromListFile(ListFileName(), host, port, pagePath, destination,
                          signature::PublisherKeyText(), refusal);
}

int64_t UtcNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool SyncFromListFile(const std::string& listFile, const std::string& host, uint16_t port,
                      const std::string& pagePath, const std::string& destination,
                      const std::string& publisherKey, ListRefusal* refusal) {
  bool keyed = !publisherKey.empty();
  // A key that does not parse leaves nothing to verify against, so such a
  // build fetches nothing rather than everything. One signature check for the
  // whole list, before the first fetch.
  ListRefusal check = ListRefusal::None;
  if (keyed) {
    std::string rawKey;
    signature::ParseEd25519Text(publisherKey, signature::kPublicKeySize, rawKey);
    check = CheckListRelease(listFile, rawKey, destination, UtcNow());
  }
  if (refusal) *refusal = check;
  platform::FileHandle file =
      check == ListRefusal::None ? platform::OpenFileRead(listFile) : platform::kNoFile;
  if (file == platform::kNoFile) {
    platform::RemoveFile(listFile);
    return false;
  }
  bool replaced = false;
  ListReader reader(file);
  // Side files that a broken-off run left go first: in the list file's folder
  // and the destination now, in a folder inside the destination before the
  // first fetch into it.
  http::RemoveLeftoverSideFiles(listFile);
  std::set<std::string> cleanedFolders = {platform::FolderOf(destination + "\\")};
  http::RemoveLeftoverSideFiles(destination + "\\");
  // Strictly in list order, each file fetched and stamped before the next line
  // is decided: a later line with the same name compares against the new
  // stamp. The next line is read one ahead, and looked at before this file is
  // fetched, only to tell whether a connection should be made for it while
  // this file is finished; whether it is fetched is decided afterwards.
  http::ConnectionAhead ahead;
  std::optional<ListEntry> next;
  if (HasLine(reader)) next = ReadEntry(reader);
  while (next) {
    ListEntry entry = std::move(*next);
    next.reset();
    if (HasLine(reader)) next = ReadEntry(reader);
    Fetch fetch = Decide(entry, destination, keyed);
    if (!fetch.wanted) {
      ahead.Drop();  // made for a line that the last fetch has made current
      continue;
    }
    // A line that names the same file the same way is decided by this
    // fetch's outcome: no connection is made ahead for it.
    ahead.wanted = next && next->name != entry.name && Decide(*next, destination, keyed).wanted;
    std::optional<signature::SignedFile> expected;
    if (keyed) {
      expected.emplace();
      expected->expectedLength = fetch.facts.length;
      expected->expectedDigest = fetch.facts.digest;
    }
    if (cleanedFolders.insert(platform::FolderOf(fetch.localPath)).second)
      http::RemoveLeftoverSideFiles(fetch.localPath);
    // The fetched file takes its listed stamp (a keyed program: the signed
    // instant) as it replaces the local one; a stamp that names no valid time
    // leaves the new file's times as they are.
    uint64_t stampTime = 0;
    bool stamped = keyed ? stamp::InstantToFileTime(fetch.facts.instant, stampTime)
                         : stamp::StampToFileTime(entry.stamp, stampTime);
    if (http::HttpDownload(host, port, pagePath + "?FITX=" + entry.name, fetch.localPath,
                           expected ? &*expected : nullptr, stamped ? &stampTime : nullptr, &ahead)
            .outcome != http::DownloadOutcome::Accepted)
      continue;
    replaced = true;
  }
  platform::CloseFile(file);
  platform::RemoveFile(listFile);
  return replaced;
}

}  // namespace syncing
