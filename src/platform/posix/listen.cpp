// The listening side of TCP over BSD sockets.
#include "platform/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

int Fd(SocketHandle socket) {
  return static_cast<int>(socket);
}

int64_t NowMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool ListenTcp(uint32_t address, uint16_t& port, SocketHandle& listener) {
  listener = kNoSocket;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = address;
  socklen_t length = sizeof local;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close(fd);
    return false;
  }
  port = ntohs(local.sin_port);
  listener = fd;
  return true;
}

IoStatus AcceptConnection(SocketHandle listener, SocketHandle& connection, int timeoutMs) {
  connection = kNoSocket;
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      connection = fd;
      return IoStatus::Done;
    }
    // A connection that went away before it was taken is no failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoStatus::Failed;
    int64_t left = deadline - NowMs();
    if (left < 0) left = 0;
    struct pollfd entry {
      Fd(listener), POLLIN, 0
    };
    int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready == 0) return IoStatus::TimedOut;
    if (ready < 0 && errno != EINTR) return IoStatus::Failed;
  }
}

std::string PeerAddressText(SocketHandle connection) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (getpeername(Fd(connection), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
      peer.sin_family != AF_INET)
    return "";
  char dotted[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted) == nullptr) return "";
  return std::string(dotted) + ":" + std::to_string(ntohs(peer.sin_port));
}

void ShutdownSending(SocketHandle connection) {
  if (connection != kNoSocket) shutdown(Fd(connection), SHUT_WR);
}

}  // namespace platform
