#include "sync/listed_name.h"

#include <string_view>

#include "platform/file_names.h"

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// A control byte would break the request line that carries the name.
bool HasControlByte(const std::string& name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) < 32) return true;
  return false;
}

// "..", and every other component of dots and blanks but ".": Windows drops
// the dots and blanks at the end of a component, so ".. " or "..." can lead to
// the parent folder too, and no such name can be stored as it is written.
bool IsParentSpelling(std::string_view component) {
  if (component.empty() || component == ".") return false;
  return component.find_first_not_of(". ") == std::string_view::npos;
}

bool HasParentComponent(const std::string& name) {
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (IsParentSpelling(std::string_view(name).substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

bool IsSafeListedName(const std::string& name) {
  if (name.empty() || IsSeparator(name[0]) || name.find(':') != std::string::npos) return false;
  if (HasControlByte(name) || HasParentComponent(name)) return false;
  return platform::CanBePlainFile(name);
}
