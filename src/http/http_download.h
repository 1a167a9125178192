// One HTTP/1.0 GET into a local file, with a byte counter on the console.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_system.h"
#include "platform/net.h"

// Download results besides 0 (accepted and transferred) and a refused page's status.
constexpr int32_t kNoConnection = 1;
constexpr int32_t kTransferError = 3;

struct SignedFile;
class ResponseReader;

// A connection to the same server opened ahead of the request it will carry:
// while one download finishes its file (closes it, gives it its times, puts it
// in place), the next one's connection is being made. Only the connection is
// made ahead; the request goes out when the next download asks for it, after
// its line has been decided. One that no download takes is closed unused.
class ConnectionAhead {
 public:
  ConnectionAhead() = default;
  ~ConnectionAhead() { Drop(); }
  ConnectionAhead(const ConnectionAhead&) = delete;
  ConnectionAhead& operator=(const ConnectionAhead&) = delete;

  // Whether the download under way should open one once its answer has ended.
  bool wanted = false;

  // Connects to the host and port; on failure nothing is kept (the download
  // that wanted it then connects as it would have without it).
  void Open(const std::string& host, uint16_t port);
  // The connection, if one was made and the server has not given up on it
  // meanwhile; kNoSocket otherwise. The caller owns what it takes.
  platform::SocketHandle Take();
  // Closes a connection that no download took.
  void Drop();

 private:
  platform::SocketHandle socket_ = platform::kNoSocket;
};

// With a signed file given, the body's digest is taken while it is written, and
// the local file is replaced only when the publisher's signature verifies over
// it; otherwise the body is dropped and the result is the transfer error.
// With a file time given (UTC), a replaced local file gets it as its creation,
// last-access and last-write time.
// With ahead given, the download takes the connection made ahead, if there is
// one, instead of connecting, and, where ahead is wanted, makes the next one
// as soon as its own answer has ended, before it finishes the local file.
int32_t HttpDownload(const std::string& host, uint16_t port, const std::string& path,
                     const std::string& localFile, SignedFile* signedFile = nullptr,
                     const uint64_t* fileTime = nullptr, ConnectionAhead* ahead = nullptr);

// The body transfer of HttpDownload: takes the body that follows the head from
// the reader into the open file, with the byte counter of localFile, and tells
// whether the whole body arrived. A length above 0 is the announced one; with
// none, failed (a request that could not be sent) ends the transfer before
// anything more is received.
bool ReceiveBodyInto(ResponseReader& reader, platform::FileHandle file,
                     const std::string& localFile, int32_t announced, bool failed,
                     SignedFile* signedFile = nullptr);

// Removes the side files that downloads into the folder of besideFile left
// there when their run was broken off. No other file is touched; a side file
// that a running download still holds open stays where the system keeps it.
void RemoveLeftoverSideFiles(const std::string& besideFile);
