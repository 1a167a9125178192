#include "signature/signed_file.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace {

// Bodies up to this size are hashed as they come: a thread would cost more
// than it saves.
constexpr uint64_t kHashedInline = uint64_t{1} << 20;
// At most this much of the body waits for the thread; the download waits
// when the thread falls behind, so memory stays bounded.
constexpr size_t kRingSize = size_t{4} << 20;

}  // namespace

BodyDigest::~BodyDigest() {
  Stop();
}

void BodyDigest::Add(const char* bytes, size_t count) {
  if (!thread_.joinable() && (threadFailed_ || hashedInline_ < kHashedInline)) {
    digest_.Add(bytes, count);
    hashedInline_ += count;
    return;
  }
  if (!thread_.joinable()) {
    try {
      ring_.resize(kRingSize);
      thread_ = std::thread(&BodyDigest::HashPending, this);
    } catch (const std::exception&) {
      threadFailed_ = true;
      digest_.Add(bytes, count);
      return;
    }
  }
  while (count > 0) {
    uint64_t head = 0;
    size_t room = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return head_ - tail_ < kRingSize; });
      head = head_;
      room = kRingSize - static_cast<size_t>(head_ - tail_);
    }
    // Up to the end of the ring or of the free room, whichever comes first.
    size_t at = static_cast<size_t>(head % kRingSize);
    size_t piece = std::min({count, room, kRingSize - at});
    std::memcpy(ring_.data() + at, bytes, piece);
    bytes += piece;
    count -= piece;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      head_ += piece;
    }
    changed_.notify_all();
  }
}

void BodyDigest::HashPending() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return head_ != tail_ || finished_; });
    if (head_ == tail_) return;
    uint64_t tail = tail_;
    size_t at = static_cast<size_t>(tail % kRingSize);
    size_t piece = static_cast<size_t>(std::min<uint64_t>(head_ - tail, kRingSize - at));
    lock.unlock();
    digest_.Add(ring_.data() + at, piece);
    lock.lock();
    tail_ += piece;
    changed_.notify_all();
  }
}

void BodyDigest::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::string BodyDigest::Finish() {
  Stop();  // every byte handed over is hashed before the thread ends
  return digest_.Finish();
}

void AddBody(SignedFile& file, const char* bytes, size_t count) {
  file.digest.Add(bytes, count);
  file.length += count;
}

bool BodyIsSigned(SignedFile& file) {
  if (file.length != file.expectedLength) return false;
  std::string digest = file.digest.Finish();
  return digest.size() == kDigestSize && digest == file.expectedDigest;
}
