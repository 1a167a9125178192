// TCP sockets over IPv4. Every wait is bounded by the time limit it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using SocketHandle = intptr_t;
constexpr SocketHandle kNoSocket = -1;

enum class IoStatus {
  Done,        // bytes moved (at least one)
  Closed,      // the peer has closed the connection (receive only)
  TimedOut,    // nothing moved within the time limit
  WouldBlock,  // nothing moved, and the call does not wait (listen.h's calls)
  Failed       // the socket reported an error
};

// Starts and shuts down the socket interface (needed once per use on some systems).
bool NetStartup();
void NetCleanup();

// First IPv4 address of a host name or dotted address, in network byte order.
bool LookupHostIPv4(const std::string& host, uint32_t& address);
// Connects, waiting as long as the system's own attempt lasts. Sends and
// receives on the socket never block beyond their time limits.
bool ConnectTcp(uint32_t address, uint16_t port, SocketHandle& socket);
// How a connect that does not wait stands.
enum class ConnectStatus {
  Connected,   // the connection is open
  InProgress,  // the attempt goes on: the socket turns writable when it is over
  Refused,     // the server refused or reset it
  Failed       // any other failure
};
// Begins a connect without waiting for it. Every status but Refused and
// Failed leaves an open socket, which the caller closes.
ConnectStatus StartConnect(uint32_t address, uint16_t port, SocketHandle& socket);
// The outcome of a connect in progress, once its socket has turned writable
// (or failed): Connected, Refused or Failed.
ConnectStatus ConnectOutcome(SocketHandle socket);
IoStatus SendSome(SocketHandle socket, const char* bytes, size_t count, size_t& sent,
                  int timeoutMs);
IoStatus ReceiveSome(SocketHandle socket, char* bytes, size_t capacity, size_t& received,
                     int timeoutMs);
void CloseSocket(SocketHandle socket);

}  // namespace platform
