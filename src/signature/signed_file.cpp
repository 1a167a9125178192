/*
 * Hashes a file body on a second thread: the writer fills slabs of a ring, HandOver publishes each
 * slab's length, and HashSlabs hashes slabs in order, sharing the counters and stop flags under
 * one mutex. Without a running thread, Add hashes inline. The free functions give only long bodies
 * an area, then compare length and digest.
 */
#include "signature/signed_file.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace signature {

BodyDigest::~BodyDigest() {
  // Abandons unhashed slabs but joins the thread before ring_ is freed.
  Stop(true);
}

bool BodyDigest::Start() {
  started_ = true;
  try {
    ring_.reset(new char[kSlabs * kSlabSize]);
    thread_ = std::thread(&BodyDigest::HashSlabs, this);
  } catch (const std::exception&) {
    // Without memory or a thread the digest is simply taken inline.
    threadFailed_ = true;
    ring_.reset();
  }
  return !threadFailed_;
}

// The slab after the last one handed over, once the thread has hashed what
// it held before.
char* BodyDigest::CurrentSlab() {
  uint64_t slab = handed_;  // only the writer changes it
  if (!slabFree_) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits until the slot handed_ points at is no longer waiting to be hashed; slabFree_ skips
    // the lock until the next handover.
    changed_.wait(lock, [&] { return handed_ - hashed_ < kSlabs; });
    slabFree_ = true;
  }
  return ring_.get() + (slab % kSlabs) * kSlabSize;
}

void BodyDigest::HandOver() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The length is stored under the lock before handed_ moves, so the thread never reads a slot's
    // length before it is set.
    lengths_[handed_ % kSlabs] = filled_;
    ++handed_;
  }
  changed_.notify_all();
  filled_ = 0;
  slabFree_ = false;
}

char* BodyDigest::Area(size_t size) {
  if (size > kSlabSize || (!started_ && !Start()) || threadFailed_) return nullptr;
  // An area too big for what is left hands the partial slab over early, so every area is
  // contiguous; when the caller passes that area to Add, nothing is copied.
  if (filled_ + size > kSlabSize) HandOver();
  return CurrentSlab() + filled_;
}

void BodyDigest::Add(const char* bytes, size_t count) {
  if (!started_ || threadFailed_) {
    digest_.Add(bytes, count);
    return;
  }
  while (count > 0) {
    char* at = CurrentSlab() + filled_;
    size_t piece = std::min(count, kSlabSize - filled_);
    if (bytes != at) std::memmove(at, bytes, piece);
    filled_ += piece;
    bytes += piece;
    count -= piece;
    if (filled_ == kSlabSize) HandOver();
  }
}

void BodyDigest::HashSlabs() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return hashed_ != handed_ || finished_; });
    if (abandoned_ || hashed_ == handed_) return;
    const char* slab = ring_.get() + (hashed_ % kSlabs) * kSlabSize;
    size_t length = lengths_[hashed_ % kSlabs];
    // Hashing runs unlocked so the writer can fill other slabs meanwhile.
    lock.unlock();
    digest_.Add(slab, length);
    lock.lock();
    ++hashed_;
    changed_.notify_all();
  }
}

void BodyDigest::Stop(bool abandon) {
  if (!thread_.joinable()) return;
  if (!abandon && filled_ > 0) {
    // Makes sure the slot is free before its length is written.
    CurrentSlab();
    HandOver();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
    abandoned_ = abandon;
  }
  changed_.notify_all();
  thread_.join();
}

std::string BodyDigest::Finish() {
  Stop(false);  // every byte handed over is hashed before the thread ends
  return digest_.Finish();
}

char* BodyArea(SignedFile& file, size_t size) {
  return file.expectedLength >= kBodyHashedAside ? file.digest.Area(size) : nullptr;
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

}  // namespace signature
