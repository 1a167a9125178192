#include <winsock2.h>
// winsock2.h before windows.h
#include <windows.h>

#include <cstring>

#include "support/test_sockets.h"

namespace {

SOCKET Native(platform::SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

bool MakeNonBlocking(SOCKET socket) {
  u_long nonBlocking = 1;
  return ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking) == 0;
}

}  // namespace

bool ListenLoopback(uint16_t& port, platform::SocketHandle& listener) {
  listener = platform::kNoSocket;
  SOCKET native = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (native == INVALID_SOCKET) return false;
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof local;
  if (bind(native, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(native, SOMAXCONN) != 0 ||
      getsockname(native, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      !MakeNonBlocking(native)) {
    closesocket(native);
    return false;
  }
  port = ntohs(local.sin_port);
  listener = static_cast<platform::SocketHandle>(native);
  return true;
}

platform::IoStatus AcceptConnection(platform::SocketHandle listener,
                                    platform::SocketHandle& connection, int timeoutMs) {
  connection = platform::kNoSocket;
  DWORD start = GetTickCount();
  for (;;) {
    SOCKET native = accept(Native(listener), nullptr, nullptr);
    if (native != INVALID_SOCKET) {
      if (!MakeNonBlocking(native)) {
        closesocket(native);
        return platform::IoStatus::Failed;
      }
      connection = static_cast<platform::SocketHandle>(native);
      return platform::IoStatus::Done;
    }
    // A connection that went away before it was taken is no failure of the listener.
    if (WSAGetLastError() == WSAECONNRESET) continue;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return platform::IoStatus::Failed;
    DWORD elapsed = GetTickCount() - start;  // correct across the counter's wrap
    if (elapsed >= static_cast<DWORD>(timeoutMs)) return platform::IoStatus::TimedOut;
    long left = timeoutMs - static_cast<long>(elapsed);
    fd_set ready;
    ready.fd_count = 1;
    ready.fd_array[0] = Native(listener);
    timeval wait{left / 1000, left % 1000 * 1000};
    if (select(0, &ready, nullptr, nullptr, &wait) == SOCKET_ERROR)
      return platform::IoStatus::Failed;
  }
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
