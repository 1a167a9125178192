#include "support/failure_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/system_calls.h"
#include "support/injected_calls.h"

namespace {

// Only the test's thread touches these (every replacement call hands the
// calls of other threads straight to the system's own).
size_t failAt = 0;
SweptRun* currentRun = nullptr;

// Counts the call; true when it is the one to fail.
bool CountAndDecide(const char* entry) {
  currentRun->calls.push_back(entry);
  if (currentRun->calls.size() != failAt) return false;
  currentRun->failedEntry = entry;
  return true;
}

bool SweptWriteToFile(platform::FileHandle file, const char* bytes, size_t count) {
  if (InjectedCalls::OnTestThread() && CountAndDecide("writeToFile"))
    return injected::WriteHalfThenFail(file, bytes, count);
  return platform::native::WriteToFile(file, bytes, count);
}

bool SweptMoveOver(const std::string& source, const std::string& target) {
  if (InjectedCalls::OnTestThread() && CountAndDecide("moveOver")) return false;
  return platform::native::MoveOver(source, target);
}

bool SweptRemoveFile(const std::string& path) {
  if (InjectedCalls::OnTestThread() && CountAndDecide("removeFile")) return false;
  return platform::native::RemoveFile(path);
}

platform::FileHandle SweptCreateNewFile(const std::string& path) {
  if (InjectedCalls::OnTestThread() && CountAndDecide("createNewFile")) return platform::kNoFile;
  return platform::native::CreateNewFile(path);
}

bool SweptSetFileTimes(platform::FileHandle file, uint64_t utcFileTime) {
  if (InjectedCalls::OnTestThread() && CountAndDecide("setFileTimes")) return false;
  return platform::native::SetFileTimes(file, utcFileTime);
}

bool SweptMakeDirectory(const std::string& path) {
  if (InjectedCalls::OnTestThread() && CountAndDecide("makeDirectory")) return false;
  return platform::native::MakeDirectory(path);
}

bool SweptRunAndWait(const std::string& commandLine) {
  if (InjectedCalls::OnTestThread() && CountAndDecide("runAndWait")) return false;
  return platform::native::RunAndWait(commandLine);
}

platform::IoStatus SweptReceiveSome(platform::SocketHandle socket, char* bytes, size_t capacity,
                                    size_t& received, int timeoutMs) {
  if (InjectedCalls::OnTestThread() && CountAndDecide("receiveSome")) {
    received = 0;
    return platform::IoStatus::Failed;
  }
  return platform::native::ReceiveSome(socket, bytes, capacity, received, timeoutMs);
}

SweptRun RunWithFailingCall(const std::function<void()>& operation, size_t failingCall) {
  SweptRun run;
  run.failingCall = failingCall;
  failAt = failingCall;
  currentRun = &run;
  {
    InjectedCalls guard;
    platform::SystemCalls& table = platform::systemCalls;
    table.writeToFile = SweptWriteToFile;
    table.moveOver = SweptMoveOver;
    table.removeFile = SweptRemoveFile;
    table.createNewFile = SweptCreateNewFile;
    table.setFileTimes = SweptSetFileTimes;
    table.makeDirectory = SweptMakeDirectory;
    table.runAndWait = SweptRunAndWait;
    table.receiveSome = SweptReceiveSome;
    operation();
  }
  currentRun = nullptr;
  failAt = 0;
  return run;
}

}  // namespace

size_t SweptRun::Count(const std::string& entry) const {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), entry));
}

SweptRun RunCounted(const std::function<void()>& operation) {
  return RunWithFailingCall(operation, 0);
}

size_t SweepFailures(const FailureSweep& sweep) {
  sweep.prepare();
  SweptRun whole = RunCounted(sweep.operation);
  {
    SCOPED_TRACE("the run without a failing call");
    sweep.check(whole);
  }
  for (size_t n = 1; n <= whole.calls.size() && !testing::Test::HasFailure(); ++n) {
    sweep.prepare();
    SweptRun run = RunWithFailingCall(sweep.operation, n);
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(whole.calls.size()) +
                 " failing (" + (run.failedEntry.empty() ? "not reached" : run.failedEntry) + ")");
    sweep.check(run);
  }
  return whole.calls.size();
}
