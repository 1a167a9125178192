#include "server/export.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "server/escaped_bytes.h"
#include "server/file_writing.h"
#include "server/request_log.h"
#include "stamp/stamp_text.h"

namespace server {

const char kNginxHttpSnippet[] = "nginx-http.conf";
const char kNginxServerSnippet[] = "nginx-server.conf";
const char kNginxMapsSnippet[] = "nginx-maps.conf";

namespace {

// A text as a quoted nginx string: a backslash and a double quote are escaped.
std::string NginxQuoted(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The page's own part of the variable names, so that the exports of several
// pages can live in one nginx. nginx tells no letter case apart in variable
// names, so only small letters and digits stand for themselves and every other
// byte (capitals too) is "_" and two hex digits: distinct pages always get
// distinct names.
std::string VariableSuffix(const std::string& page) {
  static const char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (char c : page) {
    unsigned char byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      suffix += c;
    } else {
      suffix += '_';
      suffix += kHex[byte >> 4];
      suffix += kHex[byte & 15];
    }
  }
  return suffix;
}

// nginx keeps the keys of a map in a hash whose buckets must hold the longest
// key, and whose size must let the keys spread out.
size_t BucketSize(size_t longestKey) {
  size_t size = 64;
  while (size < longestKey + 32) size *= 2;
  return size;
}

// The page's targets and the copy that answers each.
std::vector<std::pair<std::string, std::string>> Targets(const std::string& page,
                                                         const std::vector<PublishedFile>& files,
                                                         const std::vector<std::string>& copies) {
  std::vector<std::pair<std::string, std::string>> targets = {{page, "/list.txt"}};
  for (size_t i = 0; i < files.size(); ++i)
    targets.push_back({page + "?FITX=" + files[i].name, copies[i]});
  return targets;
}

std::string MapsSnippet(const std::string& page,
                        const std::vector<std::pair<std::string, std::string>>& targets) {
  std::string suffix = VariableSuffix(page);
  std::string text = "# The targets of the update page " + page +
                     " as farnolix-server --export wrote them, each\n"
                     "# matched exactly as it was received: the list, every listed name, "
                     "nothing else.\n";
  // The map's keys do not tell letter case apart, so a second map gives the
  // exact target back for a comparison.
  text += "map $request_uri $farnolix_file_" + suffix + " {\n";
  for (const auto& [target, file] : targets)
    text += "  " + NginxQuoted(target) + " " + NginxQuoted(file) + ";\n";
  // A map's value may name variables: a dollar sign of a name comes from a
  // variable that holds one.
  std::string dollar = "${farnolix_dollar_" + suffix + "}";
  text += "}\ngeo $farnolix_dollar_" + suffix + " {\n  default \"$\";\n}\n";
  text += "map $request_uri $farnolix_target_" + suffix + " {\n";
  for (const auto& [target, file] : targets) {
    std::string value;
    for (char c : target) value += c == '$' ? dollar : std::string(1, c);
    text += "  " + NginxQuoted(target) + " " + NginxQuoted(value) + ";\n";
  }
  return text + "}\n";
}

// The sizes of nginx's map hashes (one setting for all maps of an http block)
// and the maps themselves.
std::string HttpSnippet(const std::string& page,
                        const std::vector<std::pair<std::string, std::string>>& targets,
                        const std::string& mapsPath) {
  size_t longest = 0;
  for (const auto& [target, file] : targets) longest = std::max(longest, target.size());
  return "# The update page " + page +
         " as farnolix-server --export wrote it: include this file in the\n"
         "# http block and " +
         kNginxServerSnippet +
         " in a server block. For the pages of further exports in\n"
         "# the same http block include their " +
         kNginxMapsSnippet +
         " alone: the hash sizes below are set once\n"
         "# per http block and must hold the longest target and the most targets of all.\n" +
         "map_hash_bucket_size " + std::to_string(BucketSize(longest)) + ";\n" +
         "map_hash_max_size " + std::to_string(std::max<size_t>(2048, targets.size() * 4)) +
         ";\ninclude " + NginxQuoted(mapsPath) + ";\n";
}

std::string ServerSnippet(const std::string& page, const std::string& out) {
  std::string suffix = VariableSuffix(page);
  return "# The update page " + page +
         " as farnolix-server --export wrote it: include this file in a\n"
         "# server block, and " +
         kNginxHttpSnippet + " in the http block.\n" + "location = " + page +
         " {\n"
         "  root " +
         NginxQuoted(out) +
         ";\n"
         "  default_type application/octet-stream;\n"
         "  if ($farnolix_target_" +
         suffix + " != $request_uri) {\n    return 404;\n  }\n" + "  rewrite ^ $farnolix_file_" +
         suffix + " break;\n}\n";
}

// Files changed a moment ago may still be being copied in, or have their time
// set: the export waits for them to be quiet, this often at most.
constexpr int kMostWaitsForQuiet = 3;
// A file that changes while it is copied is copied again, this often at most.
constexpr int kMostCopies = 3;

// The publication with every file quiet, unless some keep changing.
bool ReadSettledPublication(const std::string& folder, const CodePage* names, int64_t quietNs,
                            Publication& publication) {
  for (int wait = 0;; ++wait) {
    if (!ReadPublication(folder, publication, {}, names, quietNs) || !publication.complete)
      return false;
    if (publication.unsettled == 0 || wait == kMostWaitsForQuiet) return true;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t left = publication.settlesAtNs - (now.tv_sec * 1000000000ll + now.tv_nsec);
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::max<int64_t>(left, 0)) +
                                std::chrono::milliseconds(10));
  }
}

