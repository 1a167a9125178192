#include "signature/signed_file.h"

#include <system_error>

namespace {

// Bodies up to this size are hashed as they come: a thread would cost more
// than it saves.
constexpr uint64_t kHashedInline = uint64_t{1} << 20;
// At most this much of the body waits for the thread; the download waits
// when the thread falls behind, so memory stays bounded.
constexpr size_t kMostPending = size_t{8} << 20;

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
      thread_ = std::thread(&BodyDigest::HashPending, this);
    } catch (const std::system_error&) {
      threadFailed_ = true;
      digest_.Add(bytes, count);
      return;
    }
  }
  std::vector<char> copy(bytes, bytes + count);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return pendingBytes_ < kMostPending; });
  pendingBytes_ += count;
  pending_.push_back(std::move(copy));
  changed_.notify_all();
}

void BodyDigest::HashPending() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return !pending_.empty() || finished_; });
    if (pending_.empty()) return;
    std::vector<char> bytes = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    digest_.Add(bytes.data(), bytes.size());
    lock.lock();
    pendingBytes_ -= bytes.size();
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
