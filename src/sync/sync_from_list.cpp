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
#include "sync/command_marker.h"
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
bool IsCurrentAt(const std::string& localPath, int64_t signedInstant, bool& link,
                 bool& folderMissing) {
  int64_t local = 0;
  return GetFileInstant(localPath, local, &link, &folderMissing) && local >= signedInstant;
}

// What a line asks for: whether its file is fetched, to which local path,
// and for a keyed program the signed facts it is checked against; whether
// the local path was found to be a link, as the decision looked it up.
struct Fetch {
  bool wanted = false;
  std::string localPath;
  signature::SignedFileFacts facts;
  bool link = false;
};

Fetch Decide(const ListEntry& entry, const std::string& destination, bool keyed) {
  Fetch fetch;
  if (entry.nameTooLong || !IsSafeListedName(entry.name)) return fetch;
  fetch.localPath = destination + "\\" + entry.name;
  // A keyed program goes by the signed UTC instant alone: the stamp of
  // field 2 is local time, which a zone or a change of season moves.
  if (keyed && !SignedFactsOf(entry, fetch.facts)) return fetch;
  bool folderMissing = false;
  fetch.wanted =
      keyed ? !IsCurrentAt(fetch.localPath, fetch.facts.instant, fetch.link, folderMissing)
            : !IsCurrent(GetFileStamp(fetch.localPath, &fetch.link, &folderMissing), entry.stamp);
  // No folder is made for a file: one whose folder the destination lacks
  // could not be stored, so it is not asked for.
  if (folderMissing) fetch.wanted = false;
  return fetch;
}

// A last part of a name that every file system keeps as it is written, but
// for letter case: printable ASCII, no "~" (which Windows' short names hold),
// and no dot or blank at the end (which Windows drops).
bool IsPlainLastPart(std::string_view part) {
  if (part.empty() || part.back() == '.' || part.back() == ' ') return false;
  for (char c : part)
    if (c < 0x20 || c >= 0x7F || c == '~') return false;
  return true;
}

// Whether the next line's name certainly names another entry than the
// current line's, so that putting the current file in place can neither
// create, replace nor change it: both lie in the same folder written alike,
// and their last parts differ in more than letter case and are plain. The
// next file must also be no link that could lead to the current one, which
// its decision finds out.
bool IsOtherName(const std::string& current, const std::string& next) {
  size_t currentCut = current.find_last_of("\\/") + 1;
  size_t nextCut = next.find_last_of("\\/") + 1;
  std::string_view currentLast = std::string_view(current).substr(currentCut);
  std::string_view nextLast = std::string_view(next).substr(nextCut);
  if (current.compare(0, currentCut, next, 0, nextCut) != 0) return false;
  if (!IsPlainLastPart(currentLast) || !IsPlainLastPart(nextLast)) return false;
  return text::AsciiLower(currentLast) != text::AsciiLower(nextLast);
}

// A line read while the file before it was being finished: decided and
// requested then where its file is certainly another, otherwise left to be
// decided in its turn.
struct LineAhead {
  ListEntry entry;
  bool requested = false;
  Fetch fetch;
  http::SentRequest sent;
};

}  // namespace

std::string ListFileName() {
  return platform::TemporaryFolder() + "\\farnolix.tmp";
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
  // The list is opened once: what is checked is what is then read again from
  // its start and used, whatever happens to the list file's name meanwhile.
  platform::FileHandle file = platform::OpenFileRead(listFile);
  ListRefusal check = ListRefusal::None;
  if (keyed) {
    std::string rawKey;
    signature::ParseEd25519Text(publisherKey, signature::kPublicKeySize, rawKey);
    check = CheckListRelease(file, rawKey, destination, UtcNow());
    if (check == ListRefusal::None && !platform::RewindFile(file)) check = ListRefusal::NotSigned;
  }
  if (refusal) *refusal = check;
  if (file == platform::kNoFile || check != ListRefusal::None) {
    platform::CloseFile(file);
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
  // Strictly in list order, each line decided once the file before it is in
  // place: a later line with the same name compares against the new stamp.
  // Only where the next line's file is certainly another one is it decided,
  // and its request sent, as soon as the answer before it has ended, so that
  // the server prepares it while that file is finished.
  std::optional<LineAhead> ahead;
  // The mark of the owed post-update command goes down before the first file
  // is put in place; made for a body that then replaced nothing, it goes again.
  bool markTried = false;
  bool markMade = false;
  auto beforePutInPlace = [&] {
    if (!markTried) markMade = MarkCommandOwed(destination);
    markTried = true;
  };
  for (;;) {
    ListEntry entry;
    Fetch fetch;
    std::optional<http::SentRequest> sent;
    if (ahead) {
      entry = std::move(ahead->entry);
      if (ahead->requested) {
        fetch = std::move(ahead->fetch);
        sent = ahead->sent;
      }
      ahead.reset();
    } else if (HasLine(reader)) {
      entry = ReadEntry(reader);
    } else {
      break;
    }
    if (!sent) {
      fetch = Decide(entry, destination, keyed);
      if (!fetch.wanted) continue;
    }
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
    auto readAhead = [&] {
      beforePutInPlace();
      if (!HasLine(reader)) return;
      ahead.emplace();
      ahead->entry = ReadEntry(reader);
      if (!IsOtherName(entry.name, ahead->entry.name)) return;
      ahead->fetch = Decide(ahead->entry, destination, keyed);
      // A link could lead to the file being finished: decided again in its turn.
      if (ahead->fetch.link || !ahead->fetch.wanted) return;
      ahead->requested = true;
      ahead->sent = http::SendDownloadRequest(host, port, pagePath + "?FITX=" + ahead->entry.name);
      ahead->sent.ahead = true;
    };
    if (!sent) sent = http::SendDownloadRequest(host, port, pagePath + "?FITX=" + entry.name);
    if (http::ReceiveDownload(*sent, fetch.localPath, expected ? &*expected : nullptr,
                              stamped ? &stampTime : nullptr, readAhead)
            .outcome != http::DownloadOutcome::Accepted)
      continue;
    replaced = true;
  }
  platform::CloseFile(file);
  platform::RemoveFile(listFile);
  if (markMade && !replaced) ClearCommandOwed(destination);
  return replaced;
}

}  // namespace syncing
