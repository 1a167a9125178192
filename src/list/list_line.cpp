/*
 * Builds list lines field by field, and builds and recognizes the release line, whose empty name
 * keeps it apart from file lines.
 */
#include "list/list_line.h"

namespace listing {

std::string ListLine(std::string_view name, std::string_view stamp, std::string_view field) {
  std::string line;
  // The 4 extra bytes cover two TABs and CR LF.
  line.reserve(name.size() + stamp.size() + field.size() + 4);
  line.append(name).append(1, kFieldSeparator).append(stamp);
  if (!field.empty()) line.append(1, kFieldSeparator).append(field);
  line.append(kLineEnd);
  return line;
}

std::string ReleaseLine(std::string_view releaseField) {
  return ListLine("", kReleaseMark, releaseField);
}

bool IsReleaseLine(const ListEntry& entry) {
  return entry.name.empty() && entry.stamp == kReleaseMark;
}

}  // namespace listing
