// Update list processing: fetches and stamps every listed file that is out of date.
#pragma once

#include <cstdint>
#include <string>

// TEMP followed by "\farnolix.tmp".
std::string ListFileName();

// Reads and then deletes the list file; true when at least one file was replaced.
bool SyncFromList(const std::string& host, uint16_t port, const std::string& pagePath,
                  const std::string& destination);

// The same over the list file at the given path. A list file that cannot be
// opened fetches nothing and gives false.
bool SyncFromListFile(const std::string& listFile, const std::string& host, uint16_t port,
                      const std::string& pagePath, const std::string& destination);