// Copies one version of the file, with its time, and gives the file that
// version's stamp; why it could not, otherwise.
std::string CopyOneVersion(const std::string& folder, PublishedFile& file, const std::string& copy,
                           PublicationState* stamps) {
  for (int attempt = 0; attempt < kMostCopies; ++attempt) {
    FileState state;
    platform::Descriptor opened = OpenFileInFolder(folder, file.components, state);
    if (!opened) return "could not be copied";
    file.stamp = stamp::FileTimeToStamp(LastWriteFileTime(state));
    if (file.stamp.empty()) return "a time that no stamp can show";
    VersionCopy copied = CopyVersionToNewFile(opened.Get(), state, copy);
    if (copied == VersionCopy::Copied) {
      if (stamps != nullptr)
        file.stamp = stamp::FileTimeToStamp(stamps->ListedTime(file.name, state));
      return "";
    }
    RemoveFileQuietly(copy);
    if (copied == VersionCopy::Failed) return "could not be copied";
  }
  return "changed while it was copied";
}

// A failed export leaves the folder as empty as it was found, so that the
// export can be tried again into it and no partial file is ever taken for a
// publication.
void RemoveExport(const std::string& out, const std::vector<std::string>& written) {
  for (const std::string& path : written) RemoveFileQuietly(path);
  RemoveEmptyFolder(out + "/files");
}

// The path with every link of the part that exists resolved, and the rest
// as given; empty when it cannot be found.
std::string ResolvedPath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  if (error) return "";
  std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  if (error) return "";
  std::string text = resolved.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

bool IsWithin(const std::string& inner, const std::string& outer) {
  return inner == outer ||
         (inner.starts_with(outer) && (outer == "/" || inner[outer.size()] == '/'));
}

// The export's files inside the published folder would be published by the
// server that serves it (the list, the copies, a configuration that names
// the machine's paths), and an export around the folder would be read into
// itself.
std::string OverlapProblem(const std::string& folder, const std::string& out) {
  std::string published = ResolvedPath(folder), exported = ResolvedPath(out);
  if (published.empty() || exported.empty()) return "";
  if (IsWithin(exported, published))
    return "the export folder lies inside the published folder " + EscapeBytes(folder) +
           ", whose server would publish it: export into a folder outside it";
  if (IsWithin(published, exported))
    return "the published folder " + EscapeBytes(folder) +
           " lies inside the export folder: export into a folder outside it";
  return "";
}

// Names of the release that nginx cannot be asked for: every customer would
// ask for them on every run, and a keyed program cannot leave a signed line
// out.
std::string UnexportableSignedNames(const std::vector<PublishedFile>& files) {
  std::string shown;
  for (const PublishedFile& file : files) {
    if (file.signedField.empty()) continue;
    std::string reason = NotExportableReason(file.name);
    if (!reason.empty())
      shown += (shown.empty() ? "" : "; ") + EscapeBytes(StoredName(file)) + " (" + reason + ")";
  }
  return shown;
}

}  // namespace

std::string StoredName(const PublishedFile& file) {
  if (file.components.empty()) return file.name;
  std::string name;
  for (const std::string& component : file.components)
    name += (name.empty() ? "" : "\\") + component;
  return name;
}

std::string NotExportableReason(const std::string& name) {
  // nginx refuses a request line with a blank, a control byte or DEL in its
  // target (found by trying every byte against it): it answers 400.
  for (char c : name) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte == ' ') return "a blank, which nginx refuses in a request";
    if (byte < 0x20 || byte == 0x7F)
      return "a control byte or DEL, which nginx refuses in a request";
  }
  return "";
}

