// What the POSIX socket calls of net.cpp (connecting) and listen.cpp
// (listening) share: a socket's descriptor, its addresses, and the clock that
// their time limits count by.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <cstdint>
#include <cstring>

#include "platform/net.h"

namespace platform::posix_sockets {

inline int Fd(SocketHandle socket) {
  return static_cast<int>(socket);
}

// A socket address of either family, as bind, connect and getsockname take it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// The address of family AF_INET (4 bytes) or AF_INET6 (16 bytes), in network
// byte order, with the port.
inline SocketAddress SocketAddressOf(int family, const void* address, uint16_t port) {
  SocketAddress socketAddress;
  if (family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(socketAddress.storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, address, sizeof v6.sin6_addr);
    socketAddress.length = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(socketAddress.storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, address, sizeof v4.sin_addr);
    socketAddress.length = sizeof v4;
  }
  return socketAddress;
}

// The port of an address of either family.
inline uint16_t PortOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Milliseconds of the monotonic clock, which no change of the system's time moves.
inline int64_t NowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace platform::posix_sockets
