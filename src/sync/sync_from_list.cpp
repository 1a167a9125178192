#include "sync/sync_from_list.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <set>

#include "http/http_download.h"
#include "http/request_window.h"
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

// Whether a later line's name certainly names another entry than an earlier
// line's, so that putting the earlier file in place can neither create,
// replace nor change it: both lie in the same folder written alike, and
// their last parts differ in more than letter case and are plain. The later
// file must also be no link that could lead to the earlier one, which its
// decision finds out.
bool IsOtherName(const std::string& earlier, const std::string& later) {
  size_t earlierCut = earlier.find_last_of("\\/") + 1;
  size_t laterCut = later.find_last_of("\\/") + 1;
  std::string_view earlierLast = std::string_view(earlier).substr(earlierCut);
  std::string_view laterLast = std::string_view(later).substr(laterCut);
  if (earlier.compare(0, earlierCut, later, 0, laterCut) != 0) return false;
  if (!IsPlainLastPart(earlierLast) || !IsPlainLastPart(laterLast)) return false;
  return text::AsciiLower(earlierLast) != text::AsciiLower(laterLast);
}

// A listed file whose request is out and which is not yet in place.
struct Requested {
  ListEntry entry;
  Fetch fetch;
  http::RequestWindow::RequestId request = 0;
  bool lastTry = false;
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
  // Files are put in place strictly in list order. A line is decided, and its
  // request sent, ahead of the files before it only where its file is
  // certainly another one than each of theirs; any other line waits until
  // every file before it is in place, so that a line that names the same file
  // again compares against its new stamp. Up to the window's width of
  // requests are in flight at once; a server that turns some away while
  // others are in flight gets one request at a time from then on.
  http::RequestWindow window(host, port);
  std::deque<Requested> requested;
  std::optional<ListEntry> waiting;  // a line that waits for every file before it
  bool oneAtATime = false;
  // The mark of the owed post-update command goes down before the first file
  // is put in place; made for a body that then replaced nothing, it goes again.
  bool markTried = false;
  bool markMade = false;
  auto beforePutInPlace = [&] {
    if (!markTried) markMade = MarkCommandOwed(destination);
    markTried = true;
  };
  auto start = [&](ListEntry entry, Fetch fetch) {
    Requested next{std::move(entry), std::move(fetch), 0, false};
    next.request = window.Start(pagePath + "?FITX=" + next.entry.name);
    requested.push_back(std::move(next));
  };
  // Reads lines while the window has room: each is decided now, or set to wait.
  auto fill = [&] {
    size_t width = oneAtATime ? 1 : http::kWindowWidth;
    while (!waiting && window.Open() < width && requested.size() <= width && HasLine(reader)) {
      ListEntry entry = ReadEntry(reader);
      bool other = std::all_of(requested.begin(), requested.end(), [&](const Requested& before) {
        return IsOtherName(before.entry.name, entry.name);
      });
      if (!other) {
        waiting = std::move(entry);
        return;
      }
      Fetch fetch = Decide(entry, destination, keyed);
      // A link could lead to a file before it: decided again in its turn.
      if (fetch.link && !requested.empty()) {
        waiting = std::move(entry);
        return;
      }
      if (fetch.wanted) start(std::move(entry), std::move(fetch));
    }
  };
  for (;;) {
    fill();
    if (requested.empty()) {
      if (!waiting) break;
      // Every file before it is in place.
      ListEntry entry = std::move(*waiting);
      waiting.reset();
      Fetch fetch = Decide(entry, destination, keyed);
      if (fetch.wanted) start(std::move(entry), std::move(fetch));
      continue;
    }
    Requested& current = requested.front();
    const Fetch& fetch = current.fetch;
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
                         : stamp::StampToFileTime(current.entry.stamp, stampTime);
    bool turnedAway = false;
    // Once this answer has ended, the next requests go out, before the mark
    // of the owed command is written to disk and while the file is put in
    // place.
    http::DownloadResult result = window.Receive(
        current.request, fetch.localPath, expected ? &*expected : nullptr,
        stamped ? &stampTime : nullptr,
        [&] {
          fill();
          beforePutInPlace();
        },
        &turnedAway);
    if (turnedAway && !current.lastTry) {
      // Asked for once more, alone, in its turn.
      oneAtATime = true;
      current.lastTry = true;
      current.request = window.Start(pagePath + "?FITX=" + current.entry.name, true);
      continue;
    }
    if (result.outcome == http::DownloadOutcome::Accepted) replaced = true;
    requested.pop_front();
  }
  platform::CloseFile(file);
  platform::RemoveFile(listFile);
  if (markMade && !replaced) ClearCommandOwed(destination);
  return replaced;
}

}  // namespace syncing
