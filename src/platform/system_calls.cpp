// The platform operations that go through the table of system calls.
#include "platform/system_calls.h"

#include "platform/process.h"

namespace platform {

bool WriteToFile(FileHandle file, const char* bytes, size_t count) {
  return systemCalls.writeToFile(file, bytes, count);
}

bool MoveOver(const std::string& source, const std::string& target) {
  return systemCalls.moveOver(source, target);
}

bool RemoveFile(const std::string& path) {
  return systemCalls.removeFile(path);
}

FileHandle CreateNewFile(const std::string& path) {
  return systemCalls.createNewFile(path);
}

bool SetFileTimes(FileHandle file, uint64_t utcFileTime) {
  return systemCalls.setFileTimes(file, utcFileTime);
}

bool MakeDirectory(const std::string& path) {
  return systemCalls.makeDirectory(path);
}

bool RunAndWait(const std::string& commandLine) {
  return systemCalls.runAndWait(commandLine);
}

IoStatus ReceiveSome(SocketHandle socket, char* bytes, size_t capacity, size_t& received,
                     int timeoutMs) {
  return systemCalls.receiveSome(socket, bytes, capacity, received, timeoutMs);
}

ConnectStatus StartConnect(uint32_t address, uint16_t port, SocketHandle& socket) {
  return systemCalls.startConnect(address, port, socket);
}

bool LookupHostIPv4(const std::string& host, uint32_t& address) {
  return systemCalls.lookupHostIPv4(host, address);
}

}  // namespace platform
