// The system operations that can fail in ways nobody can bring about from
// outside the program at a chosen moment: a disk that fills half way through a
// write, a file that another program holds open, a connection that breaks after
// some bytes. The backends make these operations through this table, which
// holds the system's own calls; a test may put a failing call into one entry
// and put the original back afterwards. The program itself never changes it.
//
// Each entry is atomic: a test's own server thread makes the same calls while
// the test's thread swaps an entry, and a plain pointer read during that write
// would be a data race. An atomic pointer costs a plain load where the
// processor's loads are ordered anyway.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/file_system.h"
#include "platform/net.h"

namespace platform {

// The system's own operations, as each backend makes them.
namespace native {
bool WriteToFile(FileHandle file, const char* bytes, size_t count);
bool MoveOver(const std::string& source, const std::string& target);
bool RemoveFile(const std::string& path);
FileHandle CreateNewFile(const std::string& path);
bool SetFileTimes(FileHandle file, uint64_t utcFileTime);
bool MakeDirectory(const std::string& path);
bool RunAndWait(const std::string& commandLine);
IoStatus ReceiveSome(SocketHandle socket, char* bytes, size_t capacity, size_t& received,
                     int timeoutMs);
ConnectStatus StartConnect(uint32_t address, uint16_t port, SocketHandle& socket);
bool LookupHostIPv4(const std::string& host, uint32_t& address);
}  // namespace native

struct SystemCalls {
  std::atomic<bool (*)(FileHandle file, const char* bytes, size_t count)> writeToFile;
  std::atomic<bool (*)(const std::string& source, const std::string& target)> moveOver;
  std::atomic<bool (*)(const std::string& path)> removeFile;
  std::atomic<FileHandle (*)(const std::string& path)> createNewFile;
  std::atomic<bool (*)(FileHandle file, uint64_t utcFileTime)> setFileTimes;
  std::atomic<bool (*)(const std::string& path)> makeDirectory;
  std::atomic<bool (*)(const std::string& commandLine)> runAndWait;
  std::atomic<IoStatus (*)(SocketHandle socket, char* bytes, size_t capacity, size_t& received,
                           int timeoutMs)>
      receiveSome;
  std::atomic<ConnectStatus (*)(uint32_t address, uint16_t port, SocketHandle& socket)>
      startConnect;
  std::atomic<bool (*)(const std::string& host, uint32_t& address)> lookupHostIPv4;
};

// Filled before the program starts (constant initialisation), so it is valid
// from the first call on.
inline SystemCalls systemCalls = {
    native::WriteToFile,  native::MoveOver,      native::RemoveFile, native::CreateNewFile,
    native::SetFileTimes, native::MakeDirectory, native::RunAndWait, native::ReceiveSome,
    native::StartConnect, native::LookupHostIPv4};

}  // namespace platform
