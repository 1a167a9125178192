// The listening side of TCP over BSD sockets.
#include "platform/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/socket_common.h"

namespace platform {

namespace {

using posix_sockets::Fd;
using posix_sockets::NowMs;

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
  sockaddr_storage local{};
  socklen_t localLength = 0;
  if (address.ipv6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&v6.sin6_addr, address.bytes.data(), sizeof v6.sin6_addr);
    localLength = sizeof v6;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(local);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, address.bytes.data(), sizeof v4.sin_addr);
    localLength = sizeof v4;
  }
  int fd = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::strerror(errno);
  int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  // Both families on the IPv6 listener, whatever the system's default, so
  // that [::] serves every client as 0.0.0.0 does.
  int v6Only = 0;
  if (address.ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
  socklen_t length = localLength;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), localLength) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    std::string problem = std::strerror(errno);
    close(fd);
    return problem;
  }
  port = ntohs(address.ipv6 ? reinterpret_cast<const sockaddr_in6&>(local).sin6_port
                            : reinterpret_cast<const sockaddr_in&>(local).sin_port);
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
    return errno == EAGAIN || errno == EWOULDBLOCK ? IoStatus::TimedOut : IoStatus::Failed;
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

// epoll for the sockets, an eventfd in the same set for the wake.
struct PollSet::System {
  int epoll = -1;
  int wake = -1;
  std::vector<epoll_event> events = std::vector<epoll_event>(256);
};

namespace {

uint32_t EpollEvents(bool forReading, bool forWriting) {
  return (forReading ? EPOLLIN | EPOLLRDHUP : 0u) | (forWriting ? EPOLLOUT : 0u);
}

}  // namespace

PollSet::PollSet() : system_(std::make_unique<System>()) {
  system_->epoll = epoll_create1(EPOLL_CLOEXEC);
  system_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.fd = system_->wake;
  if (system_->epoll >= 0 && system_->wake >= 0 &&
      epoll_ctl(system_->epoll, EPOLL_CTL_ADD, system_->wake, &wakeEvent) == 0)
    return;
  if (system_->epoll >= 0) close(system_->epoll);
  if (system_->wake >= 0) close(system_->wake);
  system_->epoll = system_->wake = -1;
}

PollSet::~PollSet() {
  if (system_->epoll >= 0) close(system_->epoll);
  if (system_->wake >= 0) close(system_->wake);
}

bool PollSet::Usable() const {
  return system_->epoll >= 0;
}

bool PollSet::Add(SocketHandle socket, bool forReading, bool forWriting) {
  epoll_event event{};
  event.events = EpollEvents(forReading, forWriting);
  event.data.fd = Fd(socket);
  return epoll_ctl(system_->epoll, EPOLL_CTL_ADD, Fd(socket), &event) == 0;
}

bool PollSet::AddListener(SocketHandle listener) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLEXCLUSIVE;
  event.data.fd = Fd(listener);
  return epoll_ctl(system_->epoll, EPOLL_CTL_ADD, Fd(listener), &event) == 0;
}

bool PollSet::Change(SocketHandle socket, bool forReading, bool forWriting) {
  epoll_event event{};
  event.events = EpollEvents(forReading, forWriting);
  event.data.fd = Fd(socket);
  return epoll_ctl(system_->epoll, EPOLL_CTL_MOD, Fd(socket), &event) == 0;
}

void PollSet::Remove(SocketHandle socket) {
  epoll_event unused{};
  epoll_ctl(system_->epoll, EPOLL_CTL_DEL, Fd(socket), &unused);
}

bool PollSet::Wait(int timeoutMs, std::vector<ReadySocket>& ready) {
  ready.clear();
  int count = epoll_wait(system_->epoll, system_->events.data(),
                         static_cast<int>(system_->events.size()), timeoutMs);
  if (count < 0) return errno == EINTR;
  for (int i = 0; i < count; ++i) {
    const epoll_event& event = system_->events[i];
    if (event.data.fd == system_->wake) {
      uint64_t wakes = 0;
      ssize_t unused = read(system_->wake, &wakes, sizeof wakes);
      (void)unused;
      continue;
    }
    bool failed = (event.events & (EPOLLERR | EPOLLHUP)) != 0;
    ready.push_back({event.data.fd, failed || (event.events & (EPOLLIN | EPOLLRDHUP)) != 0,
                     failed || (event.events & EPOLLOUT) != 0});
  }
  return true;
}

void PollSet::Wake() {
  uint64_t one = 1;
  ssize_t unused = write(system_->wake, &one, sizeof one);
  (void)unused;
}

}  // namespace platform
