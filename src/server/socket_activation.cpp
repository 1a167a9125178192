/*
 * Looks for a listening socket handed over by the service manager and, when there is one, checks
 * it, reads its bound host and port, and makes it non-blocking and close-on-exec. ReadCount parses
 * the environment numbers and LocalAddress turns getsockname's result into host text and port.
 */
#include "server/socket_activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace server {

namespace {

// The first descriptor handed over; the ones after it follow without gaps.
constexpr int kFirstHandedOver = 3;

// Takes only a whole decimal text that is not negative: a missing or empty text, or one like "3x",
// fails; "0" succeeds.
bool ReadCount(const char* text, long& value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return *end == '\0' && value >= 0;
}

// The address the socket is bound to, as a host text and a port.
bool LocalAddress(int fd, std::string& host, uint16_t& port) {
  // Any family other than IPv4 or IPv6, such as a Unix socket, returns false, which the caller
  // reports as no TCP socket.
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    auto* ipv4 = reinterpret_cast<sockaddr_in*>(&address);
    inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text);
    port = ntohs(ipv4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    auto* ipv6 = reinterpret_cast<sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &ipv6->sin6_addr, text, sizeof text);
    port = ntohs(ipv6->sin6_port);
  } else {
    return false;
  }
  host = text;
  return true;
}

}  // namespace

Outcome TakeInheritedListener(InheritedSocket& inherited) {
  inherited = {};
  long pid = 0;
  long count = 0;
  // Variables naming another process, as a parent's would, leave forUs false, and LISTEN_FDS is
  // then not read.
  bool forUs = ReadCount(std::getenv("LISTEN_PID"), pid) && pid == getpid() &&
               ReadCount(std::getenv("LISTEN_FDS"), count);
  // Removed before any check can fail.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!forUs || count == 0) return Outcome::Done();
  if (count > 1)
    return Outcome::Failed("the service manager passed " + std::to_string(count) +
                           " sockets, not one");
  // With a count of one, the socket is descriptor 3.
  int fd = kFirstHandedOver;
  int type = 0;
  int listening = 0;
  socklen_t size = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
    return Outcome::Failed("the socket passed by the service manager is no stream socket");
  size = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0)
    return Outcome::Failed("the socket passed by the service manager is not listening");
  if (!LocalAddress(fd, inherited.host, inherited.port))
    return Outcome::Failed("the socket passed by the service manager is no TCP socket");
  // Like a socket the server opens itself: it never blocks, and no program
  // that the server might start inherits it.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    return Outcome::Failed(std::string("the socket passed by the service manager: ") +
                           std::strerror(errno));
  // Set only once every check passed; on each failure listener stays kNoSocket.
  inherited.listener = fd;
  return Outcome::Done();
}

}  // namespace server
