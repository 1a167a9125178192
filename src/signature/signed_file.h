// What a build with the publisher's key expects of one fetched body (the
// length and digest that the release signed for the file), and the body's
// digest: a short body is kept as it arrives and hashed when it is checked, a
// long one is hashed on a thread of its own while the next bytes arrive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "signature/signature.h"

namespace signature {

// SHA-256 of a body taken while it is written. By default the bytes are
// hashed as they come. Once Area has been asked for, the digest runs on a
// thread of its own while the download goes on: the body is received straight
// into slabs of a small ring, and each slab is handed to the thread whole when
// it is full, so the bytes are neither copied nor handed over receive by
// receive. The thread touches nothing but the digest and the slabs handed to
// it, and it is gone when Finish returns or the digest is dropped.
class BodyDigest {
 public:
  static constexpr size_t kSlabSize = size_t{1} << 20;
  static constexpr size_t kSlabs = 4;

  BodyDigest() = default;
  ~BodyDigest();
  BodyDigest(const BodyDigest&) = delete;
  BodyDigest& operator=(const BodyDigest&) = delete;

  // Where the next size bytes of the body should be received: room in the
  // ring (waiting while every slab is still being hashed), or nullptr where the
  // bytes are hashed as they come (no thread could be started, or size is
  // larger than a slab).
  char* Area(size_t size);
  // Takes the next bytes of the body: those received into the last Area in
  // place, any others by a copy into the ring (or hashed at once, without one).
  void Add(const char* bytes, size_t count);
  // The digest of everything added; empty when the library could not be used.
  std::string Finish();

 private:
  bool Start();
  char* CurrentSlab();
  void HandOver();
  void HashSlabs();
  void Stop(bool abandon);

  Sha256 digest_;  // the caller's until the thread starts, then the thread's
  bool started_ = false;
  bool threadFailed_ = false;
  std::thread thread_;
  std::unique_ptr<char[]> ring_;

  // The writer's side: the slab it fills (the one after the last handed over)
  // and how much of it is filled.
  bool slabFree_ = false;
  size_t filled_ = 0;

  // Shared with the thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t lengths_[kSlabs] = {};
  uint64_t handed_ = 0;  // slabs handed over so far
  uint64_t hashed_ = 0;  // slabs hashed so far
  bool finished_ = false;
  bool abandoned_ = false;
};

// Bodies at least this long are hashed on the digest's thread: for a shorter
// one, the thread would cost more than it saves.
constexpr uint64_t kBodyHashedAside = uint64_t{4} << 20;

// A shorter body is hashed as it comes.
struct SignedFile {
  uint64_t expectedLength = 0;
  std::string expectedDigest;  // raw SHA-256
  BodyDigest digest;
  uint64_t length = 0;
};

// Where the next receive of up to size bytes of the body should land, for a
// body long enough to be hashed aside; nullptr: wherever the receiver likes.
char* BodyArea(SignedFile& file, size_t size);

// Takes the next piece of the body into the digest.
void AddBody(SignedFile& file, const char* bytes, size_t count);

// Whether the body taken so far is the one the release signed: its length and
// its SHA-256 digest.
bool BodyIsSigned(SignedFile& file);

}  // namespace signature
