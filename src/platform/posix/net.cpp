// TCP sockets over BSD sockets. Sends and receives never block: each is tried
// first and the wait for readiness (poll) only follows when the socket would
// block, so data that is already there costs one system call.
#include "platform/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/socket_common.h"
#include "platform/system_calls.h"
#include "platform/waiting.h"

namespace platform {

namespace {

using posix_sockets::Fd;
using posix_sockets::NowMs;
using posix_sockets::SocketAddress;
using posix_sockets::SocketAddressOf;

// Waits until the socket is ready for the events or the deadline has passed.
IoStatus WaitReady(int fd, short events, int64_t deadline) {
  BeforeWaiting();
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left < 0) left = 0;
    struct pollfd entry {
      fd, events, 0
    };
    int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return IoStatus::Done;  // readable, writable, or an error to be read
    if (ready == 0) return IoStatus::TimedOut;
    if (errno != EINTR) return IoStatus::Failed;
  }
}

bool WouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

// A connect that a signal interrupted is not over: the system goes on with the
// attempt, and calling connect again is not the way to learn its end (the
// answer may be "already in progress" or "already connected"). Waits without a
// limit of its own, as the attempt has the system's, and reads its outcome.
bool AwaitConnection(int fd) {
  struct pollfd entry {
    fd, POLLOUT, 0
  };
  int ready;
  do {
    ready = poll(&entry, 1, -1);
  } while (ready < 0 && errno == EINTR);
  int error = 0;
  socklen_t length = sizeof error;
  return ready > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace

// Nothing to start on POSIX systems.
bool NetStartup() {
  return true;
}
void NetCleanup() {}

bool native::LookupHostIPv4(const std::string& host, uint32_t& address) {
  std::string name = host.c_str();  // the system's lookup reads up to the first NUL
  if (name.empty()) {
    // An empty name stands for this machine, as the Windows lookup takes it.
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) != 0) return false;
    name = own;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* answers = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &answers) != 0 || answers == nullptr) return false;
  address = reinterpret_cast<const sockaddr_in*>(answers->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(answers);
  return true;
}

bool native::ConnectTcp(uint32_t address, uint16_t port, SocketHandle& socket) {
  socket = kNoSocket;
  if (port == 0) return false;  // no server listens on port 0
  // The connect blocks, as long as the system's attempt lasts; every later
  // send and receive is made non-blocking by its own flag, so no call is
  // needed to change the socket's mode. The request leaves in one send, so no
  // small piece of it waits for the acknowledgement of another.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  SocketAddress peer = SocketAddressOf(AF_INET, &address, port);
  BeforeWaiting();
  bool connected =
      connect(fd, peer.Get(), peer.length) == 0 || (errno == EINTR && AwaitConnection(fd));
  if (!connected) {
    close(fd);
    return false;
  }
  socket = fd;
  return true;
}

ConnectStatus native::StartConnect(uint32_t address, uint16_t port, SocketHandle& socket) {
  socket = kNoSocket;
  if (port == 0) return ConnectStatus::Failed;  // no server listens on port 0
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ConnectStatus::Failed;
  SocketAddress peer = SocketAddressOf(AF_INET, &address, port);
  if (connect(fd, peer.Get(), peer.length) == 0) {
    socket = fd;
    return ConnectStatus::Connected;
  }
  // A signal does not end a connect that does not wait: it goes on as one in progress.
  if (errno == EINPROGRESS || errno == EINTR) {
    socket = fd;
    return ConnectStatus::InProgress;
  }
  int error = errno;
  close(fd);
  return error == ECONNREFUSED || error == ECONNRESET ? ConnectStatus::Refused
                                                      : ConnectStatus::Failed;
}

ConnectStatus ConnectOutcome(SocketHandle socket) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    return ConnectStatus::Failed;
  if (error == 0) return ConnectStatus::Connected;
  return error == ECONNREFUSED || error == ECONNRESET ? ConnectStatus::Refused
                                                      : ConnectStatus::Failed;
}

IoStatus native::SendSome(SocketHandle socket, const char* bytes, size_t count, size_t& sent,
                          int timeoutMs) {
  sent = 0;
  int64_t deadline = -1;
  for (;;) {
    ssize_t result = send(Fd(socket), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (result >= 0) {
      sent = static_cast<size_t>(result);
      return IoStatus::Done;
    }
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) return IoStatus::Failed;
    if (deadline < 0) deadline = NowMs() + timeoutMs;
    IoStatus ready = WaitReady(Fd(socket), POLLOUT, deadline);
    if (ready != IoStatus::Done) return ready;
  }
}

IoStatus native::ReceiveSome(SocketHandle socket, char* bytes, size_t capacity, size_t& received,
                             int timeoutMs) {
  received = 0;
  int64_t deadline = -1;
  for (;;) {
    ssize_t result = recv(Fd(socket), bytes, capacity, MSG_DONTWAIT);
    if (result > 0) {
      received = static_cast<size_t>(result);
      return IoStatus::Done;
    }
    if (result == 0) return IoStatus::Closed;
    if (errno == EINTR) continue;
    if (!WouldBlock(errno)) return IoStatus::Failed;
    if (deadline < 0) deadline = NowMs() + timeoutMs;
    IoStatus ready = WaitReady(Fd(socket), POLLIN, deadline);
    if (ready != IoStatus::Done) return ready;
  }
}

void CloseSocket(SocketHandle socket) {
  if (socket != kNoSocket) close(Fd(socket));
}

}  // namespace platform
