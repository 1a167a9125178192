// The listening side of TCP over Windows Sockets, IPv4 and IPv6.
#include "platform/listen.h"

#include <winsock2.h>
// winsock2.h before ws2tcpip.h and windows.h
#include <windows.h>
#include <ws2tcpip.h>

#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/win32/socket_common.h"

namespace platform {

namespace {

using win32_sockets::PortOf;
using win32_sockets::SocketAddress;
using win32_sockets::SocketAddressOf;

SOCKET Native(SocketHandle socket) {
  return static_cast<SOCKET>(socket);
}

// Every socket here is switched to non-blocking, so accept, recv and send return WSAEWOULDBLOCK
// instead of waiting; any waiting is done by select in AcceptConnection or left to the caller.
bool MakeNonBlocking(SOCKET socket) {
  u_long nonBlocking = 1;
  return ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking) == 0;
}

// The system's message for the last socket error, such as "Only one usage of
// each socket address ... is normally permitted".
std::string SocketProblem() {
  // The code is read first, so later calls cannot replace the thread's last socket error before it
  // is turned into text.
  int code = WSAGetLastError();
  char text[256] = {};
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  // Trailing line breaks, spaces and full stops are cut, so a message ending "permitted.\r\n" ends
  // at "permitted".
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.'))
    --length;
  // A code the system has no text for still yields a message, with the bare number.
  if (length == 0) return "socket error " + std::to_string(code);
  return std::string(text, length);
}

}  // namespace

bool ParseIPv6(const std::string& text, IpAddress& address) {
  // The conversion also takes a port and a scope; only the bare address is an
  // address to listen on here.
  if (text.empty() || text.find_first_of(std::string("[]%\0", 4)) != std::string::npos)
    return false;
  // Zeroed so that whatever the conversion leaves unset holds no leftover bytes.
  sockaddr_in6 parsed;
  std::memset(&parsed, 0, sizeof parsed);
  int length = sizeof parsed;
  // WSAStringToAddressA takes a non-const string, so a copy is passed.
  std::string copy = text;
  if (WSAStringToAddressA(copy.data(), AF_INET6, nullptr, reinterpret_cast<sockaddr*>(&parsed),
                          &length) != 0)
    return false;
  // Only the 16 address bytes are kept; any port or scope the structure could carry is dropped.
  address.ipv6 = true;
  std::memcpy(address.bytes.data(), &parsed.sin6_addr, sizeof parsed.sin6_addr);
  return true;
}

// Returns an empty string on success or the system's message on failure; listener stays kNoSocket
// on failure, and port comes back as the one actually bound, so a port of 0 lets the system
// choose.
std::string ListenTcp(const IpAddress& address, uint16_t& port, SocketHandle& listener) {
  listener = kNoSocket;
  SocketAddress local =
      SocketAddressOf(address.ipv6 ? AF_INET6 : AF_INET, address.bytes.data(), port);
  SOCKET native = ::socket(local.storage.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (native == INVALID_SOCKET) return SocketProblem();
  // Windows keeps IPv6 listeners to IPv6 unless told otherwise; [::] serves
  // both families as on other systems.
  DWORD v6Only = 0;
  if (address.ipv6)
    setsockopt(native, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only),
               sizeof v6Only);
  // getsockname overwrites local with the address actually bound, which is where a system-chosen
  // port is read from.
  int length = local.length;
  if (bind(native, local.Get(), local.length) != 0 || listen(native, SOMAXCONN) != 0 ||
      getsockname(native, local.Get(), &length) != 0 || !MakeNonBlocking(native)) {
    // The message is taken before closesocket, which could change the last error.
    std::string problem = SocketProblem();
    closesocket(native);
    return problem;
  }
  port = PortOf(local.storage);
  listener = static_cast<SocketHandle>(native);
  return "";
}

