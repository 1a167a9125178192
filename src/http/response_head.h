// The response stream of one connection and the reading of its head: the
// status line and the announced body length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/net.h"

// Limit of every wait for the connection to take or deliver data.
constexpr int kWaitLimitMs = 3000;
constexpr size_t kChunkSize = 2048;
constexpr size_t kLongestLine = 65536;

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
  // A response already at hand, handed out in receives of at most blockSize
  // bytes as a connection would bring it, then closed.
  ResponseReader(std::string_view response, size_t blockSize)
      : socket_(platform::kNoSocket), pending_(response), blockSize_(blockSize) {}

  // Reads one line without its line feed and with every carriage return dropped.
  LineEnd ReadLine(std::string& line);

  // The next body chunk: the bytes still buffered, or else what one receive
  // brings. The chunk stays valid until the next call.
  platform::IoStatus NextChunk(const char*& bytes, size_t& count);

  // The peer has closed the connection and every received byte has been taken.
  bool AtEnd() const { return atEnd_ && begin_ == end_; }

 private:
  platform::IoStatus Receive();

  platform::SocketHandle socket_;
  std::string_view pending_;  // without a socket: what is still to be received
  size_t blockSize_ = kChunkSize;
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
std::string_view CodeText(std::string_view line);

// Reads the head up to its empty line, or up to a status line that refuses the
// page. A line that could not be read sets failed.
ResponseHead ReadHead(ResponseReader& reader, bool& failed);
