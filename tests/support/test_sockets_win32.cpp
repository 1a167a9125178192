/*
 * Windows side of the test socket helpers. It offers a loopback listener through the platform
 * layer, an abortive close, and a listener whose full queue is probed to see whether it holds new
 * attempts. Its connect interrupter reports itself unsupported.
 */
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
  // An empty result from ListenTcp counts as success.
  return platform::ListenTcp(platform::IPv4Address(htonl(INADDR_LOOPBACK)), port, listener).empty();
}

void ResetSocket(platform::SocketHandle socket) {
  if (socket == platform::kNoSocket) return;
  // Linger on with a zero timeout makes closesocket drop the connection with a reset.
  linger abortive;
  abortive.l_onoff = 1;
  abortive.l_linger = 0;
  setsockopt(Native(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
             sizeof abortive);
  closesocket(Native(socket));
}

// Windows refuses a connection attempt to a listener whose queue is full
// instead of holding it; Wine's sockets are the host's, which may hold it. A
// probe tells which, and Ready says so. Windows has no signals that interrupt
// a call.
StalledListener::StalledListener() {
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return;
  listener_ = static_cast<platform::SocketHandle>(listener);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof local;
  // Port 0 in local lets the system choose one; getsockname then writes the chosen port back into
  // local, which the filler and the probe connect to.
  if (bind(listener, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(listener, 0) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&local), &size) != 0)
    return;
  port_ = ntohs(local.sin_port);
  // The filler's connect returns once the queue holds it.
  SOCKET filler = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (filler == INVALID_SOCKET) return;
  filler_ = static_cast<platform::SocketHandle>(filler);
  // A blocking connect. On any failure ready_ stays false, and the destructor closes whatever was
  // opened.
  if (connect(filler, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return;
  SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (probe == INVALID_SOCKET) return;
  u_long nonBlocking = 1;
  // The probe connects without blocking, so its outcome can be watched under a time limit.
  if (ioctlsocket(probe, FIONBIO, &nonBlocking) == 0 &&
      connect(probe, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 &&
      WSAGetLastError() == WSAEWOULDBLOCK) {
    fd_set done, failed;
    FD_ZERO(&done);
    FD_ZERO(&failed);
    FD_SET(probe, &done);
    FD_SET(probe, &failed);
    timeval wait{0, 300000};
    // A result of 0 means the probe was neither connected nor failed within 300 ms, so the attempt
    // is being held. A refusal shows up in the failed set and leaves ready_ false.
    ready_ = select(0, nullptr, &done, &failed, &wait) == 0;
  }
  closesocket(probe);
}

StalledListener::~StalledListener() {
  if (filler_ != platform::kNoSocket) closesocket(Native(filler_));
  if (listener_ != platform::kNoSocket) closesocket(Native(listener_));
}

platform::SocketHandle StalledListener::Release() {
  // The listener still blocks here, so this waits for the filler's queued connection.
  SOCKET waiting = accept(Native(listener_), nullptr, nullptr);
  if (waiting != INVALID_SOCKET) closesocket(waiting);
  closesocket(Native(filler_));
  filler_ = platform::kNoSocket;
  u_long nonBlocking = 1;
  // Made non-blocking before it is handed over, matching the POSIX listener, which is opened with
  // SOCK_NONBLOCK.
  ioctlsocket(Native(listener_), FIONBIO, &nonBlocking);
  platform::SocketHandle listener = listener_;
  listener_ = platform::kNoSocket;
  return listener;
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
