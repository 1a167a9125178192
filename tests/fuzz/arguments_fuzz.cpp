// The argument text cut from a raw command line, and its split into the
// argument table.
#include <array>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "main/arguments.h"

namespace {

bool IsSeparator(char c) {
  return c == ' ' || c == ',' || c == ';' || c == '\t';
}

// The words of the text: the runs of bytes that are not separators, in order.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < text.size()) {
    if (IsSeparator(text[pos])) {
      ++pos;
      continue;
    }
    size_t start = pos;
    while (pos < text.size() && !IsSeparator(text[pos])) ++pos;
    words.push_back(text.substr(start, pos - start));
  }
  return words;
}

void CheckCut(std::string_view raw, std::string_view text) {
  // The argument text is what follows the program name and its blanks, unchanged.
  FUZZ_REQUIRE(raw.ends_with(text));
  FUZZ_REQUIRE(text.empty() || text[0] != ' ');
  std::string_view name = raw.substr(0, raw.size() - text.size());
  if (raw.empty()) return;
  if (raw[0] == '"') {
    // A quoted name runs to the next quote; without one nothing is an argument.
    size_t closing = raw.find('"', 1);
    if (closing == std::string_view::npos) {
      FUZZ_REQUIRE(text.empty());
      return;
    }
    FUZZ_REQUIRE(name.size() > closing);
    FUZZ_REQUIRE(name.find_first_not_of(' ', closing + 1) == std::string_view::npos);
  } else if (raw[0] == ' ') {
    // A leading blank gives an empty name: only blanks are cut.
    FUZZ_REQUIRE(name.find_first_not_of(' ') == std::string_view::npos);
  } else {
    // The name is its first byte and the bytes above 32 after it; only blanks
    // after it are cut, so a TAB after the name starts the argument text.
    size_t end = 1;
    while (end < name.size() && static_cast<unsigned char>(name[end]) > 32) ++end;
    FUZZ_REQUIRE(name.find_first_not_of(' ', end) == std::string_view::npos);
    if (end == name.size() && !text.empty()) FUZZ_REQUIRE(static_cast<unsigned char>(text[0]) < 32);
  }
}

void CheckSplit(std::string_view text) {
  std::array<std::string, updater::kArgumentSlots + 1> table;
  table.fill("left over from before");
  int16_t count = updater::SplitArgumentText(text, table);

  // Every argument is one word of the text, in order and unchanged; at most
  // nine are kept, and every entry past the count is empty.
  std::vector<std::string_view> words = Words(text);
  size_t expected = words.size() < updater::kArgumentSlots ? words.size() : updater::kArgumentSlots;
  FUZZ_REQUIRE(count >= 0 && static_cast<size_t>(count) == expected);
  FUZZ_REQUIRE(table[0].empty());
  for (size_t i = 1; i <= updater::kArgumentSlots; ++i) {
    if (i <= expected)
      FUZZ_REQUIRE(!table[i].empty() && table[i] == words[i - 1]);
    else
      FUZZ_REQUIRE(table[i].empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw = InputText(data, size);
  std::string text = updater::CutArgumentText(raw);
  CheckCut(raw, text);
  CheckSplit(text);
  CheckSplit(raw);
  return 0;
}
