#include "server/publication.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "list/list_line.h"
#include "list/listed_name.h"
#include "platform/file_time.h"
#include "server/folder_walk.h"
#include "server/publication_state.h"
#include "server/release_manifest.h"
#include "signature/signature.h"
#include "stamp/stamp_text.h"

namespace server {

namespace {

// What Windows cannot store although the program would fetch it.
std::string ComponentProblem(const std::string& component) {
  if (component.empty()) return "an empty part";
  // Windows drops a trailing blank or dot when it creates a file, so the
  // client would write and stamp a file of another name.
  if (component.back() == ' ' || component.back() == '.')
    return "a part that ends in a blank or a dot";
  if (component.find('/') != std::string::npos) return "a slash";
  return "";
}

// Windows tells no letter case apart: of names that differ only in case, and
// of a file and a folder whose names do, a client can store only one. The
// first in the list's order stays.
void LeaveOutCaseClashes(Publication& publication, const CodePage& names) {
  std::vector<bool> clashes(publication.files.size());
  {
    CaseClashes finder(names);
    for (size_t i = 0; i < publication.files.size(); ++i)
      clashes[i] = finder.Clashes(publication.files[i].name);
  }
  std::vector<PublishedFile> kept;
  for (size_t i = 0; i < publication.files.size(); ++i) {
    PublishedFile& file = publication.files[i];
    if (clashes[i])
      publication.leftOut.push_back(
          {listing::JoinedName(file.components, listing::kNameSeparator), kCaseClashReason});
    else
      kept.push_back(std::move(file));
  }
  publication.files = std::move(kept);
}

// Changed within the quiet time: a copy may still be under way, or its time
// may still be set. A change time ahead of the clock by more than that (the
// clock was set back) does not hold the file back for ever.
bool IsUnsettled(const FileState& state, int64_t now, int64_t quietNs) {
  return quietNs > 0 && state.changedNs > now - quietNs && state.changedNs < now + quietNs;
}

// A small file is looked into: a private key must never be published, even
// when someone put it into the folder by mistake.
bool HoldsPrivateKey(const std::string& folder, const FolderFile& file) {
  if (file.state.length < signature::kShortestPrivateKeyFile ||
      file.state.length > signature::kLongestPrivateKeyFile)
    return false;
  int64_t length = 0;
  uint64_t lastWriteTime = 0;
  platform::Descriptor opened = OpenFileInFolder(folder, file.components, length, lastWriteTime);
  if (!opened) return false;
  char start[signature::kLongestPrivateKeyFile];
  size_t got = ReadFromOpenFile(opened.Get(), start, sizeof start);
  return signature::LooksLikePrivateKey(std::string_view(start, got));
}

// Puts the release's lines into the publication: every signed file is listed
// as signed, whatever became of it, so that the release verifies over the
// list; one that changed or is gone is not served, and its line shows the
// signed time. Files that the release does not hold go out without a field 3.
void ApplyRelease(Publication& publication, const Release& release) {
  // A signed file that is changing now is not served until it has settled.
  std::set<std::string> unsettled(publication.unsettledNames.begin(),
                                  publication.unsettledNames.end());
  ReleaseState& state = publication.release;
  state.present = true;
  state.version = release.facts.version;
  state.expiry = release.facts.expiry;
  publication.releaseLine = release.line;
  std::map<std::string, size_t> byName;
  for (size_t i = 0; i < publication.files.size(); ++i) byName[publication.files[i].name] = i;
  std::set<std::string> signedNames;
  for (const SignedEntry& entry : release.files) {
    signedNames.insert(entry.name);
    uint64_t signedTime = 0;
    stamp::InstantToFileTime(entry.facts.instant, signedTime);
    auto found = byName.find(entry.name);
    if (found == byName.end()) {
      PublishedFile gone{entry.name, {}, stamp::FileTimeToStamp(signedTime), entry.field, false, 0,
                         0,          {}};
      publication.files.push_back(std::move(gone));
      (unsettled.count(entry.name) > 0 ? state.changedFiles : state.missingFiles)
          .push_back(entry.name);
      continue;
    }
    PublishedFile& file = publication.files[found->second];
    file.signedField = entry.field;
    if (ChangedSinceSigning(release, entry, file.state)) {
      file.servable = false;
      file.stamp = stamp::FileTimeToStamp(signedTime);
      state.changedFiles.push_back(entry.name);
    }
  }
  for (const PublishedFile& file : publication.files)
    if (signedNames.count(file.name) == 0) state.unsignedFiles.push_back(file.name);
  // In the order of the names, as the release was signed and as programs read it.
  std::stable_sort(publication.files.begin(), publication.files.end(),
                   [](const PublishedFile& a, const PublishedFile& b) { return a.name < b.name; });
}

}  // namespace

int64_t RealTimeNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000ll + now.tv_nsec;
}

