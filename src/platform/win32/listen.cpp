// The listening side of TCP over Windows Sockets 1.1.
#include "platform/listen.h"

#include <winsock2.h>
// winsock2.h before windows.h
#include <windows.h>

#include <cstring>

namespace platform {

namespace {

SOCKET Native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

bool MakeNonBlocking(SOCKET socket) {
  u_long nonBlocking = 1;
  return ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking) == 0;
}

}  // namespace

bool ListenTcp(uint32_t address, uint16_t& port, SocketHandle& listener) {
  listener = kNoSocket;
  SOCKET native = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (native == INVALID_SOCKET) return false;
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = address;
  int length = sizeof local;
  if (bind(native, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(native, SOMAXCONN) != 0 ||
      getsockname(native, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      !MakeNonBlocking(native)) {
    closesocket(native);
    return false;
  }
  port = ntohs(local.sin_port);
  listener = static_cast<SocketHandle>(native);
  return true;
}

IoStatus AcceptConnection(SocketHandle listener, SocketHandle& connection, int timeoutMs) {
  connection = kNoSocket;
  DWORD start = GetTickCount();
  for (;;) {
    SOCKET native = accept(Native(listener), nullptr, nullptr);
    if (native != INVALID_SOCKET) {
      if (!MakeNonBlocking(native)) {
        closesocket(native);
        return IoStatus::Failed;
      }
      connection = static_cast<SocketHandle>(native);
      return IoStatus::Done;
    }
    // A connection that went away before it was taken is no failure of the listener.
    if (WSAGetLastError() == WSAECONNRESET) continue;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return IoStatus::Failed;
    DWORD elapsed = GetTickCount() - start;  // correct across the counter's wrap
    if (elapsed >= static_cast<DWORD>(timeoutMs)) return IoStatus::TimedOut;
    long left = timeoutMs - static_cast<long>(elapsed);
    fd_set ready;
    ready.fd_count = 1;
    ready.fd_array[0] = Native(listener);
    timeval wait{left / 1000, left % 1000 * 1000};
    if (select(0, &ready, nullptr, nullptr, &wait) == SOCKET_ERROR) return IoStatus::Failed;
  }
}

std::string PeerAddressText(SocketHandle connection) {
  sockaddr_in peer{};
  int length = sizeof peer;
  if (getpeername(Native(connection), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sin_family != AF_INET)
    return "";
  // inet_ntoa belongs to Windows Sockets 1.1; its buffer is the thread's own.
  return std::string(inet_ntoa(peer.sin_addr)) + ":" + std::to_string(ntohs(peer.sin_port));
}

void ShutdownSending(SocketHandle connection) {
  if (connection != kNoSocket) shutdown(Native(connection), SD_SEND);
}

}  // namespace platform