ExportResult ExportPublication(const std::string& folder, const std::string& page,
                               const std::string& out, const CodePage* names, int settleSeconds,
                               PublicationState* stamps) {
  ExportResult result;
  std::string overlap = OverlapProblem(folder, out);
  if (!overlap.empty()) {
    result.outcome = Outcome::Failed(overlap + "; nothing was exported");
    return result;
  }
  Publication publication;
  if (!ReadSettledPublication(folder, names, static_cast<int64_t>(settleSeconds) * 1000000000ll,
                              publication)) {
    result.outcome = Outcome::Failed("cannot read the folder");
    return result;
  }
  // Exported without its signatures, the publication would be refused by
  // every program built with the publisher's key.
  if (!publication.manifestProblem.empty()) {
    result.outcome = Outcome::Failed(publication.manifestProblem + "; nothing was exported");
    return result;
  }
  std::string unexportable = UnexportableSignedNames(publication.files);
  if (!unexportable.empty()) {
    result.outcome = Outcome::Failed(
        "the release signs names that nginx cannot be asked for, which every customer would "
        "ask for on every run: " +
        unexportable +
        "; rename them and sign again, or serve the folder with farnolix-server; nothing was "
        "exported");
    return result;
  }
  result.leftOut = publication.leftOut;
  for (const std::string& name : publication.unsettledNames)
    result.leftOut.push_back({name, "still changing"});
  if (!MakeEmptyFolder(out) || !MakeEmptyFolder(out + "/files")) {
    result.outcome = Outcome::Failed("the export folder must be new or empty");
    return result;
  }
  // From here on whatever the export wrote is removed again if it fails.
  std::vector<std::string> written;
  std::string absolute = AbsolutePath(out);
  if (absolute.empty() || absolute.find_first_of("$\"\\") != std::string::npos ||
      std::any_of(absolute.begin(), absolute.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 32; })) {
    result.outcome =
        Outcome::Failed("the export folder's path must hold no $, \", backslash or control byte");
    RemoveExport(out, written);
    return result;
  }

  // The list holds no two names that differ only in letter case, which
  // nginx's map keys would not tell apart either.
  std::vector<std::string> copies;  // the name of each exported file's copy
  // Every file of the release is listed, exported or not, so that the
  // release verifies over the list; nginx answers 404 for what it lacks.
  std::vector<PublishedFile> listed;
  for (PublishedFile& file : publication.files) {
    if (!IsServable(file)) {
      listed.push_back(file);
      continue;
    }
    std::string reason = NotExportableReason(file.name);
    if (reason.empty()) {
      std::string copy = "/files/" + std::to_string(copies.size() + 1);
      reason = CopyOneVersion(folder, file, out + copy, stamps);
      if (reason.empty()) {
        copies.push_back(copy);
        written.push_back(out + copy);
      }
    }
    if (!reason.empty()) {
      result.leftOut.push_back({file.name, reason});
      if (!file.signedField.empty()) listed.push_back(file);
      continue;
    }
    result.files.push_back(file);
    listed.push_back(file);
  }
  std::sort(result.leftOut.begin(), result.leftOut.end(),
            [](const LeftOutFile& a, const LeftOutFile& b) { return a.name < b.name; });
  // The versions listed are kept before the list that names them is written.
  if (stamps != nullptr) {
    Outcome kept = stamps->Flush();
    if (!kept.Succeeded()) {
      result.outcome = Outcome::Failed(kept.Problem() + "; nothing was exported");
      RemoveExport(out, written);
      return result;
    }
  }
  std::vector<std::pair<std::string, std::string>> targets = Targets(page, result.files, copies);
  const std::pair<std::string, std::string> configuration[] = {
      {"/list.txt", UpdateList(publication.releaseLine, listed)},
      {std::string("/") + kNginxMapsSnippet, MapsSnippet(page, targets)},
      {std::string("/") + kNginxHttpSnippet,
       HttpSnippet(page, targets, absolute + "/" + kNginxMapsSnippet)},
      {std::string("/") + kNginxServerSnippet, ServerSnippet(page, absolute)}};
  for (const auto& [name, text] : configuration) {
    written.push_back(out + name);
    if (!WriteNewFile(out + name, text)) {
      result.outcome = Outcome::Failed("cannot write the export");
      RemoveExport(out, written);
      return result;
    }
  }
  return result;
}

}  // namespace server
