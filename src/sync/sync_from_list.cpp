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
  // is read: a later line with the same name compares against the new stamp.
  while (HasLine(reader)) {
    ListEntry entry = ReadEntry(reader);
    if (entry.nameTooLong || !IsSafeListedName(entry.name)) continue;
    std::string localPath = destination + "\\" + entry.name;
    // A keyed program goes by the signed UTC instant alone: the stamp of
    // field 2 is local time, which a zone or a change of season moves.
    signature::SignedFileFacts facts;
    if (keyed && !SignedFactsOf(entry, facts)) continue;
    if (keyed ? IsCurrentAt(localPath, facts.instant)
              : IsCurrent(GetFileStamp(localPath), entry.stamp))
      continue;
    std::optional<signature::SignedFile> expected;
    if (keyed) {
      expected.emplace();
      expected->expectedLength = facts.length;
      expected->expectedDigest = facts.digest;
    }
    if (cleanedFolders.insert(platform::FolderOf(localPath)).second)
      http::RemoveLeftoverSideFiles(localPath);
    // The fetched file takes its listed stamp (a keyed program: the signed
    // instant) as it replaces the local one; a stamp that names no valid time
    // leaves the new file's times as they are.
    uint64_t stampTime = 0;
    bool stamped = keyed ? stamp::InstantToFileTime(facts.instant, stampTime)
                         : stamp::StampToFileTime(entry.stamp, stampTime);
    if (http::HttpDownload(host, port, pagePath + "?FITX=" + entry.name, localPath,
                           expected ? &*expected : nullptr, stamped ? &stampTime : nullptr)
            .outcome != http::DownloadOutcome::Accepted)
      continue;
    replaced = true;
  }
  platform::CloseFile(file);
  platform::RemoveFile(listFile);
  return replaced;
}

}  // namespace syncing
