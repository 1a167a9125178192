// One HTTP/1.0 GET into a local file, with a byte counter on the console.
#pragma once

#include <cstdint>
#include <functional>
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

// With a signed file given, the body's digest is taken while it is written, and
// the local file is replaced only when the publisher's signature verifies over
// it; otherwise the body is dropped and the transfer fails.
// With a file time given (UTC), a replaced local file gets it as its creation,
// last-access and last-write time.
DownloadResult HttpDownload(const std::string& host, uint16_t port, const std::string& path,
                            const std::string& localFile,
                            signature::SignedFile* signedFile = nullptr,
                            const uint64_t* fileTime = nullptr);

// A download in two steps, for a caller that sends the next request while
// the file before it is still being put in place.
struct SentRequest {
  platform::SocketHandle socket = platform::kNoSocket;  // none: no connection was opened
  bool failed = false;                                  // the request could not be sent whole
  // Sent while the answer before it was being finished: its own answer may
  // be waiting by the time it is read.
  bool ahead = false;
};
// Connects and sends the GET: the first half of HttpDownload.
SentRequest SendDownloadRequest(const std::string& host, uint16_t port, const std::string& path);
// Reads the answer to a sent request as HttpDownload does and closes the
// connection. When the whole body has arrived, the connection is closed and
// answerEnded runs, before the local file is put in place.
DownloadResult ReceiveDownload(SentRequest& sent, const std::string& localFile,
                               signature::SignedFile* signedFile, const uint64_t* fileTime,
                               const std::function<void()>& answerEnded);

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
