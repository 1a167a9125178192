// Failures of the system that a test cannot cause from outside, made to happen
// through the platform's table of system calls. A test puts a call of its own
// into one entry of platform::systemCalls while an InjectedCalls guard lives;
// the guard puts the system's own table back at its end.
//
// The scripted server runs in a thread of the test program and uses the same
// platform calls: a replacement call serves only the thread that made the
// guard (OnTestThread) and hands every other call to the system's own.
#pragma once

#include <cstddef>
#include <string>

#include "platform/system_calls.h"

class InjectedCalls {
 public:
  InjectedCalls();
  ~InjectedCalls();
  InjectedCalls(const InjectedCalls&) = delete;
  InjectedCalls& operator=(const InjectedCalls&) = delete;

  // Whether the running call comes from the thread that made the guard.
  static bool OnTestThread();

 private:
  // The entries as they stood when the guard was made.
  struct Entries {
    decltype(platform::native::WriteToFile)* writeToFile;
    decltype(platform::native::MoveOver)* moveOver;
    decltype(platform::native::RemoveFile)* removeFile;
    decltype(platform::native::CreateNewFile)* createNewFile;
    decltype(platform::native::SetFileTimes)* setFileTimes;
    decltype(platform::native::MakeDirectory)* makeDirectory;
    decltype(platform::native::RunAndWait)* runAndWait;
    decltype(platform::native::ReceiveSome)* receiveSome;
    decltype(platform::native::StartConnect)* startConnect;
    decltype(platform::native::LookupHostIPv4)* lookupHostIPv4;
  };
  Entries saved_;
};

// Ready-made failures, each for the test's thread only.
namespace injected {

// Writes the first half of what it is given (at least one byte), then fails.
bool WriteHalfThenFail(platform::FileHandle file, const char* bytes, size_t count);
// The target is held open by another program, or read-only.
bool MoveOverFails(const std::string& source, const std::string& target);
bool RemoveFileFails(const std::string& path);
bool SetFileTimesFails(platform::FileHandle file, uint64_t utcFileTime);
bool MakeDirectoryFails(const std::string& path);
bool RunAndWaitFails(const std::string& commandLine);

// Receives as the system does until receiveLimit bytes have come in this
// guard's lifetime, then reports a failed socket.
extern size_t receiveLimit;
platform::IoStatus ReceiveFailsAfterLimit(platform::SocketHandle socket, char* bytes,
                                          size_t capacity, size_t& received, int timeoutMs);

}  // namespace injected