CaseClashes::CaseClashes(const CodePage& names) : fold_(CaseFoldOf(names)) {}

bool CaseClashes::Holds(const std::unordered_multimap<uint64_t, std::string_view>& kept,
                        uint64_t hash, std::string_view name) const {
  auto [begin, end] = kept.equal_range(hash);
  for (auto it = begin; it != end; ++it) {
    std::string_view other = it->second;
    if (other.size() != name.size()) continue;
    size_t i = 0;
    while (i < name.size() && fold_.of[static_cast<unsigned char>(name[i])] ==
                                  fold_.of[static_cast<unsigned char>(other[i])])
      ++i;
    if (i == name.size()) return true;
  }
  return false;
}

bool CaseClashes::Clashes(std::string_view name) {
  // The folded name's hash, taken byte by byte: at each backslash it is the
  // hash of the folder's folded name.
  constexpr uint64_t kPrime = 1099511628211ull;
  uint64_t hash = 14695981039346656037ull;
  std::vector<std::pair<uint64_t, size_t>> prefixes;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\') {
      if (Holds(files_, hash, name.substr(0, i))) return true;
      prefixes.emplace_back(hash, i);
    }
    hash = (hash ^ fold_.of[static_cast<unsigned char>(name[i])]) * kPrime;
  }
  if (Holds(files_, hash, name) || Holds(folders_, hash, name)) return true;
  files_.emplace(hash, name);
  for (const auto& [prefixHash, length] : prefixes)
    if (!Holds(folders_, prefixHash, name.substr(0, length)))
      folders_.emplace(prefixHash, name.substr(0, length));
  return false;
}

FileLook LookAtFile(const std::string& folder, const FolderFile& file, const CodePage* names,
                    int64_t now, int64_t quietNs, PublicationState* stamps) {
  FileLook look;
  std::string name = listing::JoinedName(file.components, listing::kNameSeparator);
  if (IsManifestName(name)) {
    look.fate = FileLook::Fate::Manifest;  // read on its own, never published
    return look;
  }
  if (IsUnsettled(file.state, now, quietNs)) {
    look.fate = FileLook::Fate::Unsettled;
    return look;
  }
  bool backslash = std::any_of(file.components.begin(), file.components.end(),
                               [](const std::string& c) { return c.find('\\') != c.npos; });
  // The name the list gives, which requests then use: the stored name, or
  // the same characters in the clients' code page.
  std::string listed = name;
  std::string reason = backslash ? "a backslash inside a file or folder name" : "";
  if (reason.empty() && names != nullptr) reason = FromUtf8(*names, name, listed);
  if (reason.empty()) reason = UnpublishableReason(listed);
  std::string stamp = reason.empty() ? stamp::FileTimeToStamp(file.lastWriteTime) : "";
  if (reason.empty() && stamp.empty()) reason = "a time that no stamp can show";
  if (reason.empty() && HoldsPrivateKey(folder, file))
    reason = "a private key, which is never published";
  if (!reason.empty()) {
    look.fate = FileLook::Fate::LeftOut;
    look.reason = std::move(reason);
    return look;
  }
  if (stamps != nullptr) stamp = stamp::FileTimeToStamp(stamps->ListedTime(listed, file.state));
  look.listed = std::move(listed);
  look.stamp = std::move(stamp);
  return look;
}