// Tries accept; on WSAEWOULDBLOCK it waits in select for the listener to become readable for what
// remains of timeoutMs, then tries again. A timeoutMs of 0 gives TimedOut after one attempt.
IoStatus AcceptConnection(SocketHandle listener, SocketHandle& connection, int timeoutMs) {
  connection = kNoSocket;
  DWORD start = GetTickCount();
  for (;;) {
    SOCKET native = accept(Native(listener), nullptr, nullptr);
    if (native != INVALID_SOCKET) {
      if (!MakeNonBlocking(native)) {
        closesocket(native);
        return IoStatus::Failed;
      }
      // TCP_NODELAY turns off Nagle's algorithm so small writes go out at once; its failure is not
      // treated as an error.
      BOOL one = TRUE;
      setsockopt(native, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      connection = static_cast<SocketHandle>(native);
      return IoStatus::Done;
    }
    // A connection that went away before it was taken is no failure of the listener.
    if (WSAGetLastError() == WSAECONNRESET) continue;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return IoStatus::Failed;
    DWORD elapsed = GetTickCount() - start;  // correct across the counter's wrap
    if (elapsed >= static_cast<DWORD>(timeoutMs)) return IoStatus::TimedOut;
    // Remaining time split for select: timeoutMs 2500 with 700 elapsed leaves 1800, a wait of 1 s
    // and 800000 µs.
    long left = timeoutMs - static_cast<long>(elapsed);
    fd_set ready;
    // The set is filled by hand with the one listener; Winsock's select ignores its first
    // argument.
    ready.fd_count = 1;
    ready.fd_array[0] = Native(listener);
    timeval wait{left / 1000, left % 1000 * 1000};
    // A select that times out returns 0 and loops; the next accept fails with would-block and the
    // elapsed check then returns TimedOut.
    if (select(0, &ready, nullptr, nullptr, &wait) == SOCKET_ERROR) return IoStatus::Failed;
  }
}

// Returns an empty string when the peer cannot be read or is neither IPv4 nor IPv6.
std::string PeerAddressText(SocketHandle connection) {
  sockaddr_storage peer;
  std::memset(&peer, 0, sizeof peer);
  int length = sizeof peer;
  if (getpeername(Native(connection), reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  if (peer.ss_family == AF_INET6) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
    // An IPv4 client of the IPv6 listener arrives as ::ffff:a.b.c.d.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      // Bytes 12 to 15 of the mapped address are the IPv4 address; the port goes back to host
      // order, the form ListenTcp also passes.
      SocketAddress v4 = SocketAddressOf(AF_INET, &v6.sin6_addr.s6_addr[12], ntohs(v6.sin6_port));
      peer = v4.storage;
      length = v4.length;
    }
  }
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return "";
  // The conversion gives the port too: "127.0.0.1:50123", "[::1]:50123".
  char text[64] = {};
  DWORD textLength = sizeof text;
  if (WSAAddressToStringA(reinterpret_cast<sockaddr*>(&peer), static_cast<DWORD>(length), nullptr,
                          text, &textLength) != 0)
    return "";
  return text;
}

// A half-close: the peer sees the end of the stream after data already queued, while this side can
// still receive.
void ShutdownSending(SocketHandle connection) {
  if (connection != kNoSocket) shutdown(Native(connection), SD_SEND);
}

void ResetConnection(SocketHandle connection) {
  if (connection == kNoSocket) return;
  // Linger on with a zero timeout makes closesocket discard unsent data and send a reset instead
  // of the orderly close.
  linger immediate{1, 0};
  setsockopt(Native(connection), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&immediate),
             sizeof immediate);
  closesocket(Native(connection));
}

// Like AcceptConnection without waiting: WouldBlock when no connection is pending.
IoStatus TakeConnection(SocketHandle listener, SocketHandle& connection) {
  connection = kNoSocket;
  for (;;) {
    SOCKET native = accept(Native(listener), nullptr, nullptr);
    if (native != INVALID_SOCKET) {
      if (!MakeNonBlocking(native)) {
        closesocket(native);
        return IoStatus::Failed;
      }
      BOOL one = TRUE;
      setsockopt(native, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
      connection = static_cast<SocketHandle>(native);
      return IoStatus::Done;
    }
    // A connection that went away before it was taken is no failure of the listener.
    if (WSAGetLastError() == WSAECONNRESET) continue;
    return WSAGetLastError() == WSAEWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Failed;
  }
}

// Capacity is capped at 2^30 to fit recv's int; a result of 0 is the peer's orderly close,
// reported as Closed.
IoStatus ReceiveNow(SocketHandle connection, char* bytes, size_t capacity, size_t& received) {
  received = 0;
  int result =
      recv(Native(connection), bytes, static_cast<int>(std::min<size_t>(capacity, 1 << 30)), 0);
  if (result > 0) {
    received = static_cast<size_t>(result);
    return IoStatus::Done;
  }
  if (result == 0) return IoStatus::Closed;
  return WSAGetLastError() == WSAEWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Failed;
}

// Up to four non-empty pieces go out in one gathered WSASend and further pieces are left for a
// later call; pieces of 10, 0 and 20 bytes give two buffers of 30 bytes. sent may be fewer than
// asked.
IoStatus SendNow(SocketHandle connection, const std::string_view* pieces, size_t count,
                 size_t& sent) {
  sent = 0;
  constexpr size_t kMostPieces = 4;
  WSABUF buffers[kMostPieces];
  DWORD used = 0;
  for (size_t i = 0; i < count && used < kMostPieces; ++i) {
    if (pieces[i].empty()) continue;
    buffers[used].buf = const_cast<char*>(pieces[i].data());
    buffers[used].len = static_cast<ULONG>(std::min<size_t>(pieces[i].size(), 1 << 30));
    ++used;
  }
  DWORD taken = 0;
  if (WSASend(Native(connection), buffers, used, &taken, 0, nullptr, nullptr) == 0) {
    sent = taken;
    return IoStatus::Done;
  }
  return WSAGetLastError() == WSAEWOULDBLOCK ? IoStatus::WouldBlock : IoStatus::Failed;
}

// Reads at most 64 KiB from offset into a stack buffer and sends that one piece; sent may be less
// than was read, so the caller resumes at offset plus sent.
IoStatus SendFileBytes(SocketHandle connection, int fileFd, uint64_t offset, size_t count,
                       size_t& sent) {
  sent = 0;
  char bytes[65536];
  if (_lseeki64(fileFd, static_cast<__int64>(offset), SEEK_SET) < 0) return IoStatus::Failed;
  int got = _read(fileFd, bytes, static_cast<unsigned>(std::min(count, sizeof bytes)));
  // A read of zero bytes, at or past the file's end, is reported as Failed just as a read error
  // is.
  if (got <= 0) return IoStatus::Failed;
  std::string_view piece(bytes, static_cast<size_t>(got));
  return SendNow(connection, &piece, 1, sent);
}

}  // namespace platform
