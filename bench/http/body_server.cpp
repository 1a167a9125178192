// Serves "GET /N" with a body of N bytes and its length, one connection after
// another, from 127.0.0.1 on a free port that it prints first. Runs until it is
// ended.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/request_head.h"

namespace {

// Length of the pattern buffer and the most that one SendAll call sends; a body of 2,500,000 bytes
// goes out as 1048576, 1048576 and 402848 bytes.
constexpr size_t kBlock = 1 << 20;

bool SendAll(int fd, const char* bytes, size_t count) {
  while (count > 0) {
    // MSG_NOSIGNAL makes sending to a peer that has closed fail here rather than raise SIGPIPE,
    // and the loop covers partial sends.
    ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<size_t>(sent);
  }
  return true;
}

void Answer(int fd, const std::vector<char>& pattern) {
  std::string head = ReadRequestHead(fd);
  size_t slash = head.find('/');
  unsigned long long size =
      slash == std::string::npos ? 0 : std::strtoull(&head[slash + 1], nullptr, 10);
  std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  if (!SendAll(fd, answer.data(), answer.size())) return;
  while (size > 0) {
    size_t piece = size < kBlock ? static_cast<size_t>(size) : kBlock;
    if (!SendAll(fd, pattern.data(), piece)) return;
    size -= piece;
  }
}

}  // namespace

int main() {
  std::vector<char> pattern(kBlock);
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 26);

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one, which getsockname then reads back into local.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      listen(listener, 16) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("%u\n", ntohs(local.sin_port));
  // Flushed so that a reader on a pipe gets the port before accept blocks.
  std::fflush(stdout);
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    Answer(fd, pattern);
    close(fd);
  }
}
