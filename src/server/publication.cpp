#include "server/publication.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "server/folder_access.h"
#include "server/signing.h"
#include "sync/file_stamp.h"
#include "sync/listed_name.h"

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
  if (!IsSafeListedName(name)) return "a name that the program skips";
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
    std::string stamp = reason.empty() ? FileTimeToStamp(file.lastWriteTime) : "";
    if (reason.empty() && stamp.empty()) reason = "a time that no stamp can show";
    if (reason.empty())
      publication.files.push_back({listed, std::move(file.components), stamp, "", file.state});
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
  std::map<std::string, std::string> signatures;
  publication.manifestProblem = ReadManifest(folder, signatures);
  for (PublishedFile& file : publication.files) {
    auto found = signatures.find(file.name);
    if (found != signatures.end()) file.signature = found->second;
  }
  std::sort(publication.leftOut.begin(), publication.leftOut.end(),
            [](const LeftOutFile& a, const LeftOutFile& b) { return a.name < b.name; });
  return true;
}

std::string ListLine(const PublishedFile& file) {
  if (file.signature.empty()) return file.name + "\t" + file.stamp + "\r\n";
  return file.name + "\t" + file.stamp + "\t" + file.signature + "\r\n";
}

std::string UpdateList(const std::vector<PublishedFile>& files) {
  std::string list;
  for (const PublishedFile& file : files) list += ListLine(file);
  return list;
}
