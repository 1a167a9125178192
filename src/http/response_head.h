// The response stream of one connection and the reading of its head: the
// status line and the announced body length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net.h"

namespace http {

// Limit of every wait for the connection to take or deliver data.
constexpr int kWaitLimitMs = 3000;
// The body is taken in chunks of at most this many bytes: the counter shows
// the file's length after each one.
constexpr size_t kChunkSize = 2048;
// One receive takes up to this many bytes, which are then handed out in the
// chunks that receives of kChunkSize bytes each would have brought.
constexpr size_t kReceiveSize = 64 * kChunkSize;
constexpr size_t kLongestLine = 65536;

// How a response line ended.
enum class LineEnd {
  LineFeed,  // the line feed that ends it was read
  Limit,     // the longest line was reached without a line feed
  Closed,    // the peer closed the connection
  TimedOut,  // the wait passed its limit with part of a line collected
  Failed     // the wait passed its limit with nothing collected, or the socket failed
};

// Where the bytes of a response come from: the connection of a request.
class AnswerSource {
 public:
  // Takes up to capacity bytes into bytes, waiting at most kWaitLimitMs for
  // the first of them.
  virtual platform::IoStatus Receive(char* bytes, size_t capacity, size_t& received) = 0;

 protected:
  ~AnswerSource() = default;
};

// The response stream of one connection: lines of the head, then body chunks.
// Both come from the same fixed buffer, so bytes that arrived together with the
// last header line are the first bytes of the body.
//
// A receive takes as much as the connection holds, up to kReceiveSize bytes,
// in one system call. The buffer is then walked as if it had come in receives
// of kChunkSize bytes: a chunk never crosses a multiple of kChunkSize counted
// from the start of its receive. So every chunk is one that a reader with a
// buffer of kChunkSize bytes could have received from the same connection,
// and when the bytes were already there, the very one it would have received.
class ResponseReader {
 public:
  explicit ResponseReader(AnswerSource& source) : source_(&source) {}
  // A response already at hand, brought by the connection in pieces of
  // blockSize bytes (the last one shorter), then closed. A receive takes what
  // is left of the current piece, up to receiveSize bytes (at most
  // kReceiveSize), as a receive from a socket would.
  ResponseReader(std::string_view response, size_t blockSize, size_t receiveSize = kReceiveSize)
      : pending_(response),
        blockSize_(blockSize),
        receiveSize_(receiveSize < kReceiveSize ? receiveSize : kReceiveSize) {}

  // Reads one line without its line feed and with every carriage return dropped.
  LineEnd ReadLine(std::string& line);

  // The next body chunk, of at most kChunkSize bytes: the rest of the chunk
  // that the buffer's bytes are in, or else the first chunk of what one
  // receive brings. Chunks handed out since the last receive lie one after
  // another in the buffer and stay valid until the next receive, which only
  // a call made while nothing is Buffered() makes.
  platform::IoStatus NextChunk(const char*& bytes, size_t& count);

  // Where the following receives land: area (room for kReceiveSize bytes,
  // which the caller keeps valid while its chunks are in use), or the
  // reader's own buffer when area is nullptr. Only while nothing is
  // Buffered(): the bytes already received stay where they are. A body's
  // receiver can so take the bytes where they were received, without a copy.
  void ReceiveInto(char* area) { area_ = area ? area : buffer_.get(); }

  // Received bytes are left that no line or chunk has taken yet.
  bool Buffered() const { return begin_ != end_; }

  // The peer has closed the connection and every received byte has been taken.
  bool AtEnd() const { return atEnd_ && begin_ == end_; }

 private:
  platform::IoStatus Receive();

  AnswerSource* source_ = nullptr;
  std::string_view pending_;  // without a source: what is still to be received
  size_t blockSize_ = kChunkSize;
  size_t receiveSize_ = kReceiveSize;
  size_t pieceLeft_ = 0;  // without a source: what is left of the current piece
  std::unique_ptr<char[]> buffer_{new char[kReceiveSize]};
  char* area_ = buffer_.get();  // where received bytes lie
  size_t begin_ = 0;
  size_t end_ = 0;
  bool atEnd_ = false;
};

struct ResponseHead {
  int16_t status = 0;     // the status value of a refused page, else 0
  int32_t announced = 0;  // the body length; 0 or below when none was announced
  // A "200" status line, no transfer coding announced, and an empty line from
  // the peer ended the head.
  bool accepted = false;
};

// The code text of a status line: from after its first blank to its second
// blank or its end (the whole line when it has no blank).
std::string_view CodeText(std::string_view line);

// Reads the head up to its empty line, or up to a status line that refuses the
// page. A line that could not be read sets failed.
ResponseHead ReadHead(ResponseReader& reader, bool& failed);

}  // namespace http
