/*
 * Swaps entries of platform::systemCalls for failing replacements while an InjectedCalls guard
 * lives, and puts back the entries it found when the guard ends. The guard also records the thread
 * that made it. Every replacement asks OnTestThread first and passes calls from any other thread,
 * such as the scripted server's, straight to the native call. receivedSoFar counts the bytes taken
 * by ReceiveFailsAfterLimit and starts at zero with each guard.
 */
#include "support/injected_calls.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// Read by every thread that makes a platform call, written by the test's.
std::atomic<std::thread::id> testThread;
// Only ReceiveFailsAfterLimit on the test's thread and the guard's constructor touch this, so it
// needs no atomic.
size_t receivedSoFar = 0;

}  // namespace

InjectedCalls::InjectedCalls() {
  platform::SystemCalls& table = platform::systemCalls;
  // The braces fill Entries by position, so this list must follow the field order of Entries.
  // Several entries take the same parameters, so a reordered list could compile and still restore
  // the wrong call.
  saved_ = {table.writeToFile,  table.moveOver,      table.removeFile, table.createNewFile,
            table.setFileTimes, table.makeDirectory, table.runAndWait, table.receiveSome,
            table.startConnect, table.lookupHostIPv4};
  testThread = std::this_thread::get_id();
  receivedSoFar = 0;
}

InjectedCalls::~InjectedCalls() {
  platform::SystemCalls& table = platform::systemCalls;
  table.writeToFile = saved_.writeToFile;
  table.moveOver = saved_.moveOver;
  table.removeFile = saved_.removeFile;
  table.createNewFile = saved_.createNewFile;
  table.setFileTimes = saved_.setFileTimes;
  table.makeDirectory = saved_.makeDirectory;
  table.runAndWait = saved_.runAndWait;
  table.receiveSome = saved_.receiveSome;
  table.startConnect = saved_.startConnect;
  table.lookupHostIPv4 = saved_.lookupHostIPv4;
  // A default id matches no running thread, so OnTestThread is false for every thread once the
  // guard is gone.
  testThread = std::thread::id();
}

bool InjectedCalls::OnTestThread() {
  return std::this_thread::get_id() == testThread;
}

namespace injected {

size_t receiveLimit = 0;

bool WriteHalfThenFail(platform::FileHandle file, const char* bytes, size_t count) {
  if (!InjectedCalls::OnTestThread()) return platform::native::WriteToFile(file, bytes, count);
  // Writes at least one byte: count 5 writes 2, count 1 writes 1, and count 0 writes nothing. The
  // native result is ignored and false is returned in each case.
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
  // Once the limit is reached, every further call fails at once with received 0 and never touches
  // the socket.
  if (receivedSoFar >= receiveLimit) return platform::IoStatus::Failed;
  // Capping the request keeps the total at the limit: with receiveLimit 100 and 80 already
  // received, a 2048-byte buffer is offered only 20 bytes.
  size_t allowed = std::min(capacity, receiveLimit - receivedSoFar);
  platform::IoStatus status =
      platform::native::ReceiveSome(socket, bytes, allowed, received, timeoutMs);
  receivedSoFar += received;
  return status;
}

}  // namespace injected
