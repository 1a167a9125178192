#include "http/http_download.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "console/console.h"
#include "platform/file_system.h"
#include "platform/net.h"
#include "signature/signed_file.h"
#include "text/ascii.h"
#include "text/numeric.h"

namespace {

constexpr int kWaitLimitMs = 3000;
constexpr size_t kChunkSize = 2048;
constexpr size_t kLongestLine = 65536;
constexpr size_t kLongestLookupName = 256;

constexpr std::string_view kStatusMark = "HTTP";
constexpr std::string_view kAcceptedCode = "200";
constexpr std::string_view kLengthMark = "Content-Length: ";
constexpr std::string_view kSilentSuffix = ".TMP";
constexpr std::string_view kUserAgent = "User-Agent: Farnolix/1.00 [ca] [DOS]";
constexpr std::string_view kLineEnd = "\r\n";
// The body goes into this file beside the local file first, so that a failed
// transfer never destroys what the local file held. Listed names do not end
// like this in practice.
constexpr std::string_view kPartialSuffix = ".farnolix-part";

// How a response line ended.
enum class LineEnd {
  LineFeed,  // the line feed that ends it was read
  Limit,     // the longest line was reached without a line feed
  Closed,    // the peer closed the connection
  TimedOut,  // the wait passed its limit with part of a line collected
  Failed     // the wait passed its limit with nothing collected, or the socket failed
};

// The response stream of one connection: lines of the head, then body chunks.
// Both come from the same fixed buffer, so bytes that arrived together with the
// last header line are the first bytes of the body.
class ResponseReader {
 public:
  explicit ResponseReader(platform::SocketHandle socket) : socket_(socket) {}

  // Reads one line without its line feed and with every carriage return dropped.
  LineEnd ReadLine(std::string& line) {
    line.clear();
    size_t taken = 0;  // input bytes of this line, carriage returns included
    for (;;) {
      if (begin_ == end_) {
        if (atEnd_) return LineEnd::Closed;
        platform::IoStatus status = Receive();
        if (status == platform::IoStatus::Closed) return LineEnd::Closed;
        if (status == platform::IoStatus::TimedOut && taken > 0) return LineEnd::TimedOut;
        if (status != platform::IoStatus::Done) {
          line.clear();
          return LineEnd::Failed;
        }
      }
      while (begin_ < end_) {
        char byte = buffer_[begin_++];
        if (byte == '\n') return LineEnd::LineFeed;
        if (byte != '\r') line.push_back(byte);
        if (++taken == kLongestLine) return LineEnd::Limit;
      }
    }
  }

  // The next body chunk: the bytes still buffered, or else what one receive
  // brings. The chunk stays valid until the next call.
  platform::IoStatus NextChunk(const char*& bytes, size_t& count) {
    if (begin_ == end_) {
      platform::IoStatus status = Receive();
      if (status != platform::IoStatus::Done) {
        count = 0;
        return status;
      }
    }
    bytes = buffer_ + begin_;
    count = end_ - begin_;
    begin_ = end_;
    return platform::IoStatus::Done;
  }

  // The peer has closed the connection and every received byte has been taken.
  bool AtEnd() const { return atEnd_ && begin_ == end_; }

 private:
  platform::IoStatus Receive() {
    size_t received = 0;
    platform::IoStatus status =
        platform::ReceiveSome(socket_, buffer_, sizeof buffer_, received, kWaitLimitMs);
    begin_ = 0;
    end_ = received;
    if (status == platform::IoStatus::Closed) atEnd_ = true;
    return status;
  }

  platform::SocketHandle socket_;
  char buffer_[kChunkSize];
  size_t begin_ = 0;
  size_t end_ = 0;
  bool atEnd_ = false;
};

struct ResponseHead {
  int16_t status = 0;     // the status value of a refused page, else 0
  int32_t announced = 0;  // the body length; 0 or below when none was announced
  bool accepted = false;  // a "200" status line, and an empty line from the peer ended the head
};

// The code text of a status line: from after its first blank to its second
// blank or its end (the whole line when it has no blank).
std::string_view CodeText(std::string_view line) {
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return line;
  size_t second = line.find(' ', first + 1);
  return line.substr(
      first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
}

ResponseHead ReadHead(ResponseReader& reader, bool& failed) {
  ResponseHead head;
  bool sawAcceptedStatus = false;
  std::string line;
  for (;;) {
    LineEnd end = reader.ReadLine(line);
    if (end == LineEnd::Failed) failed = true;
    if (line.empty()) {
      // Only an empty line that the peer sent ends the head of a page; a close,
      // a time limit or a failure cuts the head short.
      head.accepted = sawAcceptedStatus && end == LineEnd::LineFeed;
      return head;
    }
    if (line.starts_with(kStatusMark)) {
      std::string_view code = CodeText(line);
      if (code == kAcceptedCode) {
        sawAcceptedStatus = true;
        continue;
      }
      head.status = LowInt16(NumericValue(code));
      return head;  // the rest of the head is not read
    }
    if (line.starts_with(kLengthMark)) {
      long double value = NumericValue(std::string_view(line).substr(kLengthMark.size()));
      head.announced = FitsInt32(value) ? LowInt32(value) : 0;
    }
  }
}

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
