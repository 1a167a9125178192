// A poll set over select, which Windows Sockets 1.1 offers and which reports
// a connect that failed (in its set of exceptions); the first socket is a
// loopback datagram socket that sends to itself: a byte sent there ends a wait.
#define FD_SETSIZE 1024
#include "platform/poll_set.h"

#include <winsock2.h>
// winsock2.h before windows.h
#include <windows.h>

#include <unordered_map>

#include "platform/win32/socket_common.h"

namespace platform {

namespace {

// Non-blocking, so the draining loop in Wait ends when no byte is left instead of waiting.
bool MakeNonBlocking(SOCKET socket) {
  u_long nonBlocking = 1;
  return ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking) == 0;
}

// Binding to loopback port 0 lets the system pick a free port, and getsockname reads it back.
// Connecting to that same address makes a plain send reach this socket. If any step fails, the
// socket is closed and INVALID_SOCKET comes back, so Usable is false.
SOCKET WakeSocket() {
  SOCKET native = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (native == INVALID_SOCKET) return native;
  uint32_t loopback = htonl(INADDR_LOOPBACK);
  win32_sockets::SocketAddress local = win32_sockets::SocketAddressOf(AF_INET, &loopback, 0);
  if (bind(native, local.Get(), local.length) != 0 ||
      getsockname(native, local.Get(), &local.length) != 0 ||
      connect(native, local.Get(), local.length) != 0 || !MakeNonBlocking(native)) {
    closesocket(native);
    return INVALID_SOCKET;
  }
  return native;
}

// Appends without a bound check: Add keeps entries at most FD_SETSIZE, and Wait puts each entry at
// most once into each set.
void Put(fd_set& set, SOCKET socket) {
  set.fd_array[set.fd_count++] = socket;
}

}  // namespace

// entries is the order that select's sets are built from. index finds a socket's slot for Change
// and Remove without a scan; the wake socket is never in it, so it cannot be removed. The three
// sets are rebuilt by each Wait.
struct PollSet::System {
  struct Entry {
    SOCKET socket;
    bool forReading;
    bool forWriting;
  };
  SOCKET wake = INVALID_SOCKET;
  std::vector<Entry> entries;                // the wake socket first
  std::unordered_map<SOCKET, size_t> index;  // socket -> its place in entries
  fd_set reading, writing, failing;
};

PollSet::PollSet() : system_(std::make_unique<System>()) {
  system_->wake = WakeSocket();
  // The wake socket sits at place 0, watched only for reading.
  if (system_->wake != INVALID_SOCKET) system_->entries.push_back({system_->wake, true, false});
}

PollSet::~PollSet() {
  if (system_->wake != INVALID_SOCKET) closesocket(system_->wake);
}

bool PollSet::Usable() const {
  return system_->wake != INVALID_SOCKET;
}

bool PollSet::Add(SocketHandle socket, bool forReading, bool forWriting) {
  SOCKET native = static_cast<SOCKET>(socket);
  // A socket already present is refused. The limit counts the wake socket too.
  if (system_->index.count(native) > 0 || system_->entries.size() >= FD_SETSIZE) return false;
  system_->index[native] = system_->entries.size();
  system_->entries.push_back({native, forReading, forWriting});
  return true;
}

bool PollSet::AddListener(SocketHandle listener) {
  return Add(listener, true, false);
}

bool PollSet::Change(SocketHandle socket, bool forReading, bool forWriting) {
  auto found = system_->index.find(static_cast<SOCKET>(socket));
  if (found == system_->index.end()) return false;
  system_->entries[found->second].forReading = forReading;
  system_->entries[found->second].forWriting = forWriting;
  return true;
}

void PollSet::Remove(SocketHandle socket) {
  auto found = system_->index.find(static_cast<SOCKET>(socket));
  if (found == system_->index.end()) return;
  // The last entry takes the place of the one removed.
  size_t place = found->second;
  system_->index.erase(found);
  // For example, entries [wake, a, b, c] with a removed at place 1: c moves to place 1, index[c]
  // becomes 1, and the pop leaves [wake, c, b]. Removing the last entry only pops.
  if (place + 1 < system_->entries.size()) {
    system_->entries[place] = system_->entries.back();
    system_->index[system_->entries[place].socket] = place;
  }
  system_->entries.pop_back();
}

bool PollSet::Wait(int timeoutMs, std::vector<ReadySocket>& ready) {
  ready.clear();
  System& system = *system_;
  // The sets are refilled each call because select leaves in them only the sockets that are ready.
  system.reading.fd_count = system.writing.fd_count = system.failing.fd_count = 0;
  for (const System::Entry& entry : system.entries) {
    if (entry.forReading) Put(system.reading, entry.socket);
    if (entry.forWriting) {
      Put(system.writing, entry.socket);
      Put(system.failing, entry.socket);  // a connect that failed
    }
  }
  // For example, 2500 ms gives 2 s and 500000 µs. A negative timeout passes no time at all, so
  // select waits without a limit.
  timeval wait{timeoutMs / 1000, timeoutMs % 1000 * 1000};
  int count =
      select(0, &system.reading, system.writing.fd_count ? &system.writing : nullptr,
             system.failing.fd_count ? &system.failing : nullptr, timeoutMs < 0 ? nullptr : &wait);
  // On failure, ready stays empty.
  if (count == SOCKET_ERROR) return false;
  // Every pending wake byte is drained, so a later Wait does not return at once for a wake already
  // served.
  if (FD_ISSET(system.wake, &system.reading)) {
    char sink[64];
    while (recv(system.wake, sink, sizeof sink, 0) > 0) {
    }
  }
  // Starting at 1 leaves the wake socket out of what is reported.
  for (size_t i = 1; i < system.entries.size(); ++i) {
    SOCKET socket = system.entries[i].socket;
    // A socket in the failing set is reported both readable and writable, whatever it was
    // registered for.
    bool failed = FD_ISSET(socket, &system.failing) != 0;
    bool readable = failed || FD_ISSET(socket, &system.reading) != 0;
    bool writable = failed || FD_ISSET(socket, &system.writing) != 0;
    if (readable || writable)
      ready.push_back({static_cast<SocketHandle>(socket), readable, writable});
  }
  return true;
}

// One byte sent to itself makes the wake socket readable, which ends a Wait under way or the next
// one; the send's result is not checked.
void PollSet::Wake() {
  char one = 1;
  send(system_->wake, &one, 1, 0);
}

}  // namespace platform
