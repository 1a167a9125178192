// The listening side of TCP over BSD sockets.
#include "platform/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/posix/socket_common.h"

namespace platform {

namespace {

using posix_sockets::Fd;
using posix_sockets::NowMs;
using posix_sockets::PortOf;
using posix_sockets::SocketAddress;
using posix_sockets::SocketAddressOf;

}  // namespace

bool ParseIPv6(const std::string& text, IpAddress& address) {
  in6_addr parsed{};
  if (text.find('\0') != std::string::npos || inet_pton(AF_INET6, text.c_str(), &parsed) != 1)
    return false;
  address.ipv6 = true;
  std::memcpy(address.bytes.data(), &parsed, sizeof parsed);
  return true;
}

std::string ListenTcp(const IpAddress& address, uint16_t& port, SocketHandle& listener) {
  listener = kNoSocket;
  SocketAddress local =
      SocketAddressOf(address.ipv6 ? AF_INET6 : AF_INET, address.bytes.data(), port);
  int fd = ::socket(local.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  // Both families on the IPv6 listener, whatever the system's default, so
  // that [::] serves every client as 0.0.0.0 does.
  int v6Only = 0;
  if (address.ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
  socklen_t length = local.length;
  if (bind(fd, local.Get(), local.length) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, local.Get(), &length) != 0) {
    std::string problem = std::strerror(errno);
    close(fd);
    return problem;
  }
  port = PortOf(local.storage);
  listener = fd;
  return "";
}

IoStatus AcceptConnection(SocketHandle listener, SocketHandle& connection, int timeoutMs) {
  connection = kNoSocket;
  int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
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

IoStatus TakeConnection(SocketHandle listener, SocketHandle& connection) {
  connection = kNoSocket;
  for (;;) {
    int fd = accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      connection = fd;
      return IoStatus::Done;
    }
    // A connection that went away before it was taken is no failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Failed;
  }
}

IoStatus ReceiveNow(SocketHandle connection, char* bytes, size_t capacity, size_t& received) {
  received = 0;
  for (;;) {
    ssize_t result = recv(Fd(connection), bytes, capacity, MSG_DONTWAIT);
    if (result > 0) {
      received = static_cast<size_t>(result);
      return IoStatus::Done;
    }
    if (result == 0) return IoStatus::Closed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Failed;
  }
}

IoStatus SendNow(SocketHandle connection, const std::string_view* pieces, size_t count,
                 size_t& sent) {
  sent = 0;
  constexpr size_t kMostPieces = 4;
  iovec vectors[kMostPieces];
  size_t used = 0;
  for (size_t i = 0; i < count && used < kMostPieces; ++i) {
    if (pieces[i].empty()) continue;
    vectors[used].iov_base = const_cast<char*>(pieces[i].data());
    vectors[used].iov_len = pieces[i].size();
    ++used;
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = used;
  for (;;) {
    ssize_t result = sendmsg(Fd(connection), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result >= 0) {
      sent = static_cast<size_t>(result);
      return IoStatus::Done;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Failed;
  }
}

IoStatus SendFileBytes(SocketHandle connection, int fileFd, uint64_t offset, size_t count,
                       size_t& sent) {
  sent = 0;
  for (;;) {
    off_t from = static_cast<off_t>(offset);
    ssize_t done = sendfile(Fd(connection), fileFd, &from, count);
    if (done > 0) {
      sent = static_cast<size_t>(done);
      return IoStatus::Done;
    }
    if (done == 0) return IoStatus::Failed;  // the file ends before offset
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Failed;
  }
}

std::string PeerAddressText(SocketHandle connection) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(Fd(connection), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return "";
    return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
  }
  if (peer.ss_family != AF_INET6) return "";
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
  // An IPv4 client of the IPv6 listener arrives as ::ffff:a.b.c.d.
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    if (inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text) == nullptr) return "";
    return std::string(text) + ":" + std::to_string(ntohs(v6.sin6_port));
  }
  if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return "";
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

void ShutdownSending(SocketHandle connection) {
  if (connection != kNoSocket) shutdown(Fd(connection), SHUT_WR);
}

void ResetConnection(SocketHandle connection) {
  if (connection == kNoSocket) return;
  struct linger immediate {
    1, 0
  };
  setsockopt(Fd(connection), SOL_SOCKET, SO_LINGER, &immediate, sizeof immediate);
  close(Fd(connection));
}

}  // namespace platform
