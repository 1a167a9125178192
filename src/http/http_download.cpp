#include "http/http_download.h"

#include <charconv>
#include <cstring>
#include <functional>
#include <string_view>

#include "console/console.h"
#include "http/request_window.h"
#include "http/response_head.h"
#include "http/side_file.h"
#include "platform/file_names.h"
#include "platform/file_system.h"
#include "text/ascii.h"

namespace http {

namespace {

constexpr std::string_view kSilentSuffix = ".TMP";
constexpr std::string_view kUserAgent = "User-Agent: Farnolix/1.00 [ca] [DOS]";
constexpr std::string_view kLineEnd = "\r\n";

bool CounterShown(const std::string& localFile) {
  std::string_view last = localFile;
  if (last.size() > kSilentSuffix.size()) last.remove_prefix(last.size() - kSilentSuffix.size());
  return text::AsciiUpper(last) != kSilentSuffix;
}

// The byte counter: the local file's name (as the system names it), ": ", then the file's length
// and, when a length was announced, "/" and that length, redrawn in place after every receive. The
// counts never shrink, so each redraw covers the last one.
class ByteCounter {
 public:
  ByteCounter(bool shown, const std::string& localFile, int32_t announced) : shown_(shown) {
    if (!shown_) return;
    console::WriteSystemText(localFile);
    console::WriteText(": ");
    column_ = console::CursorColumn();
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
    console::MoveToColumn(column_);
    console::WriteText(std::string_view(text_, static_cast<size_t>(end - text_) + suffixLength_));
  }

  void Finish() {
    if (shown_) console::EndLine();
  }

 private:
  static constexpr size_t kDigitsRoom = 24;
  bool shown_;
  int column_ = 0;
  char suffix_[16] = {};
  size_t suffixLength_ = 0;
  char text_[kDigitsRoom + sizeof suffix_] = {};
};

// Writes body bytes into the side file, then hands them to the receiver.
// Every byte of a body passes here, one call per run of chunks.
bool WriteBody(platform::FileHandle file, const char* bytes, size_t count, BodyReceiver* receiver) {
  if (!platform::WriteToFile(file, bytes, count)) return false;
  if (receiver) receiver->Received(bytes, count);
  return true;
}

// The chunks of one receive that were taken but not yet written. They lie one
// after another in the reader's buffer, so they go to the file in one call;
// the counter then shows the length after each of them, as it would had each
// been written alone. The file was created empty and only this download
// writes it, so its length is counted rather than asked for.
class ChunkRun {
 public:
  void Add(const char* bytes, size_t count, int64_t lengthAfter) {
    if (chunks_ == 0) {
      bytes_ = bytes;
      lengthBefore_ = lengthAfter - static_cast<int64_t>(count);
    }
    count_ += count;
    lengthsAfter_[chunks_++] = lengthAfter;
  }

  bool Empty() const { return chunks_ == 0; }

  // Writes the run. When the write fails, the counter shows the chunks that
  // the file took whole, then once more for the chunk that failed: the length
  // the file has after the failure where showFileLength is set, else the
  // length before that chunk.
  bool Write(platform::FileHandle file, BodyReceiver* receiver, ByteCounter& counter,
             bool showFileLength) {
    bool written = WriteBody(file, bytes_, count_, receiver);
    int64_t reached = written ? lengthsAfter_[chunks_ - 1] : platform::FileLength(file);
    int64_t shown = lengthBefore_;
    for (size_t i = 0; i < chunks_ && lengthsAfter_[i] <= reached; ++i) {
      shown = lengthsAfter_[i];
      counter.Show(shown);
    }
    if (!written && !showFileLength) counter.Show(shown);
    if (!written && showFileLength && reached >= 0) counter.Show(reached);
    chunks_ = 0;
    count_ = 0;
    return written;
  }

