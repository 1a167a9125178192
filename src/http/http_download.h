// One HTTP/1.0 GET into a local file, with a byte counter on the console.
#pragma once

#include <cstdint>
#include <string>

// Download results besides 0 (accepted and transferred) and a refused page's status.
constexpr int32_t kNoConnection = 1;
constexpr int32_t kTransferError = 3;

int32_t HttpDownload(const std::string& host, uint16_t port, const std::string& path,
                     const std::string& localFile);

// Removes the side files that downloads into the folder of besideFile left
// there when their run was broken off. No other file is touched; a side file
// that a running download still holds open stays where the system keeps it.
void RemoveLeftoverSideFiles(const std::string& besideFile);
