// Update list processing: fetches and stamps every listed file that is out of date.
#pragma once

#include <cstdint>
#include <string>

// TEMP followed by "\farnolix.tmp".
std::string ListFileName();

// Reads and then deletes the list file; true when at least one file was replaced.
bool SyncFromList(const std::string& host, uint16_t port, const std::string& pagePath,
                  const std::string& destination);

// The same over the list file at the given path, for a program that carries
// the given publisher key (the empty text: none). A list file that cannot be
// opened fetches nothing and gives false.
//
// With a key, only lines whose third field is a well-formed signature are
// fetched (the others are skipped without a request), and a fetched file
// replaces the local one only when the signature verifies over the listed name,
// the listed stamp and the body; a file refused so is neither stamped nor
// counted.
bool SyncFromListFile(const std::string& listFile, const std::string& host, uint16_t port,
                      const std::string& pagePath, const std::string& destination,
                      const std::string& publisherKey = "");
