/*
 * Receives 4096-byte blocks until the head's blank line arrives; bytes past it stay in the
 * returned string.
 */
#include "support/request_head.h"

#include <sys/socket.h>

std::string ReadRequestHead(int connection) {
  std::string head;
  char block[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = recv(connection, block, sizeof block, 0);
    if (got <= 0) break;
    head.append(block, static_cast<size_t>(got));
  }
  return head;
}
