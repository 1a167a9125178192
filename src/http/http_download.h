// One HTTP/1.0 GET into a local file, with a byte counter on the console.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file_system.h"

// Download results besides 0 (accepted and transferred) and a refused page's status.
constexpr int32_t kNoConnection = 1;
constexpr int32_t kTransferError = 3;

namespace signature {
struct SignedFile;
}  // namespace signature
class ResponseReader;

// With a signed file given, the body's digest is taken while it is written, and
// the local file is replaced only when the publisher's signature verifies over
// it; otherwise the body is dropped and the result is the transfer error.
// With a file time given (UTC), a replaced local file gets it as its creation,
// last-access and last-write time.
int32_t HttpDownload(const std::string& host, uint16_t port, const std::string& path,
                     const std::string& localFile, signature::SignedFile* signedFile = nullptr,
                     const uint64_t* fileTime = nullptr);

// The body transfer of HttpDownload: takes the body that follows the head from
// the reader into the open file, with the byte counter of localFile, and tells
// whether the whole body arrived. A length above 0 is the announced one; with
// none, failed (a request that could not be sent) ends the transfer before
// anything more is received.
bool ReceiveBodyInto(ResponseReader& reader, platform::FileHandle file,
                     const std::string& localFile, int32_t announced, bool failed,
                     signature::SignedFile* signedFile = nullptr);

// Removes the side files that downloads into the folder of besideFile left
// there when their run was broken off. No other file is touched; a side file
// that a running download still holds open stays where the system keeps it.
void RemoveLeftoverSideFiles(const std::string& besideFile);
