/*
 * Fills one fixed buffer per call, so each block lasts until the next.
 */
#include "list/list_file.h"

namespace listing {

std::string_view ListFile::NextBlock() {
  if (file_ == platform::kNoFile) return {};
  return std::string_view(block_, platform::ReadFromFile(file_, block_, kListBlockSize));
}

}  // namespace listing