std::vector<std::string> NameComponents(const std::string& name) {
  std::vector<std::string> components;
  size_t start = 0;
  for (;;) {
    size_t end = name.find('\\', start);
    components.push_back(name.substr(start, end - start));
    if (end == std::string::npos) return components;
    start = end + 1;
  }
}

std::string UnpublishableReason(const std::string& name) {
  if (IsManifestName(name)) return "the signature manifest";
  if (!listing::IsSafeListedName(name)) return "a name that the program skips";
  if (name.size() > kLongestPublishedName) return "a name too long for a Windows path";
  for (const std::string& component : NameComponents(name)) {
    std::string problem = ComponentProblem(component);
    if (!problem.empty()) return problem;
  }
  return "";
}

bool ReadPublication(const std::string& folder, Publication& publication,
                     const FolderVisitor& visit, const CodePage* names, int64_t quietNs) {
  publication = {};
  int64_t now = RealTimeNs();
  FolderContents contents;
  FolderRead read = ReadFolder(folder, kLongestPublishedName, contents, visit);
  if (read == FolderRead::Unreadable) return false;
  publication.complete = read == FolderRead::Complete;
  for (FolderFile& file : contents.files) {
    FileLook look = LookAtFile(folder, file, names, now, quietNs);
    if (look.fate == FileLook::Fate::Unsettled) {
      int64_t settlesAt = file.state.changedNs + quietNs;
      if (publication.unsettled++ == 0 || settlesAt < publication.settlesAtNs)
        publication.settlesAtNs = settlesAt;
      publication.unsettledNames.push_back(
          listing::JoinedName(file.components, listing::kNameSeparator));
    } else if (look.fate == FileLook::Fate::LeftOut) {
      publication.leftOut.push_back(
          {listing::JoinedName(file.components, listing::kNameSeparator), std::move(look.reason)});
    } else if (look.fate == FileLook::Fate::Listed) {
      publication.files.push_back({std::move(look.listed), std::move(file.components),
                                   std::move(look.stamp), "", true, file.lastWriteTime,
                                   file.state.length, file.state});
    }
  }
  for (const std::string& path : contents.passedOver)
    publication.leftOut.push_back({path, "a link or a special file"});
  for (const std::string& path : contents.unreadable)
    publication.leftOut.push_back({path, "a folder that may not be read"});
  for (const std::string& path : contents.unreadableFiles)
    publication.leftOut.push_back({path, "a file that may not be read"});
  for (const std::string& path : contents.tooDeep)
    publication.leftOut.push_back({path, "a folder too deep: every name in it is too long"});
  std::sort(publication.files.begin(), publication.files.end(),
            [](const PublishedFile& a, const PublishedFile& b) { return a.name < b.name; });
  LeaveOutCaseClashes(publication, names != nullptr ? *names : DefaultCodePage());
  Release release;
  publication.manifestProblem = ReadManifestListedIn(folder, names, release).Problem();
  if (!release.line.empty()) ApplyRelease(publication, release);
  std::sort(publication.leftOut.begin(), publication.leftOut.end(),
            [](const LeftOutFile& a, const LeftOutFile& b) { return a.name < b.name; });
  return true;
}

std::string ListLine(const PublishedFile& file) {
  return listing::ListLine(file.name, file.stamp, file.signedField);
}

std::string UpdateList(const std::string& releaseLine, const std::vector<PublishedFile>& files) {
  std::string list = releaseLine;
  for (const PublishedFile& file : files) list += ListLine(file);
  return list;
}

}  // namespace server
