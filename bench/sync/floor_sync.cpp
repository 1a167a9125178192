// The least an update run of this kind must do, as a plain loop: fetch the
// list, and for each listed file whose local copy is missing or older, connect,
// send the request, receive the answer, write its body into a new side file,
// set the listed time on it, close it and rename it over the target. No
// console, no checks beyond what keeps the target whole.
// Usage: floor_sync PORT FOLDER   (the list at /llista, files at /llista?FITX=NAME)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

uint16_t port = 0;

int Connect() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) std::exit(1);
  return s;
}

// Sends the request and passes the body to put, block by block; false when the
// answer was not a complete 200 page.
template <class Put>
bool Fetch(const std::string& target, Put put) {
  int s = Connect();
  std::string request = "GET " + target + " HTTP/1.0\r\n\r\n";
  if (send(s, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    close(s);
    return false;
  }
  static char block[1 << 16];
  std::string head;
  bool inBody = false;
  long long left = -1;
  for (ssize_t got; left != 0 && (got = recv(s, block, sizeof block, 0)) > 0;) {
    const char* bytes = block;
    size_t count = static_cast<size_t>(got);
    if (!inBody) {
      head.append(bytes, count);
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (head.compare(0, 12, "HTTP/1.0 200") != 0) break;
      size_t length = head.find("Content-Length: ");
      if (length < end) left = std::atoll(head.c_str() + length + 16);
      bytes = head.data() + end + 4;
      count = head.size() - end - 4;
      inBody = true;
    }
    if (left >= 0 && static_cast<long long>(count) > left) count = static_cast<size_t>(left);
    if (count > 0 && !put(bytes, count)) break;
    if (left >= 0) left -= static_cast<long long>(count);
  }
  close(s);
  return inBody && left <= 0;
}

time_t StampTime(const std::string& stamp) {
  struct tm fields {};
  if (std::sscanf(stamp.c_str(), "%4d%2d%2d%2d%2d%2d", &fields.tm_year, &fields.tm_mon,
                  &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec) != 6)
    return -1;
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  fields.tm_isdst = -1;
  return std::mktime(&fields);
}

void Update(const std::string& folder, const std::string& name, time_t listed) {
  std::string target = folder + "/" + name;
  struct stat info {};
  if (stat(target.c_str(), &info) == 0 && info.st_mtime >= listed) return;
  std::string side = folder + "/.floor-" + name;
  int fd = -1;
  bool complete = Fetch("/llista?FITX=" + name, [&](const char* bytes, size_t count) {
    if (fd < 0) fd = open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return fd >= 0 && write(fd, bytes, count) == static_cast<ssize_t>(count);
  });
  if (fd < 0) return;
  struct timespec times[2] = {{listed, 0}, {listed, 0}};
  complete = complete && futimens(fd, times) == 0;
  close(fd);
  if (!complete || rename(side.c_str(), target.c_str()) != 0) unlink(side.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s PORT FOLDER\n", argv[0]);
    return 2;
  }
  port = static_cast<uint16_t>(std::atoi(argv[1]));
  std::string list;
  if (!Fetch("/llista", [&](const char* bytes, size_t count) {
        list.append(bytes, count);
        return true;
      }))
    return 1;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find("\r\n", start);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(start, end - start);
    start = end + 2;
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    Update(argv[2], line.substr(0, tab), StampTime(line.substr(tab + 1)));
  }
  return 0;
}
