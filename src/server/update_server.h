// The update server: answers the update page and its files from a folder, many
// clients at once, until it is told to stop.
#pragma once

#include <cstdint>
#include <string>

#include "platform/listen.h"
#include "server/code_page.h"
#include "server/publication_state.h"
#include "server/request_log.h"

namespace server {

struct ServeSettings {
  std::string folder;
  std::string page = "/llista";
  platform::IpAddress address;  // 0.0.0.0 or [::]: every interface
  uint16_t port = 8080;         // 0: a free port
  std::string host;             // as given (an IPv6 address without brackets), for the address line
  // --timeout: the time a client has to send its whole request head, the
  // time the answers under way get once a stop comes, and a third of the
  // window over which a client must take its answer at 1 KiB a second.
  int timeLimitMs = 10000;
  int rescanSeconds = 60;           // folders whose changes are not reported are read this often
  int settleSeconds = 2;            // a changed file is listed again after this long quiet
  const CodePage* names = nullptr;  // the code page names are listed in; none: as stored
  // What the publication listed before, kept across runs in its state folder.
  PublicationState* stamps = nullptr;
  // Said on the standard error once the server listens: which zone it lists
  // in, and how its stamps are kept.
  std::string startNotes;
  LogFormat logFormat = LogFormat::Farnolix;
  // Connections open at once, and from one client address; 0: half the open
  // files allowed (less some for the server's own), and half of that.
  int maxConnections = 0;
  int maxPerAddress = 0;
  // A listening socket handed over by the service manager, served instead of
  // listening on address and port (which then name where it listens).
  platform::SocketHandle inheritedListener = platform::kNoSocket;
};

// Listens, prints the page's address on the standard output, then serves until
// SIGINT or SIGTERM (SIGHUP reads the folder again) and returns once the
// requests in progress are answered or their time is up. The result is the
// process's exit status: 0 after a stop, 1 when it could not listen (said on
// the standard error with the system's reason).
int RunUpdateServer(const ServeSettings& settings);

}  // namespace server
