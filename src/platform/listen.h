// The listening side of TCP: what the update server and the tests' servers
// need. The program itself only ever connects, so these calls are built into
// a library of their own that it does not link. Sockets are those of net.h:
// connections taken here are non-blocking and work with SendSome, ReceiveSome
// and CloseSocket.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"

namespace platform {

// A numeric address to listen on, IPv4 or IPv6, in network byte order.
struct IpAddress {
  bool ipv6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4: the first four
};

inline IpAddress IPv4Address(uint32_t networkOrder) {
  IpAddress address;
  std::memcpy(address.bytes.data(), &networkOrder, 4);
  return address;
}

// 0.0.0.0 or ::, every interface.
inline bool IsUnspecified(const IpAddress& address) {
  for (uint8_t byte : address.bytes)
    if (byte != 0) return false;
  return true;
}

// Reads an IPv6 address in its text form ("::1", "fe80::1", "::ffff:1.2.3.4"),
// without brackets; false for anything else, IPv4 text and host names included.
bool ParseIPv6(const std::string& text, IpAddress& address);

// Listens on one address (the unspecified one for every interface; IPv6's
// takes IPv4 connections too); port 0 picks a free port, reported back. The
// listener does not block. On failure the result is the system's message for
// the cause; the empty text on success.
std::string ListenTcp(const IpAddress& address, uint16_t& port, SocketHandle& listener);
// Waits at most timeoutMs for a connection; the connection does not block and
// sends each piece at once (no wait for the acknowledgement of the one before).
IoStatus AcceptConnection(SocketHandle listener, SocketHandle& connection, int timeoutMs);
// The peer of a connection with its port: "127.0.0.1:50123", "[::1]:50123";
// an IPv4 peer of an IPv6 listener is shown as IPv4. The empty text when the
// system cannot tell.
std::string PeerAddressText(SocketHandle connection);
// Ends the sending direction: the peer reads the end of the stream while the
// connection can still receive what the peer sends.
void ShutdownSending(SocketHandle connection);
// Closes with a reset: what is still waiting to be sent is dropped at once.
void ResetConnection(SocketHandle connection);
// Sends up to count bytes of an open file (a C runtime descriptor), from offset on, without
// waiting; sent tells how many went. TimedOut when the connection takes nothing now; Failed when it
// is broken or the file ends before offset + 1.
IoStatus SendFileBytes(SocketHandle connection, int fileFd, uint64_t offset, size_t count,
                       size_t& sent);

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
  // A listener that several sets (of several threads) wait on: a connection
  // that arrives wakes one of them rather than every one.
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
