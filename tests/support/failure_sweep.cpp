/*
 * Puts counting replacements into every entry of the table of system calls, runs an operation
 * through them, and either fails one numbered call or ends the process at one. InstallSweptCalls
 * saves each entry's current function in before and installs its Swept counterpart; each
 * counterpart asks Hit first and otherwise forwards to the saved function. RunWithFailingCall
 * points the file-level failAt and currentRun at one run, so Hit records into that run, and resets
 * them once the guard's scope ends. SweepFailures takes the call count of a run with nothing
 * failing as the bound of its failing runs, and RunStoppingAt sets stopAt around one counted run.
 */
#include "support/failure_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platform/system_calls.h"
#include "support/injected_calls.h"

namespace {

// Only the test's thread touches these (every replacement call hands the
// calls of other threads straight to the system's own).
size_t failAt = 0;
// Points at the caller's StoppingCall only while RunStoppingAt runs; null otherwise, so Hit never
// ends the process in a counted or swept run.
const StoppingCall* stopAt = nullptr;
// The run Hit records into; set only while RunWithFailingCall runs, which also covers the whole
// time the counting calls are installed by it.
SweptRun* currentRun = nullptr;

// The entries as they stood before the sweep's calls went in: the calls that
// neither fail nor come from the test's thread go there. Atomic, as the
// table's own entries are: a server thread may read one while the test's
// thread sets it for the next run.
struct {
  // Refilled from the table by InstallSweptCalls on every run, so each run forwards to whatever
  // the table held when that run began.
  platform::SystemCall<decltype(platform::native::OpenFileRead)> openFileRead;
  platform::SystemCall<decltype(platform::native::OpenFileForTimes)> openFileForTimes;
  platform::SystemCall<decltype(platform::native::CreateNewFile)> createNewFile;
  platform::SystemCall<decltype(platform::native::ReadFromFile)> readFromFile;
  platform::SystemCall<decltype(platform::native::ReadFromFileAt)> readFromFileAt;
  platform::SystemCall<decltype(platform::native::FileLength)> fileLength;
  platform::SystemCall<decltype(platform::native::WriteToFile)> writeToFile;
  platform::SystemCall<decltype(platform::native::FlushToDisk)> flushToDisk;
  platform::SystemCall<decltype(platform::native::SetFileTimes)> setFileTimes;
  platform::SystemCall<decltype(platform::native::FindFirstEntry)> findFirstEntry;
  platform::SystemCall<decltype(platform::native::MatchingNames)> matchingNames;
  platform::SystemCall<decltype(platform::native::MakeDirectory)> makeDirectory;
  platform::SystemCall<decltype(platform::native::FlushFolderToDisk)> flushFolderToDisk;
  platform::SystemCall<decltype(platform::native::MoveOver)> moveOver;
  platform::SystemCall<decltype(platform::native::HoldEntry)> holdEntry;
  platform::SystemCall<decltype(platform::native::RemoveFile)> removeFile;
  platform::SystemCall<decltype(platform::native::RunAndWait)> runAndWait;
  platform::SystemCall<decltype(platform::native::ConnectTcp)> connectTcp;
  platform::SystemCall<decltype(platform::native::StartConnect)> startConnect;
  platform::SystemCall<decltype(platform::native::SendSome)> sendSome;
  platform::SystemCall<decltype(platform::native::ReceiveSome)> receiveSome;
} before;

// Counts the call; true when it is the one to fail. A stopping run ends the
// process at its call instead, with nothing more done.
bool Hit(const char* entry) {
  // Calls of other threads are neither counted nor failed, so threads the test starts cannot shift
  // the numbering of the test thread's calls.
  if (!InjectedCalls::OnTestThread()) return false;
  // Recorded before either check, so the stopping or failing call itself appears in calls.
  currentRun->calls.push_back(entry);
  // Count includes the call just pushed, so occurrence 1 stops at the entry's first call; _Exit
  // runs no destructors and no atexit handlers.
  if (stopAt && stopAt->entry == entry && currentRun->Count(entry) == stopAt->occurrence)
    std::_Exit(kStoppedStatus);
  // failAt is 0 in counted and stopping runs, and calls.size() is at least 1 here, so nothing
  // fails then; with failAt 3 only the third counted call fails.
  if (currentRun->calls.size() != failAt) return false;
  currentRun->failedEntry = entry;
  errno = EIO;  // as a system call that fails says why
  return true;
}

using platform::FileHandle;
using platform::IoStatus;
using platform::SocketHandle;

// missing is set false so the caller sees a failed open, not an absent file.
FileHandle SweptOpenFileRead(const std::string& path, bool& missing) {
  if (!Hit("openFileRead")) return before.openFileRead(path, missing);
  missing = false;
  return platform::kNoFile;
}

// writable is cleared so nothing about the failed handle reads as writable.
FileHandle SweptOpenFileForTimes(const std::string& path, bool& writable) {
  if (!Hit("openFileForTimes")) return before.openFileForTimes(path, writable);
  writable = false;
  return platform::kNoFile;
}

// Hit is asked before forwarding, so a failing call never reaches the saved function and, except
// for the half write below, does nothing.
FileHandle SweptCreateNewFile(const std::string& path) {
  return Hit("createNewFile") ? platform::kNoFile : before.createNewFile(path);
}

// got is zeroed so a caller that reads it after the failure sees no bytes.
bool SweptReadFromFile(FileHandle file, char* bytes, size_t count, size_t& got) {
  if (!Hit("readFromFile")) return before.readFromFile(file, bytes, count, got);
  got = 0;
  return false;
}

bool SweptReadFromFileAt(FileHandle file, char* bytes, size_t count, uint64_t offset, size_t& got) {
  if (!Hit("readFromFileAt")) return before.readFromFileAt(file, bytes, count, offset, got);
  got = 0;
  return false;
}

int64_t SweptFileLength(FileHandle file) {
  return Hit("fileLength") ? -1 : before.fileLength(file);
}

// A write that fails writes the first half of its bytes first.
bool SweptWriteToFile(FileHandle file, const char* bytes, size_t count) {
  if (!Hit("writeToFile")) return before.writeToFile(file, bytes, count);
  // Writes max(count / 2, 1) bytes through the saved call: 10 bytes write 5, 1 byte writes 1, 0
  // bytes write nothing; the caller sees only the failure.
  if (count > 0) before.writeToFile(file, bytes, std::max<size_t>(count / 2, 1));
  return false;
}

bool SweptFlushToDisk(FileHandle file) {
  // The && stops at a hit, so the saved flush is not called for the failing call.
  return !Hit("flushToDisk") && before.flushToDisk(file);
}

bool SweptSetFileTimes(FileHandle file, uint64_t utcFileTime) {
  return !Hit("setFileTimes") && before.setFileTimes(file, utcFileTime);
}

bool SweptFindFirstEntry(const std::string& pattern, platform::EntryKinds kinds,
                         platform::DirectoryEntry& entry) {
  return !Hit("findFirstEntry") && before.findFirstEntry(pattern, kinds, entry);
}

std::vector<std::string> SweptMatchingNames(const std::string& pattern,
                                            platform::EntryKinds kinds) {
  // The failure is an empty list, which a caller cannot tell apart from no matching names.
  if (Hit("matchingNames")) return {};
  return before.matchingNames(pattern, kinds);
}

bool SweptMakeDirectory(const std::string& path) {
  return !Hit("makeDirectory") && before.makeDirectory(path);
}

bool SweptFlushFolderToDisk(const std::string& folder) {
  return !Hit("flushFolderToDisk") && before.flushFolderToDisk(folder);
}

bool SweptMoveOver(const std::string& source, const std::string& target) {
  return !Hit("moveOver") && before.moveOver(source, target);
}

FileHandle SweptHoldEntry(const std::string& path) {
  return Hit("holdEntry") ? platform::kNoFile : before.holdEntry(path);
}

bool SweptRemoveFile(const std::string& path) {
  return !Hit("removeFile") && before.removeFile(path);
}

bool SweptRunAndWait(const std::string& commandLine) {
  return !Hit("runAndWait") && before.runAndWait(commandLine);
}

// socket is set to kNoSocket so the caller is left holding no handle after the failed connect.
bool SweptConnectTcp(uint32_t address, uint16_t port, SocketHandle& socket) {
  if (!Hit("connectTcp")) return before.connectTcp(address, port, socket);
  socket = platform::kNoSocket;
  return false;
}

platform::ConnectStatus SweptStartConnect(uint32_t address, uint16_t port, SocketHandle& socket) {
  if (!Hit("startConnect")) return before.startConnect(address, port, socket);
  socket = platform::kNoSocket;
  return platform::ConnectStatus::Failed;
}

IoStatus SweptSendSome(SocketHandle socket, const char* bytes, size_t count, size_t& sent,
                       int timeoutMs) {
  // The failure comes back as IoStatus::Failed with nothing sent, not as a timeout.
  if (!Hit("sendSome")) return before.sendSome(socket, bytes, count, sent, timeoutMs);
  sent = 0;
  return IoStatus::Failed;
}

IoStatus SweptReceiveSome(SocketHandle socket, char* bytes, size_t capacity, size_t& received,
                          int timeoutMs) {
  // As a broken connection answers: Failed with nothing received, never a timeout.
  if (!Hit("receiveSome")) return before.receiveSome(socket, bytes, capacity, received, timeoutMs);
  received = 0;
  return IoStatus::Failed;
}

// Puts a counting call into every entry of the table, keeping what stood there.
void InstallSweptCalls() {
  // Saves all 21 entries before replacing any, so each saved function is what the table held,
  // never a replacement stored earlier in this call.
  platform::SystemCalls& table = platform::systemCalls;
  before.openFileRead = table.openFileRead.load();
  before.openFileForTimes = table.openFileForTimes.load();
  before.createNewFile = table.createNewFile.load();
  before.readFromFile = table.readFromFile.load();
  before.readFromFileAt = table.readFromFileAt.load();
  before.fileLength = table.fileLength.load();
  before.writeToFile = table.writeToFile.load();
  before.flushToDisk = table.flushToDisk.load();
  before.setFileTimes = table.setFileTimes.load();
  before.findFirstEntry = table.findFirstEntry.load();
  before.matchingNames = table.matchingNames.load();
  before.makeDirectory = table.makeDirectory.load();
  before.flushFolderToDisk = table.flushFolderToDisk.load();
  before.moveOver = table.moveOver.load();
  before.holdEntry = table.holdEntry.load();
  before.removeFile = table.removeFile.load();
  before.runAndWait = table.runAndWait.load();
  before.connectTcp = table.connectTcp.load();
  before.startConnect = table.startConnect.load();
  before.sendSome = table.sendSome.load();
  before.receiveSome = table.receiveSome.load();
  // From here on every call the test's thread makes through the table passes through Hit first.
  table.openFileRead = SweptOpenFileRead;
  table.openFileForTimes = SweptOpenFileForTimes;
  table.createNewFile = SweptCreateNewFile;
  table.readFromFile = SweptReadFromFile;
  table.readFromFileAt = SweptReadFromFileAt;
  table.fileLength = SweptFileLength;
  table.writeToFile = SweptWriteToFile;
  table.flushToDisk = SweptFlushToDisk;
  table.setFileTimes = SweptSetFileTimes;
  table.findFirstEntry = SweptFindFirstEntry;
  table.matchingNames = SweptMatchingNames;
  table.makeDirectory = SweptMakeDirectory;
  table.flushFolderToDisk = SweptFlushFolderToDisk;
  table.moveOver = SweptMoveOver;
  table.holdEntry = SweptHoldEntry;
  table.removeFile = SweptRemoveFile;
  table.runAndWait = SweptRunAndWait;
  table.connectTcp = SweptConnectTcp;
  table.startConnect = SweptStartConnect;
  table.sendSome = SweptSendSome;
  table.receiveSome = SweptReceiveSome;
}

// failingCall 0 means no call fails, since Hit compares it against a call count of at least 1.
SweptRun RunWithFailingCall(const std::function<void()>& operation, size_t failingCall) {
  SweptRun run;
  run.failingCall = failingCall;
  // Set before the guard and the installation, so the first counted call already finds them.
  failAt = failingCall;
  currentRun = &run;
  {
    // The guard's scope spans the installation and the operation; currentRun is reset only after
    // it ends.
    InjectedCalls guard;
    InstallSweptCalls();
    operation();
  }
  currentRun = nullptr;
  failAt = 0;
  return run;
}

}  // namespace

