/*
 * Peek serves bytes from the current block and fetches the next only when it is used up; ReadEntry
 * cuts them into lines with capped fields.
 */
#include "list/list_reader.h"

namespace listing {

namespace {

void KeepNameByte(ListEntry& entry, char byte) {
  if (entry.name.size() < kLongestName)
    entry.name += byte;
  else if (byte != ' ')  // trailing blanks are no part of the name
    entry.nameTooLong = true;
}

}  // namespace

bool ListReader::Peek(char& byte) {
  // An empty block from the source ends the list: the source is dropped and never asked again.
  while (block_.empty()) {
    if (source_ == nullptr) return false;
    block_ = source_->NextBlock();
    if (block_.empty()) {
      source_ = nullptr;
      return false;
    }
  }
  byte = block_.front();
  return true;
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
      // A lone LF is no line end and is kept as a field byte.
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
  // Trailing blanks are cut, so a name of blanks only ends empty.
  size_t kept = entry.name.find_last_not_of(' ');
  entry.name.resize(kept == std::string::npos ? 0 : kept + 1);
  return entry;
}

}  // namespace listing
