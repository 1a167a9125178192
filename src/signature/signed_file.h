// What a build with the publisher's key expects of one fetched body (the
// length and digest that the release signed for the file), and the digest of
// the body taken while it is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "signature/signature.h"

// SHA-256 of a body taken while it is written. The first bytes are hashed
// as they come; past them, the rest is hashed on a thread of its own while
// the download goes on, so that a large file's digest costs the download
// (almost) no time. The thread touches nothing but the digest and the bytes
// handed to it, and it is gone when Finish returns.
class BodyDigest {
 public:
  BodyDigest() = default;
  ~BodyDigest();
  BodyDigest(const BodyDigest&) = delete;
  BodyDigest& operator=(const BodyDigest&) = delete;

  void Add(const char* bytes, size_t count);
  // The digest of everything added; empty when the library could not be used.
  std::string Finish();

 private:
  void HashPending();
  void Stop();

  Sha256 digest_;  // the caller's until the thread starts, then the thread's
  uint64_t hashedInline_ = 0;
  bool threadFailed_ = false;
  std::thread thread_;

  // The bytes handed over wait in a ring, allocated once for the body; the
  // writer copies in at head_, the thread hashes from tail_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<char> ring_;
  uint64_t head_ = 0;  // bytes handed over so far
  uint64_t tail_ = 0;  // bytes hashed so far
  bool finished_ = false;
};

struct SignedFile {
  uint64_t expectedLength = 0;
  std::string expectedDigest;  // raw SHA-256
  BodyDigest digest;
  uint64_t length = 0;
};

// Takes the next piece of the body into the digest.
void AddBody(SignedFile& file, const char* bytes, size_t count);

// Whether the body taken so far is the one the release signed: its length and
// its SHA-256 digest.
bool BodyIsSigned(SignedFile& file);
