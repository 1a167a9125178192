#include "main/arguments.h"

#include "platform/command_line.h"

namespace updater {

std::array<std::string, kArgumentSlots + 1> Arguments;
int16_t ArgumentCount = 0;

std::string CutArgumentText(std::string_view raw) {
  size_t pos = 0;
  if (raw.empty()) return "";
  if (raw[0] == '"') {
    size_t closing = raw.find('"', 1);
    if (closing == std::string_view::npos) return "";
    pos = closing + 1;
    while (pos < raw.size() && raw[pos] == ' ') ++pos;
  } else if (raw[0] == ' ') {
    while (pos < raw.size() && raw[pos] == ' ') ++pos;
  } else {
    pos = 1;
    while (pos < raw.size() && static_cast<unsigned char>(raw[pos]) > 32) ++pos;
    // Only a blank ends the name with blanks skipped; a TAB stays in front.
    while (pos < raw.size() && raw[pos] == ' ') ++pos;
  }
  return std::string(raw.substr(pos));
}

const std::string& ArgumentText() {
  static const std::string text = CutArgumentText(platform::RawCommandLine());
  return text;
}

namespace {
bool IsSeparator(char c) {
  return c == ' ' || c == ',' || c == ';' || c == '\t';
}
}  // namespace

// Runs of separators count as one, and separators at the start are skipped:
// no empty argument is ever made.
int16_t SplitArgumentText(std::string_view text,
                          std::array<std::string, kArgumentSlots + 1>& table) {
  table.fill("");
  int16_t count = 0;
  size_t pos = 0;
  while (pos < text.size() && count < kArgumentSlots) {
    while (pos < text.size() && IsSeparator(text[pos])) ++pos;
    size_t start = pos;
    while (pos < text.size() && !IsSeparator(text[pos])) ++pos;
    if (pos > start)
      table[static_cast<size_t>(++count)] = std::string(text.substr(start, pos - start));
  }
  return count;
}

void SplitArguments() {
  ArgumentCount = SplitArgumentText(ArgumentText(), Arguments);
}

}  // namespace updater
