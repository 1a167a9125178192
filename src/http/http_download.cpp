#include "http/http_download.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "console/console.h"
#include "http/response_head.h"
#include "platform/file_system.h"
#include "platform/net.h"
#include "signature/signed_file.h"
#include "text/ascii.h"

namespace {

constexpr size_t kLongestLookupName = 256;

constexpr std::string_view kSilentSuffix = ".TMP";
constexpr std::string_view kUserAgent = "User-Agent: Farnolix/1.00 [ca] [DOS]";
constexpr std::string_view kLineEnd = "\r\n";
// The body goes into this file beside the local file first, so that a failed
// transfer never destroys what the local file held. Listed names do not end
// like this in practice.
constexpr std::string_view kPartialSuffix = ".farnolix-part";

// Sends one piece of the request completely; false when the socket fails or a
// wait passes its limit.
bool SendPiece(platform::SocketHandle socket, std::string_view piece) {
  while (!piece.empty()) {
    size_t sent = 0;
    if (platform::SendSome(socket, piece.data(), piece.size(), sent, kWaitLimitMs) !=
        platform::IoStatus::Done)
      return false;
    piece.remove_prefix(sent);
  }
  return true;
}

// Every piece is attempted even after one has failed; false when any failed.
bool SendRequest(platform::SocketHandle socket, const std::string& host, const std::string& path) {
  bool allSent = SendPiece(socket, "GET " + path + " HTTP/1.0");
  allSent = SendPiece(socket, kLineEnd) && allSent;
  allSent = SendPiece(socket, kUserAgent) && allSent;
  allSent = SendPiece(socket, kLineEnd) && allSent;
  allSent = SendPiece(socket, "Host: " + host + std::string(kLineEnd)) && allSent;
  allSent = SendPiece(socket, kLineEnd) && allSent;
  return allSent;
}

bool CounterShown(const std::string& localFile) {
  std::string_view last = localFile;
  if (last.size() > kSilentSuffix.size()) last.remove_prefix(last.size() - kSilentSuffix.size());
  return AsciiUpper(last) != kSilentSuffix;
}

// The byte counter: the local file's name, ": ", then the file's length and,
// when a length was announced, "/" and that length, redrawn in place after
// every receive. The counts never shrink, so each redraw covers the last one.
class ByteCounter {
 public:
  ByteCounter(bool shown, const std::string& localFile, int32_t announced) : shown_(shown) {
    if (!shown_) return;
    WriteText(localFile);
    WriteText(": ");
    column_ = CursorColumn();
    if (announced > 0) {
      suffix_[0] = '/';
      suffixLength_ = static_cast<size_t>(
          std::to_chars(suffix_ + 1, suffix_ + sizeof suffix_, announced).ptr - suffix_);
    }
  }

  void Show(int64_t length) {
    if (!shown_) return;
    char* end = std::to_chars(text_, text_ + kDigitsRoom, length).ptr;
    std::memcpy(end, suffix_, suffixLength_);
    MoveToColumn(column_);
    WriteText(std::string_view(text_, static_cast<size_t>(end - text_) + suffixLength_));
  }

  void Finish() {
    if (shown_) EndLine();
  }

