// The list file as the bytes of a list: read in blocks from an open file.
#pragma once

#include <cstddef>
#include <string_view>

#include "list/list_reader.h"
#include "platform/file_system.h"

namespace listing {

// A list of a few thousand entries is read in one or two calls.
constexpr size_t kListBlockSize = 64 * 1024;

// Reads the open file from its position; the file stays its caller's.
class ListFile : public ListSource {
 public:
  explicit ListFile(platform::FileHandle file) : file_(file) {}
  std::string_view NextBlock() override;

 private:
  platform::FileHandle file_;
  char block_[kListBlockSize];
};

}  // namespace listing
