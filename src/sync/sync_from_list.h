// Update list processing: fetches and stamps every listed file that is out of date.
#pragma once

#include <cstdint>
#include <string>

// TEMP followed by "\farnolix.tmp".
std::string ListFileName();

// Reads and then deletes the list file; true when at least one file was replaced.
bool SyncFromList(const std::string& host, uint16_t port, const std::string& pagePath,
                  const std::string& destination);