 private:
  static constexpr size_t kDigitsRoom = 24;
  bool shown_;
  int column_ = 0;
  char suffix_[16] = {};
  size_t suffixLength_ = 0;
  char text_[kDigitsRoom + sizeof suffix_] = {};
};

// Writes one chunk of the body, and takes it into the digest of a signed file.
bool WriteBody(platform::FileHandle file, const char* bytes, size_t count, SignedFile* signedFile) {
  if (!platform::WriteToFile(file, bytes, count)) return false;
  if (signedFile) AddBody(*signedFile, bytes, count);
  return true;
}

// With a length announced: until the file holds exactly that many bytes. A
// close, a failed or timed-out receive, a failed write or a file grown past
// the length ends the transfer at once, as a failure.
bool ReceiveAnnounced(ResponseReader& reader, platform::FileHandle file, int32_t announced,
                      ByteCounter& counter, SignedFile* signedFile) {
  int64_t length = 0;
  while (length != announced) {
    const char* bytes = nullptr;
    size_t count = 0;
    platform::IoStatus status = reader.NextChunk(bytes, count);
    bool written = status == platform::IoStatus::Done && WriteBody(file, bytes, count, signedFile);
    if (written) length = platform::FileLength(file);
    if (length >= 0) counter.Show(length);
    if (!written || length < 0 || length > announced) return false;
  }
  return true;
}

// Without a length: until the peer has closed the connection and every byte
// received has been taken; any failure on the way ends it as a failure.
bool ReceiveUntilClose(ResponseReader& reader, platform::FileHandle file, bool failed,
                       ByteCounter& counter, SignedFile* signedFile) {
  int64_t length = 0;
  for (;;) {
    if (reader.AtEnd()) return true;
    if (failed) return false;
    const char* bytes = nullptr;
    size_t count = 0;
    platform::IoStatus status = reader.NextChunk(bytes, count);
    if (status == platform::IoStatus::Done) {
      if (!WriteBody(file, bytes, count, signedFile)) failed = true;
      length = platform::FileLength(file);
      if (length < 0) return false;
    } else if (status != platform::IoStatus::Closed) {
      failed = true;
    }
    counter.Show(length);
  }
}

// Writes the body into a new file beside the local file, which it replaces
// only when the whole body arrived (and, for a signed file, is the body the
// publisher signed); otherwise the new file is removed and the local file
// stays as it was.
int32_t TransferBody(ResponseReader& reader, const std::string& localFile, int32_t announced,
                     bool failed, SignedFile* signedFile) {
  std::string partial = localFile;
  partial += kPartialSuffix;
  platform::RemoveFile(partial);  // left by a run that was broken off
  // A file that cannot be created fails the transfer like any failed write; its
  // counter line still names the file, so the user sees which one was tried.
  platform::FileHandle file = platform::CreateNewFile(partial);
  failed = failed || file == platform::kNoFile;

  ByteCounter counter(CounterShown(localFile), localFile, announced);
  bool complete = announced > 0 ? ReceiveAnnounced(reader, file, announced, counter, signedFile)
                                : ReceiveUntilClose(reader, file, failed, counter, signedFile);
  counter.Finish();
  platform::CloseFile(file);

  bool accepted =
      complete && file != platform::kNoFile && (!signedFile || BodyIsSigned(*signedFile));
  if (accepted && platform::MoveOver(partial, localFile)) return 0;
  platform::RemoveFile(partial);
  return kTransferError;
}

// Sends the request and reads the response over an open connection.
int32_t Exchange(platform::SocketHandle socket, const std::string& host, const std::string& path,
                 const std::string& localFile, SignedFile* signedFile) {
  bool failed = !SendRequest(socket, host, path);
  ResponseReader reader(socket);
  ResponseHead head = ReadHead(reader, failed);
  if (head.status != 0) return head.status;
  // A head without an accepted status line, or cut short, is no page: the
  // local file is left alone.
  if (!head.accepted) return kTransferError;
  return TransferBody(reader, localFile, head.announced, failed, signedFile);
}

}  // namespace

int32_t HttpDownload(const std::string& host, uint16_t port, const std::string& path,
                     const std::string& localFile, SignedFile* signedFile) {
  if (!platform::NetStartup()) return kNoConnection;
  uint32_t address = 0;
  platform::SocketHandle socket = platform::kNoSocket;
  if (!platform::LookupHostIPv4(host.substr(0, kLongestLookupName), address) ||
      !platform::ConnectTcp(address, port, socket)) {
    platform::NetCleanup();
    return kNoConnection;
  }
  int32_t result = Exchange(socket, host, path, localFile, signedFile);
  platform::CloseSocket(socket);
  platform::NetCleanup();
  return result;
}
