// The listening side of TCP: what the update server and the tests' servers
// need. The program itself only ever connects, so these calls are built into
// a library of their own that it does not link. Sockets are those of net.h:
// connections taken here are non-blocking and work with SendSome, ReceiveSome
// and CloseSocket.
#pragma once

#include <cstdint>
#include <string>

#include "platform/net.h"

namespace platform {

// Listens on one IPv4 address (in network byte order; INADDR_ANY for every
// interface); port 0 picks a free port, reported back. The listener does not
// block.
bool ListenTcp(uint32_t address, uint16_t& port, SocketHandle& listener);
// Waits at most timeoutMs for a connection; the connection does not block.
IoStatus AcceptConnection(SocketHandle listener, SocketHandle& connection, int timeoutMs);
// The peer of a connection as dotted address and port ("127.0.0.1:50123");
// the empty text when the system cannot tell.
std::string PeerAddressText(SocketHandle connection);
// Ends the sending direction: the peer reads the end of the stream while the
// connection can still receive what the peer sends.
void ShutdownSending(SocketHandle connection);

}  // namespace platform
