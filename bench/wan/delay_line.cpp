// A slow link between two network namespaces, made in user space: a TUN
// device in each, and every IP packet that one side sends is handed to the
// other side after it crossed a link of the given rate (one queue per
// direction, each packet leaving when the one before it has left) and half
// the round trip. Packets that find more than one round trip's worth of bytes
// waiting in their queue are dropped, as a router's full queue drops them.
//
// Usage: wan_delay_line NAMESPACE_A NAMESPACE_B DEVICE ROUND_TRIP_MS RATE_KBIT
// Makes DEVICE in each namespace (named as `ip netns` names them), prints
// "ready" once both exist, and forwards until it is ended; the devices go
// with it. On SIGUSR1 it prints the packets forwarded and dropped.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr size_t kLargestPacket = 65536;

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool EnterNamespace(const char* name) {
  std::string path = std::string("/run/netns/") + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  bool entered = setns(fd, CLONE_NEWNET) == 0;
  if (!entered) std::fprintf(stderr, "cannot enter %s: %s\n", name, std::strerror(errno));
  close(fd);
  return entered;
}

// A TUN device of the current network namespace: IP packets without a
// further header, read and written without blocking.
int MakeDevice(const char* name) {
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "cannot open /dev/net/tun: %s\n", std::strerror(errno));
    return -1;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &request) != 0) {
    std::fprintf(stderr, "cannot make %s: %s\n", name, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

struct Packet {
  int64_t dueNs;
  std::vector<char> bytes;
};

// One direction of the link: what enters at `from` leaves at `to`.
struct Direction {
  int from;
  int to;
  std::deque<Packet> queue;
  int64_t wireFreeNs = 0;  // when the last packet taken has left the sender
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
};

struct Link {
  int64_t oneWayNs;
  double nsPerByte;
  int64_t queueLimitNs;  // the longest wait for the wire a packet may find
};

void Take(Direction& direction, const Link& link, char* buffer) {
  for (;;) {
    ssize_t count = read(direction.from, buffer, kLargestPacket);
    if (count <= 0) return;
    int64_t now = NowNs();
    int64_t start = std::max(now, direction.wireFreeNs);
    if (start - now > link.queueLimitNs) {
      ++direction.dropped;
      continue;
    }
    direction.wireFreeNs =
        start + static_cast<int64_t>(static_cast<double>(count) * link.nsPerByte);
    direction.queue.push_back(
        Packet{direction.wireFreeNs + link.oneWayNs,
               std::vector<char>(buffer, buffer + static_cast<size_t>(count))});
  }
}

void Deliver(Direction& direction, int64_t now) {
  while (!direction.queue.empty() && direction.queue.front().dueNs <= now) {
    const Packet& packet = direction.queue.front();
    if (write(direction.to, packet.bytes.data(), packet.bytes.size()) > 0) ++direction.forwarded;
    direction.queue.pop_front();
  }
}

volatile sig_atomic_t reportAsked = 0;

void AskReport(int) {
  reportAsked = 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s NAMESPACE_A NAMESPACE_B DEVICE ROUND_TRIP_MS RATE_KBIT\n",
                 argv[0]);
    return 2;
  }
  double roundTripMs = std::atof(argv[4]);
  double rateKbit = std::atof(argv[5]);
  if (roundTripMs < 0 || rateKbit <= 0) {
    std::fprintf(stderr, "round trip must be >= 0 and rate > 0\n");
    return 2;
  }
  Link link{};
  link.oneWayNs = static_cast<int64_t>(roundTripMs * 1e6 / 2);
  link.nsPerByte = 8e9 / (rateKbit * 1000);
  link.queueLimitNs = std::max<int64_t>(static_cast<int64_t>(roundTripMs * 1e6), 10000000);

  if (!EnterNamespace(argv[1])) return 1;
  int a = MakeDevice(argv[3]);
  if (a < 0) return 1;
  if (!EnterNamespace(argv[2])) return 1;
  int b = MakeDevice(argv[3]);
  if (b < 0) return 1;
  std::signal(SIGUSR1, AskReport);
  std::printf("ready\n");
  std::fflush(stdout);

  Direction there{a, b, {}, 0, 0, 0};
  Direction back{b, a, {}, 0, 0, 0};
  std::vector<char> buffer(kLargestPacket);
  for (;;) {
    if (reportAsked) {
      reportAsked = 0;
      std::printf("forwarded %llu and %llu packets, dropped %llu and %llu\n",
                  static_cast<unsigned long long>(there.forwarded),
                  static_cast<unsigned long long>(back.forwarded),
                  static_cast<unsigned long long>(there.dropped),
                  static_cast<unsigned long long>(back.dropped));
      std::fflush(stdout);
    }
    int64_t now = NowNs();
    Deliver(there, now);
    Deliver(back, now);
    int64_t next = INT64_MAX;
    for (const Direction* direction : {&there, &back})
      if (!direction->queue.empty()) next = std::min(next, direction->queue.front().dueNs);
    timespec wait{};
    timespec* timeout = nullptr;
    if (next != INT64_MAX) {
      int64_t left = std::max<int64_t>(next - NowNs(), 0);
      wait.tv_sec = static_cast<time_t>(left / 1000000000);
      wait.tv_nsec = static_cast<long>(left % 1000000000);
      timeout = &wait;
    }
    pollfd ends[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int ready = ppoll(ends, 2, timeout, nullptr);
    if (ready < 0 && errno != EINTR) {
      std::perror("ppoll");
      return 1;
    }
    if (ready <= 0) continue;
    if (ends[0].revents & POLLIN) Take(there, link, buffer.data());
    if (ends[1].revents & POLLIN) Take(back, link, buffer.data());
  }
}
