// TCP sockets over IPv4. Every wait is bounded by the time limit it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

enum class IoStatus {
  Done,      // bytes moved (at least one)
  Closed,    // the peer has closed the connection (receive only)
  TimedOut,  // nothing moved within the time limit
  Failed     // the socket reported an error
};

// Starts and shuts down the socket interface (needed once per use on some systems).
bool NetStartup();
void NetCleanup();

// First IPv4 address of a host name or dotted address, in network byte order.
bool LookupHostIPv4(const std::string& host, uint32_t& address);
// Blocking connect; the system's own attempt sets its time.
bool ConnectTcp(uint32_t address, uint16_t port, SocketHandle& socket);
IoStatus SendSome(SocketHandle socket, const char* bytes, size_t count, size_t& sent,
                  int timeoutMs);
IoStatus ReceiveSome(SocketHandle socket, char* bytes, size_t capacity, size_t& received,
                     int timeoutMs);
void CloseSocket(SocketHandle socket);

// Server side, for the update server and the test server: listens on the
// loopback address; port 0 picks a free port, reported back.
bool ListenLoopback(uint16_t& port, SocketHandle& listener);
// Waits at most timeoutMs for a connection.
IoStatus AcceptConnection(SocketHandle listener, SocketHandle& connection, int timeoutMs);
// Closes with a reset instead of an orderly close.
void ResetSocket(SocketHandle socket);

// Listens on one IPv4 address (in network byte order; INADDR_ANY for every
// interface); port 0 picks a free port, reported back.
bool ListenTcp(uint32_t address, uint16_t& port, SocketHandle& listener);
// The peer of a connection as dotted address and port ("127.0.0.1:50123");
// the empty text when the system cannot tell.
std::string PeerAddressText(SocketHandle connection);
// Ends the sending direction: the peer reads the end of the stream while the
// connection can still receive what the peer sends.
void ShutdownSending(SocketHandle connection);

}  // namespace platform
