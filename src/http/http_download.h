// One HTTP/1.0 GET into a local file, with a byte counter on the console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/file_system.h"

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

// Whoever wants an accepted body besides its file: it gets every byte once
// the side file holds it, and decides whether the whole body may replace the
// local file (a program built with the publisher's key checks the body's
// length and digest against the release).
class BodyReceiver {
 public:
  // Where the next receive of up to size bytes should land; nullptr: in the
  // reader's own buffer.
  virtual char* Area(size_t size) = 0;
  // The next bytes of the body, just written into the side file.
  virtual void Received(const char* bytes, size_t count) = 0;
  // The whole body has arrived: whether it may replace the local file.
  virtual bool Whole() = 0;

 protected:
  ~BodyReceiver() = default;
};

// With a receiver given, the local file is replaced only when the receiver
// takes the whole body; otherwise the body is dropped and the transfer fails.
// With a file time given (UTC), a replaced local file gets it as its creation,
// last-access and last-write time.
DownloadResult HttpDownload(const std::string& host, uint16_t port, const std::string& path,
                            const std::string& localFile, BodyReceiver* receiver = nullptr,
                            const uint64_t* fileTime = nullptr);

// The bytes of the GET of path from host: the request line, the User-Agent
// line, the Host line and the empty line that ends the head.
std::string RequestText(const std::string& host, const std::string& path);

// Reads an answer as HttpDownload does, from its head on: a refused page or
// a head without an accepted status leaves the local file alone; an accepted
// body goes into a side file, which replaces the local file once it arrived
// whole. failed tells that the request could not be sent whole: a refused
// page is still told, but no accepted body is stored. When the
// whole body has arrived, answerEnded runs, before the file is put in place.
DownloadResult ReadAnswer(ResponseReader& reader, bool failed, const std::string& localFile,
                          BodyReceiver* receiver, const uint64_t* fileTime,
                          const std::function<void()>& answerEnded);

// The body transfer of HttpDownload: takes the body that follows the head from
// the reader into the open file, with the byte counter of localFile, and tells
// whether the whole body arrived. A length above 0 is the announced one; with
// none, failed (a request that could not be sent) ends the transfer before
// anything more is received.
bool ReceiveBodyInto(ResponseReader& reader, platform::FileHandle file,
                     const std::string& localFile, int32_t announced, bool failed,
                     BodyReceiver* receiver = nullptr);

}  // namespace http
