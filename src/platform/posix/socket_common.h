// What the POSIX socket calls of net.cpp (connecting) and listen.cpp
// (listening) share: a socket's descriptor, and the clock that their time
// limits count by.
#pragma once

#include <time.h>

#include <cstdint>

#include "platform/net.h"

namespace platform::posix_sockets {

inline int Fd(SocketHandle socket) {
  return static_cast<int>(socket);
}

// Milliseconds of the monotonic clock, which no change of the system's time moves.
inline int64_t NowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace platform::posix_sockets
