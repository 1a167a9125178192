#include <winsock2.h>
// winsock2.h before windows.h
#include <windows.h>

#include <cstring>

#include "support/test_sockets.h"

namespace {

SOCKET Native(platform::SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

}  // namespace

bool ListenLoopback(uint16_t& port, platform::SocketHandle& listener) {
  return platform::ListenTcp(platform::IPv4Address(htonl(INADDR_LOOPBACK)), port, listener).empty();
}

void ResetSocket(platform::SocketHandle socket) {
  if (socket == platform::kNoSocket) return;
  linger abortive;
  abortive.l_onoff = 1;
  abortive.l_linger = 0;
  setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
             sizeof abortive);
  closesocket(Native(socket));
}

// Windows refuses a connection attempt to a listener whose queue is full
// instead of holding it, and has no signals that interrupt a call.
StalledListener::StalledListener() {}

StalledListener::~StalledListener() {}

platform::SocketHandle StalledListener::Release() {
  return platform::kNoSocket;
}

struct ConnectInterrupter::State {};

ConnectInterrupter::ConnectInterrupter() {}

ConnectInterrupter::~ConnectInterrupter() {}

bool ConnectInterrupter::Supported() const {
  return false;
}

bool ConnectInterrupter::InterruptAttemptTo(uint16_t, int) {
  return false;
}
