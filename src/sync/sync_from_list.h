// Update list processing: fetches and stamps every listed file that is out of date.
#pragma once

#include <cstdint>
#include <string>

#include "sync/signed_release.h"

namespace syncing {

// The folder for temporary files (platform/environment.h: TEMP on Windows)
// followed by "\farnolix.tmp".
std::string ListFileName();

// Reads and then deletes the list file; true when at least one file was
// replaced. A program built with the publisher's key tells through refusal why
// it fetched nothing from the list (ListRefusal::None when it took the list).
//
// Before the first file is put in place, the mark of an owed post-update
// command (sync/command_marker.h) is made in the destination; when true is
// returned it stays there for the caller, who runs the command and then
// removes it. A mark that was there before the call stays as it was.
bool SyncFromList(const std::string& host, uint16_t port, const std::string& pagePath,
                  const std::string& destination, ListRefusal* refusal = nullptr);

// The same over the list file at the given path, for a program that carries
// the given publisher key (the empty text: none). A list file that cannot be
// opened fetches nothing and gives false.
//
// With a key, the whole list must first pass TakeListRelease, or nothing is
// fetched. Then only the lines of the release are fetched (the others are
// skipped without a request), each when the local file is older than its
// signed instant; a fetched body replaces the local file only when its length
// and SHA-256 digest are the signed ones, and the file gets the signed instant
// as its time. A body refused so is neither stamped nor counted.
bool SyncFromListFile(const std::string& listFile, const std::string& host, uint16_t port,
                      const std::string& pagePath, const std::string& destination,
                      const std::string& publisherKey = "", ListRefusal* refusal = nullptr);

}  // namespace syncing
