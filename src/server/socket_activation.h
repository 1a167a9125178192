// A listening socket handed over by the service manager (socket activation):
// the manager opens the socket, starts the server with it as descriptor 3,
// and says so in LISTEN_PID (this process) and LISTEN_FDS (how many).
#pragma once

#include <cstdint>
#include <string>

#include "platform/net.h"
#include "server/outcome.h"

namespace server {

struct InheritedSocket {
  // kNoSocket: none was handed over, the server listens itself.
  platform::SocketHandle listener = platform::kNoSocket;
  std::string host;  // the address it listens on, as --listen takes a host
  uint16_t port = 0;
};

// Takes the socket that the service manager handed to this process, if any,
// and removes the variables that said so, so that no process started later
// takes them for its own. Done when there is none, too; a failure says why a
// socket handed over cannot be served (more than one, or one that is no
// listening TCP socket).
Outcome TakeInheritedListener(InheritedSocket& inherited);

}  // namespace server
