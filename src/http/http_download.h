// One HTTP/1.0 GET into a local file, with a byte counter on the console.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_system.h"
#include "platform/net.h"

namespace signature {
struct SignedFile;
}  // namespace signature

namespace http {

// How a download ended.
enum class DownloadOutcome {
  Accepted,        // the page was accepted and its whole body is in the local file
  NoConnection,    // no connection was opened: nothing was sent, the local file is untouched
  Refused,         // the server refused the page; the local file is untouched
  TransferFailed,  // no accepted head, or the body did not arrive or could not be stored whole
};

// The error number shown for a failed transfer, beside the status values of
// refused pages.
constexpr int32_t kTransferErrorNumber = 3;

struct DownloadResult {
  DownloadOutcome outcome = DownloadOutcome::Accepted;
  int16_t status = 0;  // a refused page's status value, else 0

  bool operator==(const DownloadResult&) const = default;
};

// The error number of a refused page or a failed transfer, as the outcome line shows it.
int32_t ErrorNumber(const DownloadResult& result);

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
// it; otherwise the body is dropped and the transfer fails.
// With a file time given (UTC), a replaced local file gets it as its creation,
// last-access and last-write time.
// With ahead given, the download takes the connection made ahead, if there is
// one, instead of connecting, and, where ahead is wanted, makes the next one
// as soon as its own answer has ended, before it finishes the local file.
DownloadResult HttpDownload(const std::string& host, uint16_t port, const std::string& path,
                            const std::string& localFile,
                            signature::SignedFile* signedFile = nullptr,
                            const uint64_t* fileTime = nullptr, ConnectionAhead* ahead = nullptr);

// The body transfer of HttpDownload: takes the body that follows the head from
// the reader into the open file, with the byte counter of localFile, and tells
// whether the whole body arrived. A length above 0 is the announced one; with
// none, failed (a request that could not be sent) ends the transfer before
// anything more is received.
bool ReceiveBodyInto(ResponseReader& reader, platform::FileHandle file,
                     const std::string& localFile, int32_t announced, bool failed,
                     signature::SignedFile* signedFile = nullptr);

// Removes the side files that downloads into the folder of besideFile left
// there when their run was broken off. No other file is touched; a side file
// that a running download still holds open stays where the system keeps it.
void RemoveLeftoverSideFiles(const std::string& besideFile);

}  // namespace http
