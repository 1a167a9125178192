// TCP sockets over Windows Sockets 1.1. Connected sockets are non-blocking: a
// receive or a send is tried first and the wait for readiness (select) only
// follows when the socket would block, so data that is already there costs one
// call.
#include "platform/net.h"

#include <winsock2.h>
// winsock2.h before windows.h
#include <windows.h>

#include <climits>
#include <cstring>

#include "platform/system_calls.h"
#include "platform/waiting.h"
#include "platform/win32/socket_common.h"

namespace platform {

namespace {

using win32_sockets::SocketAddress;
using win32_sockets::SocketAddressOf;

SOCKET Native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

bool WouldBlock() {
  return WSAGetLastError() == WSAEWOULDBLOCK;
}

int ChunkLength(size_t count) {
  return count > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

bool MakeNonBlocking(SOCKET socket) {
  u_long nonBlocking = 1;
  return ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking) == 0;
}

// A time limit that starts running at the first wait.
class WaitLimit {
 public:
  explicit WaitLimit(int timeoutMs) : timeoutMs_(timeoutMs) {}

  // Milliseconds left, never below 0.
  long Left() {
    if (!started_) {
      started_ = true;
      start_ = GetTickCount();
    }
    DWORD elapsed = GetTickCount() - start_;  // correct across the counter's wrap
    return elapsed >= static_cast<DWORD>(timeoutMs_) ? 0 : timeoutMs_ - static_cast<long>(elapsed);
  }

 private:
  long timeoutMs_;
  bool started_ = false;
  DWORD start_ = 0;
};

// Waits until the socket is readable (or writable) or the limit has passed. A
// reset or a close also makes a socket readable; the next call tells which.
IoStatus WaitReady(SOCKET socket, bool forWriting, WaitLimit& limit) {
  BeforeWaiting();
  long left = limit.Left();
  fd_set ready;
  ready.fd_count = 1;
  ready.fd_array[0] = socket;
  timeval wait{left / 1000, left % 1000 * 1000};
  int result =
      select(0, forWriting ? nullptr : &ready, forWriting ? &ready : nullptr, nullptr, &wait);
  if (result > 0) return IoStatus::Done;
  return result == 0 ? IoStatus::TimedOut : IoStatus::Failed;
}

}  // namespace

// Version 1.1 is asked for; a system that offers only an older one fails.
bool NetStartup() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
  if (LOBYTE(data.wVersion) < 1 || (LOBYTE(data.wVersion) == 1 && HIBYTE(data.wVersion) < 1)) {
    WSACleanup();
    return false;
  }
  return true;
}

void NetCleanup() {
  WSACleanup();
}

bool native::LookupHostIPv4(const std::string& host, uint32_t& address) {
  const hostent* answer = gethostbyname(host.c_str());
  if (answer == nullptr || answer->h_addrtype != AF_INET || answer->h_length != 4 ||
      answer->h_addr_list[0] == nullptr)
    return false;
  std::memcpy(&address, answer->h_addr_list[0], sizeof address);
  return true;
}

bool native::ConnectTcp(uint32_t address, uint16_t port, SocketHandle& socket) {
  socket = kNoSocket;
  if (port == 0) return false;  // no server listens on port 0
  SOCKET native = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (native == INVALID_SOCKET) return false;
  SocketAddress peer = SocketAddressOf(AF_INET, &address, port);
  BeforeWaiting();
  if (connect(native, peer.Get(), peer.length) != 0 || !MakeNonBlocking(native)) {
    closesocket(native);
    return false;
  }
  socket = static_cast<SocketHandle>(native);
  return true;
}

namespace {

ConnectStatus ConnectFailure(int error) {
  return error == WSAECONNREFUSED || error == WSAECONNRESET ? ConnectStatus::Refused
                                                            : ConnectStatus::Failed;
}

}  // namespace

ConnectStatus native::StartConnect(uint32_t address, uint16_t port, SocketHandle& socket) {
  socket = kNoSocket;
  if (port == 0) return ConnectStatus::Failed;  // no server listens on port 0
  SOCKET native = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (native == INVALID_SOCKET) return ConnectStatus::Failed;
  if (!MakeNonBlocking(native)) {
    closesocket(native);
    return ConnectStatus::Failed;
  }
  SocketAddress peer = SocketAddressOf(AF_INET, &address, port);
  if (connect(native, peer.Get(), peer.length) == 0) {
    socket = static_cast<SocketHandle>(native);
    return ConnectStatus::Connected;
  }
  int error = WSAGetLastError();
  if (error == WSAEWOULDBLOCK) {
    socket = static_cast<SocketHandle>(native);
    return ConnectStatus::InProgress;
  }
  closesocket(native);
  return ConnectFailure(error);
}

ConnectStatus ConnectOutcome(SocketHandle socket) {
  int error = 0;
  int length = sizeof error;
  if (getsockopt(Native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
      0)
    return ConnectStatus::Failed;
  return error == 0 ? ConnectStatus::Connected : ConnectFailure(error);
}

IoStatus native::SendSome(SocketHandle socket, const char* bytes, size_t count, size_t& sent,
                          int timeoutMs) {
  sent = 0;
  WaitLimit limit(timeoutMs);
  for (;;) {
    int result = send(Native(socket), bytes, ChunkLength(count), 0);
    if (result != SOCKET_ERROR) {
      sent = static_cast<size_t>(result);
      return IoStatus::Done;
    }
    if (!WouldBlock()) return IoStatus::Failed;
    IoStatus ready = WaitReady(Native(socket), true, limit);
    if (ready != IoStatus::Done) return ready;
  }
}

IoStatus native::ReceiveSome(SocketHandle socket, char* bytes, size_t capacity, size_t& received,
                             int timeoutMs) {
  received = 0;
  WaitLimit limit(timeoutMs);
  for (;;) {
    int result = recv(Native(socket), bytes, ChunkLength(capacity), 0);
    if (result > 0) {
      received = static_cast<size_t>(result);
      return IoStatus::Done;
    }
    if (result == 0) return IoStatus::Closed;
    if (!WouldBlock()) return IoStatus::Failed;
    IoStatus ready = WaitReady(Native(socket), false, limit);
    if (ready != IoStatus::Done) return ready;
  }
}

void CloseSocket(SocketHandle socket) {
  if (socket != kNoSocket) closesocket(Native(socket));
}

}  // namespace platform
