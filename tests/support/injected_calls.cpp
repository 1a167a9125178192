#include "support/injected_calls.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// Read by every thread that makes a platform call, written by the test's.
std::atomic<std::thread::id> testThread;
size_t receivedSoFar = 0;

}  // namespace

InjectedCalls::InjectedCalls() {
  platform::ForEachSystemCall([&](const char*, auto& entry) {
    auto original = entry.load();
    restore_.push_back([&entry, original] { entry = original; });
  });
  testThread = std::this_thread::get_id();
  receivedSoFar = 0;
}

InjectedCalls::~InjectedCalls() {
  for (const std::function<void()>& restore : restore_) restore();
  testThread = std::thread::id();
}

bool InjectedCalls::OnTestThread() {
  return std::this_thread::get_id() == testThread;
}

namespace injected {

size_t receiveLimit = 0;

bool WriteHalfThenFail(platform::FileHandle file, const char* bytes, size_t count) {
  if (!InjectedCalls::OnTestThread()) return platform::native::WriteToFile(file, bytes, count);
  size_t half = std::max<size_t>(count / 2, 1);
  if (count > 0) platform::native::WriteToFile(file, bytes, std::min(half, count));
  return false;
}

bool MoveOverFails(const std::string& source, const std::string& target) {
  if (!InjectedCalls::OnTestThread()) return platform::native::MoveOver(source, target);
  return false;
}

bool RemoveFileFails(const std::string& path) {
  if (!InjectedCalls::OnTestThread()) return platform::native::RemoveFile(path);
  return false;
}

bool SetFileTimesFails(platform::FileHandle file, uint64_t utcFileTime) {
  if (!InjectedCalls::OnTestThread()) return platform::native::SetFileTimes(file, utcFileTime);
  return false;
}

bool MakeDirectoryFails(const std::string& path) {
  if (!InjectedCalls::OnTestThread()) return platform::native::MakeDirectory(path);
  return false;
}

bool RunAndWaitFails(const std::string& commandLine) {
  if (!InjectedCalls::OnTestThread()) return platform::native::RunAndWait(commandLine);
  return false;
}

platform::IoStatus ReceiveFailsAfterLimit(platform::SocketHandle socket, char* bytes,
                                          size_t capacity, size_t& received, int timeoutMs) {
  if (!InjectedCalls::OnTestThread())
    return platform::native::ReceiveSome(socket, bytes, capacity, received, timeoutMs);
  received = 0;
  if (receivedSoFar >= receiveLimit) return platform::IoStatus::Failed;
  size_t allowed = std::min(capacity, receiveLimit - receivedSoFar);
  platform::IoStatus status =
      platform::native::ReceiveSome(socket, bytes, allowed, received, timeoutMs);
  receivedSoFar += received;
  return status;
}

}  // namespace injected