// Counts exact matches of the entry's name among calls: after three writes, Count("writeToFile")
// is 3.
size_t SweptRun::Count(const std::string& entry) const {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), entry));
}

SweptRun RunCounted(const std::function<void()>& operation) {
  return RunWithFailingCall(operation, 0);
}

// prepare runs before every run, the counted one included, so each run starts from the same state.
size_t SweepFailures(const FailureSweep& sweep) {
  sweep.prepare();
  SweptRun whole = RunCounted(sweep.operation);
  {
    SCOPED_TRACE("the run without a failing call");
    sweep.check(whole);
  }
  // Bounded by the count of the run without failures, whatever a failing run then does; stops once
  // any check in this test, earlier ones included, has recorded a failure.
  for (size_t n = 1; n <= whole.calls.size() && !testing::Test::HasFailure(); ++n) {
    sweep.prepare();
    SweptRun run = RunWithFailingCall(sweep.operation, n);
    // failedEntry is empty when the failing run ended before making call n, and the trace then
    // says not reached.
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(whole.calls.size()) +
                 " failing (" + (run.failedEntry.empty() ? "not reached" : run.failedEntry) + ")");
    sweep.check(run);
  }
  return whole.calls.size();
}

// stopAt points at the caller's object only for this run; if the entry's occurrence is never
// reached, the run returns normally and stopAt is cleared.
SweptRun RunStoppingAt(const std::function<void()>& operation, const StoppingCall& call) {
  stopAt = &call;
  SweptRun run = RunWithFailingCall(operation, 0);
  stopAt = nullptr;
  return run;
}
