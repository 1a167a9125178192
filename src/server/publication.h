// The publication of a folder: which of its files the update list names, under
// which names, and the list itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/code_page.h"
#include "server/folder_walk.h"

namespace server {

struct PublishedFile {
  std::string name;                     // below the folder, components joined by backslashes
  std::vector<std::string> components;  // empty for a signed file that is gone
  std::string stamp;                    // last-write time as a file stamp in local time
  std::string signedField;  // the third field of its line in the folder's release, or empty
  // False for a file of the release that changed since signing or is gone: it
  // is listed as signed, so that the release still verifies, but never
  // served, so that no program fetches a body it would refuse.
  bool servable = true;
  uint64_t lastWriteTime = 0;  // UTC file time
  int64_t length = 0;
  FileState state;  // the version listed: only that version is served
};

// The folder's release as the reading found it: which files need signing
// again before programs built with the publisher's key take them.
struct ReleaseState {
  bool present = false;
  uint64_t version = 0;
  int64_t expiry = 0;                      // UTC instant
  std::vector<std::string> unsignedFiles;  // published, but no part of the release
  std::vector<std::string> changedFiles;   // changed since signing: not served
  std::vector<std::string> missingFiles;   // signed, but gone from the folder
};

struct LeftOutFile {
  std::string name;    // as found, components joined by backslashes
  std::string reason;  // why it is not published
};

struct Publication {
  std::vector<PublishedFile> files;  // sorted by name, byte by byte
  std::vector<LeftOutFile> leftOut;
  // False when the reading was cut off part way: the publication is not the
  // folder's, and is to be read again.
  bool complete = true;
  std::vector<std::vector<std::string>> folders;  // the subfolders read, as components
  // Files changed too recently to be listed (a copy may be in progress), and
  // the moment (nanoseconds since 1970) when the first of them will have been
  // quiet long enough; 0 when there is none.
  size_t unsettled = 0;
  int64_t settlesAtNs = 0;
  std::vector<std::string> unsettledNames;
  // Why the signature manifest could not be taken (the files then go out
  // without signatures); empty when it was read or there is none.
  std::string manifestProblem;
  // Why the stamps listed could not be kept in the state folder; empty when
  // they were.
  std::string stateProblem;
  ReleaseState release;
  std::string releaseLine;  // the list's release line; empty without a release
};

// The longest name published: with a destination folder of up to 58
// characters the client's path still fits the 259 characters of a Windows path.
constexpr size_t kLongestPublishedName = 200;

// Why a listed name cannot be published (the program would skip it, or a
// Windows client could not store it); the empty text when it can.
std::string UnpublishableReason(const std::string& name);

// The name's components, split at backslashes.
std::vector<std::string> NameComponents(const std::string& name);

// What becomes of one file found in the folder.
struct FileLook {
  enum class Fate { Listed, LeftOut, Unsettled, Manifest };
  Fate fate = Fate::Listed;
  std::string listed;  // Listed: the name the list gives it
  std::string stamp;   // Listed: its last-write time as a file stamp
  std::string reason;  // LeftOut: why it is not published
};

class PublicationState;

// The file's fate in the publication at the moment now (nanoseconds since
// 1970), as ReadPublication decides it; names and quietNs as there. With the
// publication's state a listed file's stamp is the time its version is
// listed under (never earlier than an earlier version of the name), else
// its last-write time.
FileLook LookAtFile(const std::string& folder, const FolderFile& file, const CodePage* names,
                    int64_t now, int64_t quietNs, PublicationState* stamps = nullptr);

// Nanoseconds since 1970 by the system's clock.
int64_t RealTimeNs();

// Names met in the list's order, each kept unless another kept before it
// differs from it only in letter case (as Windows folds letters in the code
// page), or a kept file's name is a folder of it, or it names a folder of a
// kept file. The texts viewed must outlive the finder.
class CaseClashes {
 public:
  explicit CaseClashes(const CodePage& names);
  // Whether the name clashes with one kept before; kept when it does not.
  bool Clashes(std::string_view name);

 private:
  bool Holds(const std::unordered_multimap<uint64_t, std::string_view>& kept, uint64_t hash,
             std::string_view name) const;

  CaseFold fold_;
  std::unordered_multimap<uint64_t, std::string_view> files_;
  std::unordered_multimap<uint64_t, std::string_view> folders_;
};

constexpr char kCaseClashReason[] =
    "another name differs from it only in letter case, which Windows does not tell apart";

// Reads the folder as it stands now, with the folder's release from its
// signature manifest (which is no file of the publication). False
// when the folder cannot be read. Folders deeper than any publishable name are
// not walked. Each folder read is shown to visit as it is opened. With a code
// page the folder's UTF-8 names are listed in it (a name it cannot hold is
// left out); without one they are listed as stored. Names that differ only in
// the letter case of that code page (Windows-1252 without one) clash. A file
// changed less than quietNs nanoseconds ago is left out as unsettled.
bool ReadPublication(const std::string& folder, Publication& publication,
                     const FolderVisitor& visit = {}, const CodePage* names = nullptr,
                     int64_t quietNs = 0);

// One line of the update list: the name, a TAB, the stamp, then a TAB and the
// signed field when the file is part of the release, CR LF.
std::string ListLine(const PublishedFile& file);
// The release line (when there is a release), then a line per file.
std::string UpdateList(const std::string& releaseLine, const std::vector<PublishedFile>& files);

// Whether the file is to be served: in the list, and as it was signed when it
// is part of the release.
inline bool IsServable(const PublishedFile& file) {
  return file.servable && !file.components.empty();
}

}  // namespace server
