// The listening side of TCP: what the update server and the tests' servers
// need. The program itself only ever connects, so these calls are built into
// a library of their own that it does not link. Sockets are those of net.h:
// connections taken here are non-blocking and work with SendSome, ReceiveSome
// and CloseSocket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"

namespace platform {

// Listens on one IPv4 address (in network byte order; INADDR_ANY for every
// interface); port 0 picks a free port, reported back. The listener does not
// block.
bool ListenTcp(uint32_t address, uint16_t& port, SocketHandle& listener);
// Waits at most timeoutMs for a connection; the connection does not block and
// sends each piece at once (no wait for the acknowledgement of the one before).
IoStatus AcceptConnection(SocketHandle listener, SocketHandle& connection, int timeoutMs);
// The peer of a connection as dotted address and port ("127.0.0.1:50123");
// the empty text when the system cannot tell.
std::string PeerAddressText(SocketHandle connection);
// Ends the sending direction: the peer reads the end of the stream while the
// connection can still receive what the peer sends.
void ShutdownSending(SocketHandle connection);
// Closes with a reset: what is still waiting to be sent is dropped at once.
void ResetConnection(SocketHandle connection);

// A socket that a poll set found ready.
struct ReadySocket {
  SocketHandle socket = kNoSocket;
  bool readable = false;  // bytes, a connection to accept, the peer's end, or an error
  bool writable = false;  // room to send, or an error
};

// The sockets that one thread serves, waited on together: one wait tells which
// of thousands of connections can go on. Each socket is in the set at most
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
