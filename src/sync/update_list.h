// Reading the update list: one entry per line, the name and the listed stamp
// of one file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace syncing {

// A list of a few thousand entries is read in one or two calls.
constexpr size_t kListBlockSize = 64 * 1024;

// Reads the list file in blocks, one byte at a time for the caller.
class ListReader {
 public:
  explicit ListReader(platform::FileHandle file) : file_(file) {}
  // A list already at hand, read in the same blocks as a file.
  explicit ListReader(std::string_view list) : file_(platform::kNoFile), pending_(list) {}

  // The next byte without taking it; false at the end of the data (a failed
  // read ends the data too: nothing is fetched from a list that cannot be read).
  bool Peek(char& byte);

  void Skip() { ++next_; }

 private:
  size_t Fill();

  platform::FileHandle file_;
  std::string_view pending_;  // without a file: what is still to be read
  char block_[kListBlockSize];
  size_t next_ = 0;
  size_t filled_ = 0;
};

// What a line holds is kept only as far as it can matter, so that a line of any
// length needs little memory: a name longer than the longest path names no
// file, and a listed stamp is compared with local stamps of at most 15 bytes,
// so its bytes past the 32nd never change the outcome (and only its first 14
// are set).
constexpr size_t kLongestName = platform::kLongestPath;
constexpr size_t kLongestStamp = 32;
// The longest signed field is a release line's (a version of 20 digits, the
// expiry, the signature and two blanks); one byte more is kept so that a
// longer field never passes for one.
constexpr size_t kLongestSignedField = 134;

struct ListEntry {
  std::string name;
  std::string stamp;
  std::string signedField;  // the third field, looked at only by a build with a key
  bool nameTooLong = false;
};

// Whether the list has a line left: at least one byte, and it is not the end mark.
bool HasLine(ListReader& reader);

// Reads one line up to its CR (with an LF right after it), the end mark (left in
// place) or the end of the data. Only the first three fields are kept; the rest
// of the line is passed over without being held.
ListEntry ReadEntry(ListReader& reader);

}  // namespace syncing
