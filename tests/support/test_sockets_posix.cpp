#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "support/test_sockets.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the listener's own set-up may take before it counts as failed.
constexpr int kSetUpLimitMs = 5000;

int Fd(platform::SocketHandle socket) {
  return static_cast<int>(socket);
}

sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Checks the condition every millisecond until it holds or the limit passes.
bool WaitUntil(const std::function<bool()>& condition, int limitMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limitMs);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool Listen(int backlog, uint16_t& port, int& fd) {
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int reuse = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in local = LoopbackAddress(port);
  socklen_t length = sizeof local;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close(fd);
    fd = -1;
    return false;
  }
  port = ntohs(local.sin_port);
  return true;
}

// Connections that have arrived at the listener and wait to be taken.
unsigned WaitingConnections(int listener) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return 0;
  return info.tcpi_unacked;  // for a listener: the length of its queue
}

// The system's table of IPv4 connections lists one that is still sending its
// first packet (state 02) to the loopback port.
bool AttemptInProgress(uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  char peer[32];
  std::snprintf(peer, sizeof peer, "0100007F:%04X", port);
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == peer && state == "02") return true;
  }
  return false;
}

std::atomic<bool> interruptHandled{false};

void NoteInterrupt(int) {
  interruptHandled = true;
}

}  // namespace

bool ListenLoopback(uint16_t& port, platform::SocketHandle& listener) {
  int fd = -1;
  listener = platform::kNoSocket;
  if (!Listen(SOMAXCONN, port, fd)) return false;
  listener = fd;
  return true;
}

void ResetSocket(platform::SocketHandle socket) {
  if (socket == platform::kNoSocket) return;
  linger abortive{1, 0};
  setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(Fd(socket));
}

// A queue of length 0 holds one connection; once that one waits in it, the
// system drops every new attempt's first packet and sends it again later.
StalledListener::StalledListener() {
  int listener = -1;
  if (!Listen(0, port_, listener)) return;
  listener_ = listener;
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (filler < 0) return;
  filler_ = filler;
  sockaddr_in peer = LoopbackAddress(port_);
  if (connect(filler, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0 &&
      errno != EINPROGRESS)
    return;
  ready_ = WaitUntil([listener] { return WaitingConnections(listener) == 1; }, kSetUpLimitMs);
}

StalledListener::~StalledListener() {
  platform::CloseSocket(filler_);
  platform::CloseSocket(listener_);
}

platform::SocketHandle StalledListener::Release() {
  platform::SocketHandle waiting = platform::kNoSocket;
  if (platform::AcceptConnection(listener_, waiting, kSetUpLimitMs) == platform::IoStatus::Done)
    platform::CloseSocket(waiting);
  platform::CloseSocket(filler_);
  filler_ = platform::kNoSocket;
  platform::SocketHandle listener = listener_;
  listener_ = platform::kNoSocket;
  return listener;
}

struct ConnectInterrupter::State {
  pthread_t target;
  struct sigaction previous;
};

ConnectInterrupter::ConnectInterrupter() : state_(new State{}) {
  state_->target = pthread_self();
  struct sigaction action {};
  action.sa_handler = NoteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the interrupted call returns EINTR
  sigaction(SIGUSR1, &action, &state_->previous);
}

ConnectInterrupter::~ConnectInterrupter() {
  sigaction(SIGUSR1, &state_->previous, nullptr);
}

bool ConnectInterrupter::Supported() const {
  return true;
}

bool ConnectInterrupter::InterruptAttemptTo(uint16_t port, int timeoutMs) {
  if (!WaitUntil([port] { return AttemptInProgress(port); }, timeoutMs)) return false;
  interruptHandled = false;
  if (pthread_kill(state_->target, SIGUSR1) != 0) return false;
  return WaitUntil([] { return interruptHandled.load(); }, timeoutMs);
}
