// The listening side of TCP over Windows Sockets 1.1, and a poll set over
// WSAPoll (Windows Sockets 2), which only the update server's kind of program
// uses.
#include "platform/listen.h"

#include <winsock2.h>
// winsock2.h before windows.h
#include <windows.h>

#include <cstring>
#include <unordered_map>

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
      BOOL one = TRUE;
      setsockopt(native, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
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

void ResetConnection(SocketHandle connection) {
  if (connection == kNoSocket) return;
  linger immediate{1, 0};
  setsockopt(Native(connection), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&immediate),
             sizeof immediate);
  closesocket(Native(connection));
}

// The sockets' entries for WSAPoll, the first one a loopback datagram socket
// that sends to itself: a byte sent there ends a wait.
struct PollSet::System {
  SOCKET wake = INVALID_SOCKET;
  std::vector<WSAPOLLFD> entries;
  std::unordered_map<SOCKET, size_t> index;  // socket -> its place in entries
};

namespace {

SHORT PollEvents(bool forReading, bool forWriting) {
  return static_cast<SHORT>((forReading ? POLLRDNORM : 0) | (forWriting ? POLLWRNORM : 0));
}

SOCKET WakeSocket() {
  SOCKET native = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (native == INVALID_SOCKET) return native;
  sockaddr_in local;
  std::memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof local;
  if (bind(native, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(native, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
      connect(native, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      !MakeNonBlocking(native)) {
    closesocket(native);
    return INVALID_SOCKET;
  }
  return native;
}

}  // namespace

PollSet::PollSet() : system_(std::make_unique<System>()) {
  system_->wake = WakeSocket();
  if (system_->wake != INVALID_SOCKET) system_->entries.push_back({system_->wake, POLLRDNORM, 0});
}

PollSet::~PollSet() {
  if (system_->wake != INVALID_SOCKET) closesocket(system_->wake);
}

bool PollSet::Usable() const {
  return system_->wake != INVALID_SOCKET;
}

bool PollSet::Add(SocketHandle socket, bool forReading, bool forWriting) {
  if (system_->index.count(Native(socket)) > 0) return false;
  system_->index[Native(socket)] = system_->entries.size();
  system_->entries.push_back({Native(socket), PollEvents(forReading, forWriting), 0});
  return true;
}

bool PollSet::Change(SocketHandle socket, bool forReading, bool forWriting) {
  auto found = system_->index.find(Native(socket));
  if (found == system_->index.end()) return false;
  system_->entries[found->second].events = PollEvents(forReading, forWriting);
  return true;
}

void PollSet::Remove(SocketHandle socket) {
  auto found = system_->index.find(Native(socket));
  if (found == system_->index.end()) return;
  // The last entry takes the place of the one removed.
  size_t place = found->second;
  system_->index.erase(found);
  if (place + 1 < system_->entries.size()) {
    system_->entries[place] = system_->entries.back();
    system_->index[system_->entries[place].fd] = place;
  }
  system_->entries.pop_back();
}

bool PollSet::Wait(int timeoutMs, std::vector<ReadySocket>& ready) {
  ready.clear();
  for (WSAPOLLFD& entry : system_->entries) entry.revents = 0;
  int count =
      WSAPoll(system_->entries.data(), static_cast<ULONG>(system_->entries.size()), timeoutMs);
  if (count == SOCKET_ERROR) return false;
  if (system_->entries[0].revents != 0) {
    char sink[64];
    while (recv(system_->wake, sink, sizeof sink, 0) > 0) {
    }
  }
  for (size_t i = 1; i < system_->entries.size(); ++i) {
    SHORT events = system_->entries[i].revents;
    if (events == 0) continue;
    bool failed = (events & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    ready.push_back({static_cast<SocketHandle>(system_->entries[i].fd),
                     failed || (events & POLLRDNORM) != 0, failed || (events & POLLWRNORM) != 0});
  }
  return true;
}

void PollSet::Wake() {
  char one = 1;
  send(system_->wake, &one, 1, 0);
}

}  // namespace platform
