#include "http/response_head.h"

#include <algorithm>
#include <cstring>

#include "text/ascii.h"
#include "text/numeric.h"

namespace http {

namespace {

constexpr std::string_view kStatusMark = "HTTP";
constexpr std::string_view kAcceptedCode = "200";
constexpr std::string_view kLengthMark = "Content-Length: ";
// A header name in lower case with its colon; the name's case does not matter.
constexpr std::string_view kTransferCodingName = "transfer-encoding:";

// A line that announces a transfer coding: the body that follows is framed
// (chunk sizes, a compressed stream), not the resource's bytes as they are.
bool AnnouncesTransferCoding(std::string_view line) {
  return line.size() >= kTransferCodingName.size() &&
         text::AsciiLower(line.substr(0, kTransferCodingName.size())) == kTransferCodingName;
}

}  // namespace

LineEnd ResponseReader::ReadLine(std::string& line) {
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
      char byte = area_[begin_++];
      if (byte == '\n') return LineEnd::LineFeed;
      if (byte != '\r') line.push_back(byte);
      if (++taken == kLongestLine) return LineEnd::Limit;
    }
  }
}

platform::IoStatus ResponseReader::NextChunk(const char*& bytes, size_t& count) {
  if (begin_ == end_) {
    platform::IoStatus status = Receive();
    if (status != platform::IoStatus::Done) {
      count = 0;
      return status;
    }
  }
  // Up to the next multiple of the chunk size, counted from the receive's start.
  size_t chunkEnd = std::min(end_, (begin_ / kChunkSize + 1) * kChunkSize);
  bytes = area_ + begin_;
  count = chunkEnd - begin_;
  begin_ = chunkEnd;
  return platform::IoStatus::Done;
}

platform::IoStatus ResponseReader::Receive() {
  size_t received = 0;
  platform::IoStatus status = platform::IoStatus::Closed;
  if (source_ != nullptr) {
    status = source_->Receive(area_, kReceiveSize, received);
  } else if (!pending_.empty()) {
    if (pieceLeft_ == 0) pieceLeft_ = std::min(pending_.size(), blockSize_);
    received = std::min(pieceLeft_, receiveSize_);
    std::memcpy(area_, pending_.data(), received);
    pending_.remove_prefix(received);
    pieceLeft_ -= received;
    status = platform::IoStatus::Done;
  }
  begin_ = 0;
  end_ = received;
  if (status == platform::IoStatus::Closed) atEnd_ = true;
  return status;
}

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
  bool framed = false;
  std::string line;
  for (;;) {
    LineEnd end = reader.ReadLine(line);
    if (end == LineEnd::Failed) failed = true;
    if (line.empty()) {
      // Only an empty line that the peer sent ends the head of a page; a close,
      // a time limit or a failure cuts the head short. A framed body is no
      // page either: stored, its framing would stand inside the file.
      head.accepted = sawAcceptedStatus && !framed && end == LineEnd::LineFeed;
      return head;
    }
    if (line.starts_with(kStatusMark)) {
      std::string_view code = CodeText(line);
      if (code == kAcceptedCode) {
        sawAcceptedStatus = true;
        continue;
      }
      head.status = text::LowInt16(text::NumericValue(code));
      return head;  // the rest of the head is not read
    }
    if (line.starts_with(kLengthMark)) {
      long double value = text::NumericValue(std::string_view(line).substr(kLengthMark.size()));
      head.announced = text::FitsInt32(value) ? text::LowInt32(value) : 0;
    } else if (AnnouncesTransferCoding(line)) {
      framed = true;
    }
  }
}

}  // namespace http
