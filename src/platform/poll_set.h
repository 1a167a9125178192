// Sockets waited on together: the update server's connections, and the
// connections of the program's requests in flight.
#pragma once

#include <memory>
#include <vector>

#include "platform/net.h"

namespace platform {

// A socket that a poll set found ready.
struct ReadySocket {
  SocketHandle socket = kNoSocket;
  bool readable = false;  // bytes, a connection to accept, the peer's end, or an error
  bool writable = false;  // room to send, or an error
};

// The sockets that one thread serves, waited on together: one wait tells which
// of them can go on. A socket whose connect is in progress is ready for
// writing once the connect is over, whatever its outcome. Each socket is in the set at most
// once and is removed before it is closed. Only Wake may be called from
// another thread.
class PollSet {
 public:
  PollSet();
  ~PollSet();
  PollSet(const PollSet&) = delete;
  PollSet& operator=(const PollSet&) = delete;

  // False when the system gave no set; nothing else works then.
  bool Usable() const;
  bool Add(SocketHandle socket, bool forReading, bool forWriting);
  // A listener that several sets (of several threads) wait on. Where the
  // system can, a connection that arrives wakes one of them; elsewhere it may
  // wake each, and the sets that find it taken find nothing to accept.
  bool AddListener(SocketHandle listener);
  bool Change(SocketHandle socket, bool forReading, bool forWriting);
  void Remove(SocketHandle socket);
  // Waits at most timeoutMs until a socket is ready or Wake is called, and
  // lists the sockets ready (none after a wake or at the time limit). False
  // when the wait failed.
  bool Wait(int timeoutMs, std::vector<ReadySocket>& ready);
  // Ends the wait in progress, or the next one, at once.
  void Wake();

 private:
  struct System;
  std::unique_ptr<System> system_;
};

}  // namespace platform
