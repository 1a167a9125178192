// The update server: answers the update page and its files from a folder, many
// clients at once, until it is told to stop.
#pragma once

#include <cstdint>
#include <string>

struct ServeSettings {
  std::string folder;
  std::string page = "/llista";
  uint32_t address = 0;       // IPv4, network byte order
  uint16_t port = 8080;       // 0: a free port
  std::string host;           // as given, for the address line
  int headTimeoutMs = 10000;  // the time a client has to send its whole request head
  int rescanSeconds = 60;     // folders whose changes are not reported are read this often
};

// Listens, prints the page's address on the standard output, then serves until
// SIGINT or SIGTERM (SIGHUP reads the folder again) and returns once the requests in progress are
// answered. The result is the process's exit status: 0 after a stop, 1 when it could not listen.
int RunUpdateServer(const ServeSettings& settings);
