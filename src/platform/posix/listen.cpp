// The listening side of TCP over BSD sockets.
#include "platform/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
