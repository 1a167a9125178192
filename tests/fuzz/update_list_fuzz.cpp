// The update list as any server may send it, and the names that are handed on
// to be fetched and written into the destination folder.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "list/list_reader.h"
#include "list/listed_name.h"

namespace {

struct Line {
  std::string_view name;   // the first field, trailing blanks removed
  std::string_view stamp;  // the second field
  std::string_view third;  // the third field, where a signature stands
};

// The lines of a list read as a whole: cut at the end mark, split at CR (with
// an LF right after it), fields split at TAB.
std::vector<Line> WholeListLines(std::string_view list) {
  list = list.substr(0, list.find('\x1a'));
  std::vector<Line> lines;
  while (!list.empty()) {
    size_t end = list.find('\r');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    if (list.starts_with('\n')) list.remove_prefix(1);
    size_t tab = line.find('\t');
    std::string_view name = line.substr(0, tab);
    std::string_view stamp, third;
    if (tab != std::string_view::npos) {
      stamp = line.substr(tab + 1);
      size_t second = stamp.find('\t');
      if (second != std::string_view::npos) {
        third = stamp.substr(second + 1);
        third = third.substr(0, third.find('\t'));
      }
      stamp = stamp.substr(0, second);
    }
    size_t kept = name.find_last_not_of(' ');
    lines.push_back({name.substr(0, kept == std::string_view::npos ? 0 : kept + 1), stamp, third});
  }
  return lines;
}

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

// A name that is fetched must name a file inside the destination folder and
// must not be able to break the request line it is sent in.
void CheckHandedOn(const std::string& name) {
  FUZZ_REQUIRE(!name.empty());
  FUZZ_REQUIRE(!IsSeparator(name[0]));                // not absolute
  FUZZ_REQUIRE(name.find(':') == std::string::npos);  // no drive, no stream
  FUZZ_REQUIRE(name.back() != ' ');
  for (char c : name) FUZZ_REQUIRE(static_cast<unsigned char>(c) >= 32);
  size_t start = 0;
  for (;;) {
    size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    FUZZ_REQUIRE(name.compare(start, end - start, "..") != 0);
    if (end == name.size()) break;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view list = InputText(data, size);
  std::vector<Line> expected = WholeListLines(list);

  // Read as the list processing reads it: one line at a time.
  listing::ListReader reader(list);
  size_t count = 0;
  while (listing::HasLine(reader)) {
    FUZZ_REQUIRE(count < expected.size());  // every line read takes at least one byte
    listing::ListEntry entry = listing::ReadEntry(reader);
    const Line& line = expected[count++];

    // Only a bounded piece of a line is kept, and what is kept is unchanged.
    FUZZ_REQUIRE(entry.name.size() <= listing::kLongestName &&
                 entry.stamp.size() <= listing::kLongestStamp);
    FUZZ_REQUIRE(line.stamp.substr(0, listing::kLongestStamp) == entry.stamp);
    FUZZ_REQUIRE(line.third.substr(0, listing::kLongestSignedField) == entry.signedField);
    if (line.name.size() <= listing::kLongestName)
      FUZZ_REQUIRE(!entry.nameTooLong && entry.name == line.name);
    else
      FUZZ_REQUIRE(entry.nameTooLong);

    // The same test that decides whether the list processing fetches it.
    if (!entry.nameTooLong && listing::IsSafeListedName(entry.name)) CheckHandedOn(entry.name);
  }
  FUZZ_REQUIRE(count == expected.size());
  return 0;
}
