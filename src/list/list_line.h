// One line of an update list: a file's name, its stamp and, in a signed
// release, a third field, separated by TABs and ended by CR LF. The program
// reads such lines from the list it fetched; the server writes them into the
// lists it serves and into the signature manifest it keeps.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/file_system.h"

namespace listing {

constexpr char kCarriageReturn = '\r';
constexpr char kLineFeed = '\n';
constexpr char kFieldSeparator = '\t';
// Ctrl-Z ends the list wherever it stands.
constexpr char kEndMark = '\x1a';
constexpr std::string_view kLineEnd = "\r\n";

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
  std::string name;  // without its trailing blanks
  std::string stamp;
  std::string signedField;  // the third field, looked at only by a build with a key
  bool nameTooLong = false;
};

// The line as the list carries it: the name, TAB, the stamp, and TAB and the
// third field where there is one, then CR LF.
std::string ListLine(std::string_view name, std::string_view stamp, std::string_view field);

// Field 2 of the release line, whose name (field 1) is empty. Every program
// passes over a line without a name, so the release line can stand in the
// list of any program. A list holds one release line, wherever it stands; the
// server writes it first, before the file lines it covers, in the lists it
// serves and in its manifest.
constexpr std::string_view kReleaseMark = "farnolix-release-v1";

// The release line with the release's field (its version, expiry and signature).
std::string ReleaseLine(std::string_view releaseField);

// Whether a line read is a release line: no name, and the mark in field 2.
bool IsReleaseLine(const ListEntry& entry);

}  // namespace listing
