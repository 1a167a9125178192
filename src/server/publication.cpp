#include "server/publication.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "platform/file_time.h"
#include "server/folder_walk.h"
#include "server/release_manifest.h"
#include "signature/signature.h"
#include "stamp/stamp_text.h"
#include "sync/listed_name.h"

namespace server {

namespace {

std::string JoinedWith(const std::vector<std::string>& components, char separator) {
  std::string name;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) name += separator;
    name += components[i];
  }
  return name;
}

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
// Letters fold as Windows folds them in the code page the client names files in
// (é and É clash as e and E do).
void LeaveOutCaseClashes(Publication& publication, const CodePage& names) {
  std::set<std::string> files;
  std::set<std::string> folders;
  std::vector<PublishedFile> kept;
  for (PublishedFile& file : publication.files) {
    std::string folded = FoldedForWindows(names, file.name);
    bool clash = files.count(folded) > 0 || folders.count(folded) > 0;
    for (size_t cut = folded.find('\\'); !clash && cut != std::string::npos;
         cut = folded.find('\\', cut + 1))
      clash = files.count(folded.substr(0, cut)) > 0;
    if (clash) {
      publication.leftOut.push_back(
          {JoinedWith(file.components, '\\'),
           "another name differs from it only in letter case, which Windows does "
           "not tell apart"});
      continue;
    }
    files.insert(folded);
    for (size_t cut = folded.find('\\'); cut != std::string::npos; cut = folded.find('\\', cut + 1))
      folders.insert(folded.substr(0, cut));
    kept.push_back(std::move(file));
  }
  publication.files = std::move(kept);
}

int64_t NowNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000ll + now.tv_nsec;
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
    if (platform::InstantOfFileTime(file.lastWriteTime) != entry.facts.instant ||
        file.length != static_cast<int64_t>(entry.facts.length)) {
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
  if (!syncing::IsSafeListedName(name)) return "a name that the program skips";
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
  int64_t now = NowNs();
  FolderContents contents;
  FolderRead read = ReadFolder(folder, kLongestPublishedName, contents, visit);
  if (read == FolderRead::Unreadable) return false;
  publication.complete = read == FolderRead::Complete;
  for (FolderFile& file : contents.files) {
    std::string name = JoinedWith(file.components, '\\');
    if (IsManifestName(name)) continue;  // read below, never published
    if (IsUnsettled(file.state, now, quietNs)) {
      int64_t settlesAt = file.state.changedNs + quietNs;
      if (publication.unsettled++ == 0 || settlesAt < publication.settlesAtNs)
        publication.settlesAtNs = settlesAt;
      publication.unsettledNames.push_back(name);
      continue;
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
    if (reason.empty())
      publication.files.push_back({listed, std::move(file.components), stamp, "", true,
                                   file.lastWriteTime, file.state.length, file.state});
    else
      publication.leftOut.push_back({name, reason});
  }
  for (const std::string& path : contents.passedOver)
    publication.leftOut.push_back({path, "a link or a special file"});
  for (const std::string& path : contents.unreadable)
    publication.leftOut.push_back({path, "a folder that may not be read"});
  for (const std::string& path : contents.tooDeep)
    publication.leftOut.push_back({path, "a folder too deep: every name in it is too long"});
  std::sort(publication.files.begin(), publication.files.end(),
            [](const PublishedFile& a, const PublishedFile& b) { return a.name < b.name; });
  LeaveOutCaseClashes(publication, names != nullptr ? *names : DefaultCodePage());
  Release release;
  publication.manifestProblem = ReadManifest(folder, release).Problem();
  if (!release.line.empty()) ApplyRelease(publication, release);
  std::sort(publication.leftOut.begin(), publication.leftOut.end(),
            [](const LeftOutFile& a, const LeftOutFile& b) { return a.name < b.name; });
  return true;
}

std::string ListLine(const PublishedFile& file) {
  if (file.signedField.empty()) return file.name + "\t" + file.stamp + "\r\n";
  return file.name + "\t" + file.stamp + "\t" + file.signedField + "\r\n";
}

std::string UpdateList(const std::string& releaseLine, const std::vector<PublishedFile>& files) {
  std::string list = releaseLine;
  for (const PublishedFile& file : files) list += ListLine(file);
  return list;
}

}  // namespace server