 private:
  const char* bytes_ = nullptr;
  size_t count_ = 0;
  size_t chunks_ = 0;
  int64_t lengthBefore_ = 0;
  int64_t lengthsAfter_[kReceiveSize / kChunkSize] = {};
};

// The next receive lands where the receiver wants the bytes, which then
// reach it without a copy, else in the reader's buffer.
void ReceiveForReceiver(ResponseReader& reader, BodyReceiver* receiver) {
  if (receiver) reader.ReceiveInto(receiver->Area(kReceiveSize));
}

// The body taken into the file is all there: the file system reports the
// length that was counted.
bool LengthConfirmed(platform::FileHandle file, int64_t length) {
  return platform::FileLength(file) == length;
}

// With a length announced: until the file holds exactly that many bytes. A
// close, a failed or timed-out receive, a failed write or a file grown past
// the length ends the transfer at once, as a failure.
bool ReceiveAnnounced(ResponseReader& reader, platform::FileHandle file, int32_t announced,
                      ByteCounter& counter, BodyReceiver* receiver) {
  int64_t length = 0;
  ChunkRun run;
  while (length < announced) {
    // A receive reuses the buffer: the chunks taken from it go out first.
    if (!reader.Buffered() && !run.Empty() && !run.Write(file, receiver, counter, false))
      return false;
    if (!reader.Buffered()) ReceiveForReceiver(reader, receiver);
    const char* bytes = nullptr;
    size_t count = 0;
    if (reader.NextChunk(bytes, count) != platform::IoStatus::Done) {
      counter.Show(length);
      return false;
    }
    length += static_cast<int64_t>(count);
    run.Add(bytes, count, length);
  }
  if (!run.Empty() && !run.Write(file, receiver, counter, false)) return false;
  return length == announced && LengthConfirmed(file, length);
}

// Without a length: until the peer has closed the connection and every byte
// received has been taken; any failure on the way ends it as a failure.
bool ReceiveUntilClose(ResponseReader& reader, platform::FileHandle file, bool failed,
                       ByteCounter& counter, BodyReceiver* receiver) {
  int64_t length = 0;
  ChunkRun run;
  for (;;) {
    // A receive reuses the buffer: the chunks taken from it go out first.
    if (!reader.Buffered() && !run.Empty() && !run.Write(file, receiver, counter, true))
      return false;
    if (reader.AtEnd()) return LengthConfirmed(file, length);
    if (failed) return false;
    if (!reader.Buffered()) ReceiveForReceiver(reader, receiver);
    const char* bytes = nullptr;
    size_t count = 0;
    platform::IoStatus status = reader.NextChunk(bytes, count);
    if (status == platform::IoStatus::Done) {
      length += static_cast<int64_t>(count);
      run.Add(bytes, count, length);
      continue;
    }
    if (status != platform::IoStatus::Closed) failed = true;
    counter.Show(length);
  }
}

// Gives the local file, which the side file has just replaced, its times.
void SetTimesAfterMove(const std::string& localFile, uint64_t utcFileTime) {
  bool writable = false;
  platform::FileHandle file = platform::OpenFileForTimes(localFile, writable);
  if (file == platform::kNoFile) return;
  if (writable) platform::SetFileTimes(file, utcFileTime);
  platform::CloseFile(file);
}

// Writes the body into a new side file, which replaces the local file only when
// the whole body arrived (and the receiver, if any, takes it); otherwise the
// side file is removed and the local file stays as it was.
DownloadResult TransferBody(ResponseReader& reader, const std::string& localFile, int32_t announced,
                            bool failed, BodyReceiver* receiver, const uint64_t* fileTime,
                            const std::function<void()>& answerEnded) {
  std::string side;
  platform::FileHandle file = CreateSideFile(platform::FolderOf(localFile), side);
  // A file that cannot be created fails the transfer like any failed write; its
  // counter line still names the file, so the user sees which one was tried.
  failed = failed || file == platform::kNoFile;

  bool complete = ReceiveBodyInto(reader, file, localFile, announced, failed, receiver);
  if (complete) answerEnded();
  bool accepted = complete && (!receiver || receiver->Whole());
  // The times go on the side file's own handle before the move, so that the
  // file carries its listed time from the moment it takes the local file's
  // place, even when the program is stopped right after. Where the move
  // hands the replaced file's creation time on, they are set once more.
  if (accepted && fileTime) platform::SetFileTimes(file, *fileTime);
  platform::CloseFile(file);

  if (file == platform::kNoFile) return {DownloadOutcome::TransferFailed};
  if (accepted && platform::MoveOver(side, localFile)) {
    if (fileTime && !platform::TimesSurviveMoveOver()) SetTimesAfterMove(localFile, *fileTime);
    return {DownloadOutcome::Accepted};
  }
  platform::RemoveFile(side);
  return {DownloadOutcome::TransferFailed};
}

}  // namespace

bool ReceiveBodyInto(ResponseReader& reader, platform::FileHandle file,
                     const std::string& localFile, int32_t announced, bool failed,
                     BodyReceiver* receiver) {
  ByteCounter counter(CounterShown(localFile), localFile, announced);
  bool complete = announced > 0 ? ReceiveAnnounced(reader, file, announced, counter, receiver)
                                : ReceiveUntilClose(reader, file, failed, counter, receiver);
  counter.Finish();
  return complete;
}

int32_t ErrorNumber(const DownloadResult& result) {
  return result.outcome == DownloadOutcome::TransferFailed ? kTransferErrorNumber : result.status;
}

std::string RequestText(const std::string& host, const std::string& path) {
  std::string request;
  request.reserve(path.size() + host.size() + 64);
  request.append("GET ").append(path).append(" HTTP/1.0").append(kLineEnd);
  request.append(kUserAgent).append(kLineEnd);
  request.append("Host: ").append(host).append(kLineEnd);
  request.append(kLineEnd);
  return request;
}

DownloadResult ReadAnswer(ResponseReader& reader, bool failed, const std::string& localFile,
                          BodyReceiver* receiver, const uint64_t* fileTime,
                          const std::function<void()>& answerEnded) {
  ResponseHead head = ReadHead(reader, failed);
  if (head.status != 0) return {DownloadOutcome::Refused, head.status};
  // A head without an accepted status line, cut short, or announcing a
  // transfer coding is no page: the local file is left alone.
  if (!head.accepted) return {DownloadOutcome::TransferFailed};
  // An accepted page that answers a request that did not go out whole is not
  // known to be the page asked for: it is not stored.
  if (failed) return {DownloadOutcome::TransferFailed};
  return TransferBody(
      reader, localFile, head.announced, failed, receiver, fileTime,
      answerEnded ? answerEnded : [] {});
}

DownloadResult HttpDownload(const std::string& host, uint16_t port, const std::string& path,
                            const std::string& localFile, BodyReceiver* receiver,
                            const uint64_t* fileTime) {
  RequestWindow window(host, port);
  return window.Receive(window.Start(path), localFile, receiver, fileTime, {});
}

}  // namespace http
