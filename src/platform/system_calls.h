// The system operations that read or write a file, a folder or a socket. The
// backends make them through this table, which holds the system's own calls;
// a test may put a call of its own into any entry (one that fails as the
// system can fail: a disk that fills half way through a write, a file that
// another program holds open, a connection that breaks after some bytes; or
// one that ends the process there, as a loss of power would) and put the
// original back afterwards. The program itself never changes it.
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
#include <type_traits>
#include <vector>

#include "platform/file_system.h"
#include "platform/net.h"

namespace platform {

// The system's own operations, as each backend makes them.
namespace native {
FileHandle OpenFileRead(const std::string& path, bool& missing);
FileHandle OpenFileForTimes(const std::string& path, bool& writable);
FileHandle CreateNewFile(const std::string& path);
bool ReadFromFile(FileHandle file, char* bytes, size_t count, size_t& got);
bool ReadFromFileAt(FileHandle file, char* bytes, size_t count, uint64_t offset, size_t& got);
int64_t FileLength(FileHandle file);
bool WriteToFile(FileHandle file, const char* bytes, size_t count);
bool FlushToDisk(FileHandle file);
bool SetFileTimes(FileHandle file, uint64_t utcFileTime);
bool FindFirstEntry(const std::string& pattern, EntryKinds kinds, DirectoryEntry& entry);
std::vector<std::string> MatchingNames(const std::string& pattern, EntryKinds kinds);
bool MakeDirectory(const std::string& path);
bool FlushFolderToDisk(const std::string& folder);
bool MoveOver(const std::string& source, const std::string& target);
FileHandle HoldEntry(const std::string& path);
bool RemoveFile(const std::string& path);
bool RunAndWait(const std::string& commandLine);
bool ConnectTcp(uint32_t address, uint16_t port, SocketHandle& socket);
ConnectStatus StartConnect(uint32_t address, uint16_t port, SocketHandle& socket);
IoStatus SendSome(SocketHandle socket, const char* bytes, size_t count, size_t& sent,
                  int timeoutMs);
IoStatus ReceiveSome(SocketHandle socket, char* bytes, size_t capacity, size_t& received,
                     int timeoutMs);
bool LookupHostIPv4(const std::string& host, uint32_t& address);
}  // namespace native

template <typename Call>
using SystemCall = std::atomic<std::add_pointer_t<Call>>;

struct SystemCalls {
  SystemCall<decltype(native::OpenFileRead)> openFileRead;
  SystemCall<decltype(native::OpenFileForTimes)> openFileForTimes;
  SystemCall<decltype(native::CreateNewFile)> createNewFile;
  SystemCall<decltype(native::ReadFromFile)> readFromFile;
  SystemCall<decltype(native::ReadFromFileAt)> readFromFileAt;
  SystemCall<decltype(native::FileLength)> fileLength;
  SystemCall<decltype(native::WriteToFile)> writeToFile;
  SystemCall<decltype(native::FlushToDisk)> flushToDisk;
  SystemCall<decltype(native::SetFileTimes)> setFileTimes;
  SystemCall<decltype(native::FindFirstEntry)> findFirstEntry;
  SystemCall<decltype(native::MatchingNames)> matchingNames;
  SystemCall<decltype(native::MakeDirectory)> makeDirectory;
  SystemCall<decltype(native::FlushFolderToDisk)> flushFolderToDisk;
  SystemCall<decltype(native::MoveOver)> moveOver;
  // The entry that a replacement takes the name of, held (not opened for
  // reading or writing) where the backend frees its space after the move.
  SystemCall<decltype(native::HoldEntry)> holdEntry;
  SystemCall<decltype(native::RemoveFile)> removeFile;
  SystemCall<decltype(native::RunAndWait)> runAndWait;
  SystemCall<decltype(native::ConnectTcp)> connectTcp;
  SystemCall<decltype(native::StartConnect)> startConnect;
  SystemCall<decltype(native::SendSome)> sendSome;
  SystemCall<decltype(native::ReceiveSome)> receiveSome;
  SystemCall<decltype(native::LookupHostIPv4)> lookupHostIPv4;
};

// Filled before the program starts (constant initialisation), so it is valid
// from the first call on.
inline SystemCalls systemCalls = {
    native::OpenFileRead,      native::OpenFileForTimes, native::CreateNewFile,
    native::ReadFromFile,      native::ReadFromFileAt,   native::FileLength,
    native::WriteToFile,       native::FlushToDisk,      native::SetFileTimes,
    native::FindFirstEntry,    native::MatchingNames,    native::MakeDirectory,
    native::FlushFolderToDisk, native::MoveOver,         native::HoldEntry,
    native::RemoveFile,        native::RunAndWait,       native::ConnectTcp,
    native::StartConnect,      native::SendSome,         native::ReceiveSome,
    native::LookupHostIPv4};

// Hands every entry of the table to visit(name, entry), in the table's order,
// with the entry's name as the tests call it.
template <typename Visit>
void ForEachSystemCall(Visit&& visit) {
  SystemCalls& table = systemCalls;
  visit("openFileRead", table.openFileRead);
  visit("openFileForTimes", table.openFileForTimes);
  visit("createNewFile", table.createNewFile);
  visit("readFromFile", table.readFromFile);
  visit("readFromFileAt", table.readFromFileAt);
  visit("fileLength", table.fileLength);
  visit("writeToFile", table.writeToFile);
  visit("flushToDisk", table.flushToDisk);
  visit("setFileTimes", table.setFileTimes);
  visit("findFirstEntry", table.findFirstEntry);
  visit("matchingNames", table.matchingNames);
  visit("makeDirectory", table.makeDirectory);
  visit("flushFolderToDisk", table.flushFolderToDisk);
  visit("moveOver", table.moveOver);
  visit("holdEntry", table.holdEntry);
  visit("removeFile", table.removeFile);
  visit("runAndWait", table.runAndWait);
  visit("connectTcp", table.connectTcp);
  visit("startConnect", table.startConnect);
  visit("sendSome", table.sendSome);
  visit("receiveSome", table.receiveSome);
  visit("lookupHostIPv4", table.lookupHostIPv4);
}

}  // namespace platform
