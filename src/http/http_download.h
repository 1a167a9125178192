// One HTTP/1.0 GET into a local file, with a byte counter on the console.
#pragma once

#include <cstdint>
#include <string>

// Download results besides 0 (accepted and transferred) and a refused page's status.
constexpr int32_t kNoConnection = 1;
constexpr int32_t kTransferError = 3;

int32_t HttpDownload(const std::string& host, uint16_t port, const std::string& path,
                     const std::string& localFile);
