// A poll set over epoll.
#include "platform/poll_set.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/socket_common.h"

namespace platform {

using posix_sockets::Fd;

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
