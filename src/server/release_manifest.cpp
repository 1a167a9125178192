/*
 * Writes and reads the signature manifest. ManifestText lays out the release line and one line per
 * signed file, with place and version words in a fourth field. ParseManifest reads that text back
 * through the list's reader and pairs each entry with a fourth field it splits out itself. Reading
 * opens the folder and the manifest in it once, in OpenManifest; ReadOpenManifest caps the size
 * and turns a lack of memory into a failed outcome; NoteSigningFolder compares the folder's
 * identity with the recorded one. ReadManifestIfChanged keeps the last result and reads again only
 * when the manifest's state differs.
 */
#include "server/release_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <new>

#include "list/list_reader.h"
#include "list/listed_name.h"
#include "platform/file_system.h"
#include "platform/file_time.h"
#include "server/file_reading.h"

namespace server {

namespace {

// The record for names signed as the folder stores them, without a code page; NamesRecord writes
// it and NamesMismatch shows it as "without --names".
constexpr char kStoredNames[] = "stored";

// The words of a manifest line's fourth field, which the list's reader passes
// over: "names=windows-1252 folder=2049:131073" on the release line,
// "version=2049:1234567:1765791000123456789" on a file's line. Words of other
// names are passed over too.
std::string_view FourthField(std::string_view line) {
  // Each pass looks for the next TAB after the one before, so after three passes tab is the third
  // TAB. A line with fewer than three TABs gives the empty view, which ForEachWord takes as no
  // words at all.
  size_t tab = 0;
  for (int field = 0; field < 3; ++field) {
    tab = line.find('\t', field == 0 ? 0 : tab + 1);
    if (tab == std::string_view::npos) return {};
  }
  return line.substr(tab + 1);
}

template <typename Number>
bool ParseNumber(std::string_view text, Number& number) {
  // Empty text and leading zeros ("007") are refused, so each number has one spelling; "0" alone
  // passes.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  // from_chars takes no plus sign, and no minus for the unsigned types; a value out of range comes
  // back as an error.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be used, so "12x" fails instead of giving 12.
  return error == std::errc() && end == text.data() + text.size();
}

// "A:B" or "A:B:C" into the numbers; false for any other spelling.
bool ParseIdentity(std::string_view text, uint64_t& device, uint64_t& inode,
                   int64_t* changedNs = nullptr) {
  size_t first = text.find(':');
  if (first == std::string_view::npos) return false;
  std::string_view rest = text.substr(first + 1);
  size_t second = rest.find(':');
  // The count of colons must fit the form asked for: a folder identity (changedNs null) takes
  // exactly one, a version exactly two, so "1:2:3" as a folder identity fails.
  if ((second == std::string_view::npos) != (changedNs == nullptr)) return false;
  if (!ParseNumber(text.substr(0, first), device)) return false;
  if (changedNs == nullptr) return ParseNumber(rest, inode);
  std::string_view changed = rest.substr(second + 1);
  // A change time before the epoch is negative: the minus is taken off, the digits parsed, and the
  // sign put back, so "2049:1234567:-5" gives changedNs -5.
  bool negative = changed.starts_with('-');
  if (negative) changed.remove_prefix(1);
  uint64_t magnitude = 0;
  if (!ParseNumber(rest.substr(0, second), inode) || !ParseNumber(changed, magnitude) ||
      magnitude > static_cast<uint64_t>(INT64_MAX))
    return false;
  *changedNs = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Calls take(key, value) for each word of the field; false when a word has no
// "=" or take refuses it.
template <typename Take>
bool ForEachWord(std::string_view field, Take take) {
  while (!field.empty()) {
    // Words are split on single blanks. A trailing blank ends the loop cleanly, but two blanks in
    // a row give an empty word, which has no "=" and refuses the field.
    size_t blank = field.find(' ');
    std::string_view word = field.substr(0, blank);
    field = blank == std::string_view::npos ? std::string_view() : field.substr(blank + 1);
    size_t equals = word.find('=');
    if (equals == std::string_view::npos) return false;
    if (!take(word.substr(0, equals), word.substr(equals + 1))) return false;
  }
  return true;
}

bool ParsePlace(std::string_view field, SigningPlace& place) {
  return ForEachWord(field, [&](std::string_view key, std::string_view value) {
    // A recorded code page must not be empty, and a folder value that does not parse refuses the
    // whole line; keys of other names pass, and a repeated key's later value wins.
    if (key == "names") {
      place.names = std::string(value);
      return !value.empty();
    }
    if (key == "folder") {
      place.folderKnown = ParseIdentity(value, place.folderDevice, place.folderInode);
      return place.folderKnown;
    }
    return true;
  });
}

bool ParseVersion(std::string_view field, SignedVersion& version) {
  return ForEachWord(field, [&](std::string_view key, std::string_view value) {
    // A file line without a version word leaves known false, and ChangedSinceSigning then compares
    // only length and last-write time for that file.
    if (key != "version") return true;
    version.known = ParseIdentity(value, version.device, version.inode, &version.changedNs);
    return version.known;
  });
}

// The manifest's lines into the release; false when they are not one release
// of --sign. May throw std::bad_alloc.
bool ParseManifest(std::string_view contents, Release& release) {
  // The lines as the list's reader splits them, for their fourth fields.
  std::vector<std::string_view> fourth;
  // Lines are split on CR LF as the reader splits them. A final CR LF leaves no empty last line,
  // and text without one ends the loop when start passes the size.
  for (size_t start = 0; start < contents.size();) {
    size_t end = contents.find("\r\n", start);
    if (end == std::string_view::npos) end = contents.size();
    fourth.push_back(FourthField(contents.substr(start, end - start)));
    start = end + 2;
  }
  listing::ListReader reader(contents);
  bool releaseSeen = false;
  size_t line = 0;
  while (listing::HasLine(reader)) {
    listing::ListEntry entry = listing::ReadEntry(reader);
    // Guards against the reader finding more lines than this split; the count check at the end
    // refuses such a manifest anyway.
    std::string_view field = line < fourth.size() ? fourth[line] : std::string_view();
    ++line;
    // The release line is the one entry with an empty name; a second one, or one that does not
    // parse, refuses the manifest.
    if (entry.name.empty()) {
      if (releaseSeen || !listing::IsReleaseLine(entry) ||
          !signature::ParseReleaseField(entry.signedField, release.facts) ||
          !ParsePlace(field, release.place))
        return false;
      releaseSeen = true;
      // The release line is rebuilt from the parsed facts rather than copied, so the list carries
      // the form ReleaseField gives.
      release.line = listing::ReleaseLine(signature::ReleaseField(release.facts));
      continue;
    }
    SignedEntry file{entry.name, {}, entry.signedField, {}};
    // A file line must have no stamp, as ManifestText writes an empty field 2, and its name must
    // not be too long.
    if (entry.nameTooLong || !entry.stamp.empty() ||
        !signature::ParseFileField(file.field, file.facts) || !ParseVersion(field, file.version))
      return false;
    release.files.push_back(std::move(file));
  }
  // Exactly one release line is needed, and the reader's lines must match the split ones one to
  // one.
  return releaseSeen && line == fourth.size();
}

std::string IdentityText(uint64_t device, uint64_t inode) {
  return std::to_string(device) + ":" + std::to_string(inode);
}

}  // namespace

bool IsManifestName(const std::string& topLevelName) {
  // The draft name is the file the manifest is written into before it takes its place.
  return topLevelName == kManifestName ||
         topLevelName == std::string(kManifestName) + listing::kDraftSuffix;
}

std::string NamesRecord(const CodePage* names) {
  return names != nullptr ? names->name : kStoredNames;
}

std::string ManifestText(const signature::ReleaseFacts& facts,
                         const std::vector<SignedEntry>& files, const SigningPlace& place) {
  std::string text = listing::ReleaseLine(signature::ReleaseField(facts));
  std::string words;
  if (!place.names.empty()) words += "names=" + place.names;
  if (place.folderKnown)
    words += (words.empty() ? "" : " ") + std::string("folder=") +
             IdentityText(place.folderDevice, place.folderInode);
  // The words go in before the release line's last two characters, its CR LF, as a fourth field
  // after a TAB.
  if (!words.empty()) text.insert(text.size() - 2, "\t" + words);
  for (const SignedEntry& file : files) {
    text += file.name + "\t\t" + file.field;
    if (file.version.known)
      text += "\tversion=" + IdentityText(file.version.device, file.version.inode) + ":" +
              std::to_string(file.version.changedNs);
    text += "\r\n";
  }
  return text;
}

std::string NamesMismatch(const Release& release, const CodePage* names) {
  const std::string& signedIn = release.place.names;
  std::string listedIn = NamesRecord(names);
  // Nothing recorded, or the same record as the list's, cannot clash.
  if (signedIn.empty() || signedIn == listedIn) return "";
  // Names of ASCII bytes only are spelled alike in every code page, so a differing record does no
  // harm then.
  bool ascii = std::none_of(release.files.begin(), release.files.end(),
                            [](const SignedEntry& file) { return HasNonAscii(file.name); });
  if (ascii) return "";
  auto shown = [](const std::string& record) {
    return record == kStoredNames ? std::string("as stored (without --names)")
                                  : "in " + record + " (--names " + record + ")";
  };
  return std::string("the release in ") + kManifestName + " signed its names " + shown(signedIn) +
         ", but this list gives them " + shown(listedIn) +
         ", so its files would not be found: use the --names it was signed with, or sign again "
         "with this one";
}

bool ChangedSinceSigning(const Release& release, const SignedEntry& entry, const FileState& state) {
  // Length and last-write instant are compared wherever the manifest lies. The identity and change
  // time only count in the signed folder and with a known version, since a copy has other values
  // for every file. In the signed folder, a file rewritten and given its old times back still has
  // a new changedNs and counts as changed.
  if (platform::InstantOfFileTime(LastWriteFileTime(state)) != entry.facts.instant ||
      state.length != static_cast<int64_t>(entry.facts.length))
    return true;
  const SignedVersion& version = entry.version;
  return release.inSignedFolder && version.known &&
         (state.device != version.device || state.inode != version.inode ||
          state.changedNs != version.changedNs);
}

namespace {

// The open manifest's release; outOfMemory tells a failure for want of memory.
Outcome ReadOpenManifest(int fd, int64_t length, Release& release, bool& outOfMemory) {
  // Cleared first, so every failure below leaves an empty release.
  release = {};
  outOfMemory = false;
  std::string problem;
  // The cap is checked before any memory is taken for the contents; kLargestManifest >> 20 shows
  // it in MiB, 384.
  if (length > kLargestManifest) {
    problem = std::string("the signature manifest ") + kManifestName + " holds " +
              std::to_string(length) + " bytes, more than the " +
              std::to_string(kLargestManifest >> 20) + " MiB a manifest may hold";
    return Outcome::Failed(problem);
  }
  // Memory for the manifest and its entries may still be short: the list then
  // goes out without a release rather than the server ending.
  try {
    // A negative length gives an empty buffer rather than a huge one.
    std::string contents(static_cast<size_t>(std::max<int64_t>(length, 0)), '\0');
    size_t taken = 0;
    bool read = true;
    while (read && taken < contents.size()) {
      size_t got = 0;
      read = platform::ReadFromFile(fd, contents.data() + taken, contents.size() - taken, got);
      // A read that yields nothing ends the loop, and the resize keeps only what was read. A file
      // shorter than its recorded length is then parsed as cut short, which usually fails.
      if (got == 0) break;
      taken += got;
    }
    contents.resize(taken);
    if (!read)
      problem = std::string("the signature manifest ") + kManifestName +
                " cannot be read: " + std::strerror(errno);
    else if (!ParseManifest(contents, release))
      problem = std::string("the signature manifest ") + kManifestName +
                " is not a release that farnolix-server --sign wrote";
  } catch (const std::bad_alloc&) {
    problem = std::string("not enough memory for the signature manifest ") + kManifestName;
    // Lets ReadManifestIfChanged leave known false, so the next call tries again even if the
    // manifest did not change.
    outOfMemory = true;
  }
  if (problem.empty()) return Outcome::Done();
  release = {};
  return Outcome::Failed(problem);
}

}  // namespace

namespace {

// Opens the folder's manifest, with its state and the identity of the folder
// it was opened in (one opening of the folder, so both belong together).
platform::Descriptor OpenManifest(const std::string& folder, FileState& state,
                                  FileState& folderState) {
  state = {};
  folderState = {};
  // The manifest is opened relative to this one descriptor, so the folder's identity and the
  // manifest come from the same folder even if the path is switched in between.
  platform::Descriptor opened(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened || !StateOfOpenFile(opened.Get(), folderState)) return {};
  platform::Descriptor file(openat(opened.Get(), kManifestName,
                                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat info {};
  // Any failure gives an empty descriptor with both states cleared, which callers take as no
  // manifest.
  if (!file || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  state = StateOf(info);
  return file;
}

void NoteSigningFolder(Release& release, const FileState& folderState) {
  // A copy of the folder elsewhere has another device or inode, so its files' identities are not
  // compared.
  release.inSignedFolder = release.place.folderKnown &&
                           release.place.folderDevice == folderState.device &&
                           release.place.folderInode == folderState.inode;
}

Outcome ReadManifestChecked(const std::string& folder, const CodePage* const* names,
                            Release& release) {
  release = {};
  FileState state, folderState;
  platform::Descriptor file = OpenManifest(folder, state, folderState);
  // A folder without a manifest is not a failure: done, with an empty release.
  if (!file) return Outcome::Done();
  bool outOfMemory = false;
  Outcome read = ReadOpenManifest(file.Get(), state.length, release, outOfMemory);
  // A failed read is passed on as it is, without the names check.
  if (!read.Succeeded()) return read;
  NoteSigningFolder(release, folderState);
  std::string mismatch = names != nullptr ? NamesMismatch(release, *names) : "";
  if (mismatch.empty()) return read;
  release = {};
  return Outcome::Failed(mismatch);
}

}  // namespace

Outcome ReadManifest(const std::string& folder, Release& release) {
  return ReadManifestChecked(folder, nullptr, release);
}

Outcome ReadManifestListedIn(const std::string& folder, const CodePage* names, Release& release) {
  return ReadManifestChecked(folder, &names, release);
}

bool ReadManifestIfChanged(const std::string& folder, KeptRelease& kept, const CodePage* names) {
  FileState state, folderState;
  platform::Descriptor file = OpenManifest(folder, state, folderState);
  bool present = static_cast<bool>(file);
  // Nothing is read when the last result is known and the manifest's presence, and when present
  // its state, are unchanged.
  if (kept.known && present == kept.present && (!present || state == kept.state)) return false;
  kept.present = present;
  kept.state = present ? state : FileState{};
  bool outOfMemory = false;
  if (present) {
    kept.outcome = ReadOpenManifest(file.Get(), state.length, kept.release, outOfMemory);
    // On a failed read the release is empty, so folderKnown is false and inSignedFolder stays
    // false.
    NoteSigningFolder(kept.release, folderState);
    std::string mismatch =
        kept.outcome.Succeeded() ? NamesMismatch(kept.release, names) : std::string();
    if (!mismatch.empty()) {
      kept.release = {};
      kept.outcome = Outcome::Failed(mismatch);
    }
  } else {
    kept.release = {};
    kept.outcome = Outcome::Done();
  }
  // After a lack of memory the kept release is not trusted as current, yet the call still returns
  // true because the kept outcome changed.
  kept.known = !outOfMemory;
  return true;
}

}  // namespace server
