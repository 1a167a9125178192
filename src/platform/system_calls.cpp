// The platform operations that go through the table of system calls.
#include "platform/system_calls.h"

#include "platform/process.h"

namespace platform {

// Each operation calls through its entry of systemCalls. The atomic pointer is loaded at every
// call, so an entry a test swaps in takes effect from the next call on.
FileHandle OpenFileRead(const std::string& path, bool& missing) {
  return systemCalls.openFileRead(path, missing);
}

FileHandle OpenFileRead(const std::string& path) {
  // For callers that need not tell a missing file from other failures, the flag is filled and then
  // dropped.
  bool missing = false;
  return systemCalls.openFileRead(path, missing);
}

FileHandle OpenFileForTimes(const std::string& path, bool& writable) {
  return systemCalls.openFileForTimes(path, writable);
}

FileHandle CreateNewFile(const std::string& path) {
  return systemCalls.createNewFile(path);
}

bool ReadFromFile(FileHandle file, char* bytes, size_t count, size_t& got) {
  return systemCalls.readFromFile(file, bytes, count, got);
}

size_t ReadFromFile(FileHandle file, char* bytes, size_t count) {
  size_t got = 0;
  // Failure and a read of zero bytes both give 0 here, so callers that must tell them apart use
  // the overload with got.
  return systemCalls.readFromFile(file, bytes, count, got) ? got : 0;
}

bool ReadFromFileAt(FileHandle file, char* bytes, size_t count, uint64_t offset, size_t& got) {
  return systemCalls.readFromFileAt(file, bytes, count, offset, got);
}

int64_t FileLength(FileHandle file) {
  return systemCalls.fileLength(file);
}

bool WriteToFile(FileHandle file, const char* bytes, size_t count) {
  return systemCalls.writeToFile(file, bytes, count);
}

bool FlushToDisk(FileHandle file) {
  return systemCalls.flushToDisk(file);
}

bool SetFileTimes(FileHandle file, uint64_t utcFileTime) {
  return systemCalls.setFileTimes(file, utcFileTime);
}

bool FindFirstEntry(const std::string& pattern, EntryKinds kinds, DirectoryEntry& entry) {
  return systemCalls.findFirstEntry(pattern, kinds, entry);
}

std::vector<std::string> MatchingNames(const std::string& pattern, EntryKinds kinds) {
  return systemCalls.matchingNames(pattern, kinds);
}

bool MakeDirectory(const std::string& path) {
  return systemCalls.makeDirectory(path);
}

bool FlushFolderToDisk(const std::string& folder) {
  return systemCalls.flushFolderToDisk(folder);
}

bool MoveOver(const std::string& source, const std::string& target) {
  return systemCalls.moveOver(source, target);
}

bool RemoveFile(const std::string& path) {
  return systemCalls.removeFile(path);
}

// Declared in process.h but routed through the same table, so a test can replace starting a
// program as it replaces file calls.
bool RunAndWait(const std::string& commandLine) {
  return systemCalls.runAndWait(commandLine);
}

// The address and port pass through unchanged; the native call decides how they are turned into a
// socket address.
bool ConnectTcp(uint32_t address, uint16_t port, SocketHandle& socket) {
  return systemCalls.connectTcp(address, port, socket);
}

ConnectStatus StartConnect(uint32_t address, uint16_t port, SocketHandle& socket) {
  return systemCalls.startConnect(address, port, socket);
}

IoStatus SendSome(SocketHandle socket, const char* bytes, size_t count, size_t& sent,
                  int timeoutMs) {
  return systemCalls.sendSome(socket, bytes, count, sent, timeoutMs);
}

IoStatus ReceiveSome(SocketHandle socket, char* bytes, size_t capacity, size_t& received,
                     int timeoutMs) {
  return systemCalls.receiveSome(socket, bytes, capacity, received, timeoutMs);
}

bool LookupHostIPv4(const std::string& host, uint32_t& address) {
  return systemCalls.lookupHostIPv4(host, address);
}

}  // namespace platform
