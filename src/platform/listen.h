// The listening side of TCP: what the update server and the tests' servers
// need. The program itself only ever connects, so these calls are built into
// a library of their own that it does not link. Sockets are those of net.h:
// connections taken here are non-blocking and work with SendSome, ReceiveSome
// and CloseSocket.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "platform/poll_set.h"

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

// The calls below that move bytes or take connections never wait, and never
// ask the system whether the socket is ready: they are made when a poll set
// reported it, and WouldBlock tells that nothing is there (or no room) now.

// Listens on one address (the unspecified one for every interface; IPv6's
// takes IPv4 connections too); port 0 picks a free port, reported back. The
// listener does not block. On failure the result is the system's message for
// the cause; the empty text on success.
std::string ListenTcp(const IpAddress& address, uint16_t& port, SocketHandle& listener);
// Waits at most timeoutMs for a connection; the connection does not block and
// sends each piece at once (no wait for the acknowledgement of the one before).
IoStatus AcceptConnection(SocketHandle listener, SocketHandle& connection, int timeoutMs);
// Takes a connection that is waiting, if any; as AcceptConnection otherwise.
IoStatus TakeConnection(SocketHandle listener, SocketHandle& connection);
// Receives what has come, up to capacity bytes: Done with at least one byte,
// Closed at the end of the stream, WouldBlock when nothing has come.
IoStatus ReceiveNow(SocketHandle connection, char* bytes, size_t capacity, size_t& received);
// Sends the pieces in order, in one call, as far as the connection takes them
// now; sent counts the bytes taken. WouldBlock when it takes none.
IoStatus SendNow(SocketHandle connection, const std::string_view* pieces, size_t count,
                 size_t& sent);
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
// waiting; sent tells how many went. WouldBlock when the connection takes nothing now; Failed when
// it is broken or the file ends before offset + 1.
IoStatus SendFileBytes(SocketHandle connection, int fileFd, uint64_t offset, size_t count,
                       size_t& sent);

}  // namespace platform
