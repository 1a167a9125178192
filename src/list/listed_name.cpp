#include "list/listed_name.h"

#include <cctype>
#include <string_view>

#include "platform/file_names.h"

namespace listing {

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

// A file of the program's own (its name, or a draft's that begins with it)
// at the top of the destination, also behind "." components and in any letter
// case, as Windows finds them.
bool NamesOwnFile(std::string_view name, std::string_view reserved) {
  while (name.size() >= 2 && name[0] == '.' && IsSeparator(name[1])) name.remove_prefix(2);
  if (name.size() < reserved.size()) return false;
  for (size_t i = 0; i < reserved.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != reserved[i]) return false;
  return name.find_first_of("\\/") == std::string_view::npos;
}

}  // namespace

bool IsSafeListedName(const std::string& name) {
  if (name.empty() || IsSeparator(name[0]) || name.find(':') != std::string::npos) return false;
  if (HasControlByte(name) || HasParentComponent(name) || NamesOwnFile(name, kReleaseStateName) ||
      NamesOwnFile(name, kCommandMarkName))
    return false;
  return platform::CanBePlainFile(name);
}

std::string NameBelow(std::string_view folder, std::string_view name, char separator) {
  std::string joined;
  joined.reserve(folder.size() + 1 + name.size());
  joined.append(folder);
  if (!joined.empty()) joined += separator;
  joined.append(name);
  return joined;
}

std::string JoinedName(const std::vector<std::string>& components, char separator) {
  std::string joined;
  for (const std::string& component : components) {
    if (!joined.empty()) joined += separator;
    joined += component;
  }
  return joined;
}

}  // namespace listing
