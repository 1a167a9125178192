// The least a download of this design must do: per chunk one receive of at
// most 2048 bytes, one write and one length query. The head goes into the file
// with the body. Writes the seconds it took into TIMEFILE.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT PATH FILE TIMEFILE\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return 1;
  std::string request = std::string("GET ") + argv[2] + " HTTP/1.0\r\n\r\n";
  if (send(s, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return 1;
  int fd = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0666);
  char chunk[2048];
  struct stat info {};
  for (ssize_t got; (got = recv(s, chunk, sizeof chunk, 0)) > 0;) {
    if (write(fd, chunk, static_cast<size_t>(got)) != got || fstat(fd, &info) != 0) return 1;
  }
  close(fd);
  close(s);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (FILE* out = std::fopen(argv[4], "w")) {
    std::fprintf(out, "%.6f\n", took.count());
    std::fclose(out);
  }
  return 0;
}
