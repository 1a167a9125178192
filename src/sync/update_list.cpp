/*
 * Reads update list entries byte by byte through ListReader, which refills a fixed block either
 * from an open file or from a string view of the whole list. ReadEntry splits a line at TABs into
 * name, stamp and signed field, keeps each only up to its limit and trims trailing blanks from the
 * name. HasLine tells whether another line starts before the data ends or a Ctrl-Z.
 */
#include "sync/update_list.h"

#include <algorithm>
#include <cstring>

namespace syncing {

namespace {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kEndMark = '\x1a';  // Ctrl-Z ends the list wherever it stands
constexpr char kFieldSeparator = '\t';

// A byte past kLongestName marks the name too long unless it is a blank, since blanks there may
// still turn out to be trailing ones that are trimmed away.
void KeepNameByte(ListEntry& entry, char byte) {
  if (entry.name.size() < kLongestName)
    entry.name += byte;
  else if (byte != ' ')  // trailing blanks are no part of the name
    entry.nameTooLong = true;
}

}  // namespace

bool ListReader::Peek(char& byte) {
  if (next_ == filled_) {
    filled_ = Fill();
    next_ = 0;
    if (filled_ == 0) return false;
  }
  byte = block_[next_];
  return true;
}

size_t ListReader::Fill() {
  if (file_ != platform::kNoFile) return platform::ReadFromFile(file_, block_, kListBlockSize);
  size_t count = std::min(pending_.size(), kListBlockSize);
  std::memcpy(block_, pending_.data(), count);
  pending_.remove_prefix(count);
  return count;
}

bool HasLine(ListReader& reader) {
  char byte = 0;
  return reader.Peek(byte) && byte != kEndMark;
}

ListEntry ReadEntry(ListReader& reader) {
  ListEntry entry;
  int field = 1;
  char byte = 0;
  while (reader.Peek(byte) && byte != kEndMark) {
    reader.Skip();
    if (byte == kCarriageReturn) {
      if (reader.Peek(byte) && byte == kLineFeed) reader.Skip();
      break;
    }
    if (byte == kFieldSeparator)
      ++field;
    else if (field == 1)
      KeepNameByte(entry, byte);
    else if (field == 2 && entry.stamp.size() < kLongestStamp)
      entry.stamp += byte;
    else if (field == 3 && entry.signedField.size() < kLongestSignedField)
      entry.signedField += byte;
  }
  // A name made only of blanks has no non-blank byte and so becomes empty.
  size_t kept = entry.name.find_last_not_of(' ');
  entry.name.resize(kept == std::string::npos ? 0 : kept + 1);
  return entry;
}

}  // namespace syncing
