// What the Windows Sockets calls of net.cpp (connecting), listen.cpp
// (listening) and poll_set.cpp (its wake socket) share: a socket's addresses.
#pragma once

#include <winsock2.h>
// winsock2.h before ws2tcpip.h
#include <ws2tcpip.h>

#include <cstdint>
#include <cstring>

namespace platform::win32_sockets {

// A socket address of either family, as bind, connect and getsockname take it.
struct SocketAddress {
  sockaddr_storage storage;
  int length = 0;

  sockaddr* Get() { return reinterpret_cast<sockaddr*>(&storage); }
};

// The address of family AF_INET (4 bytes) or AF_INET6 (16 bytes), in network
// byte order, with the port.
inline SocketAddress SocketAddressOf(int family, const void* address, uint16_t port) {
  SocketAddress socketAddress;
  std::memset(&socketAddress.storage, 0, sizeof socketAddress.storage);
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

}  // namespace platform::win32_sockets
