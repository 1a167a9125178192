// Cutting an update list into its lines. The list's bytes come from a
// source, one block after another (list_file.h reads them from a file), or
// are all at hand already; either way only the fields of one line are held.
#pragma once

#include <string_view>

#include "list/list_line.h"

namespace listing {

// Where a reader takes the list's bytes from.
class ListSource {
 public:
  virtual ~ListSource() = default;
  // The next bytes of the list; empty at its end (a failed read ends it too:
  // nothing is fetched from a list that cannot be read).
  virtual std::string_view NextBlock() = 0;
};

class ListReader {
 public:
  // The whole list at hand, read where it lies.
  explicit ListReader(std::string_view list) : block_(list) {}
  explicit ListReader(ListSource& source) : source_(&source) {}

  // The next byte without taking it; false at the end of the data.
  bool Peek(char& byte);
  void Skip() { block_.remove_prefix(1); }

 private:
  ListSource* source_ = nullptr;
  std::string_view block_;  // what is still to be taken of the current block
};

// Whether the list has a line left: at least one byte, and it is not the end mark.
bool HasLine(ListReader& reader);

// Reads one line up to its CR (with an LF right after it), the end mark (left in
// place) or the end of the data. Only the first three fields are kept; the rest
// of the line is passed over without being held.
ListEntry ReadEntry(ListReader& reader);

}  // namespace listing
