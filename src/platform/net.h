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
// Connects, waiting as long as the system's own attempt lasts. Sends and
// receives on the socket never block beyond their time limits.
bool ConnectTcp(uint32_t address, uint16_t port, SocketHandle& socket);
IoStatus SendSome(SocketHandle socket, const char* bytes, size_t count, size_t& sent,
                  int timeoutMs);
IoStatus ReceiveSome(SocketHandle socket, char* bytes, size_t capacity, size_t& received,
                     int timeoutMs);
// Waits until the socket has data, its end or an error to be read (Done), or
// the time limit has passed (TimedOut); nothing is taken from it.
IoStatus AwaitReadable(SocketHandle socket, int timeoutMs);
void CloseSocket(SocketHandle socket);

}  // namespace platform
