#include "server/export.h"

#include <algorithm>

#include "server/folder_access.h"
#include "sync/file_stamp.h"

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
// pages can live in one nginx.
std::string VariableSuffix(const std::string& page) {
  std::string suffix;
  for (char c : page) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    suffix += plain ? c : '_';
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

}  // namespace

std::string NotExportableReason(const std::string& name) {
  // nginx refuses a request line with a blank in its target.
  if (name.find(' ') != std::string::npos) return "a blank, which nginx refuses in a request";
  return "";
}

ExportResult ExportPublication(const std::string& folder, const std::string& page,
                               const std::string& out) {
  ExportResult result;
  Publication publication;
  if (!ReadPublication(folder, publication) || !publication.complete) {
    result.problem = "cannot read the folder";
    return result;
  }
  // Exported without its signatures, the publication would be refused by
  // every program built with the publisher's key.
  if (!publication.manifestProblem.empty()) {
    result.problem = publication.manifestProblem + "; nothing was exported";
    return result;
  }
  result.leftOut = publication.leftOut;
  if (!MakeEmptyFolder(out) || !MakeEmptyFolder(out + "/files")) {
    result.problem = "the export folder must be new or empty";
    return result;
  }
  std::string absolute = AbsolutePath(out);
  if (absolute.empty() || absolute.find_first_of("$\"\\") != std::string::npos ||
      std::any_of(absolute.begin(), absolute.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 32; })) {
    result.problem = "the export folder's path must hold no $, \", backslash or control byte";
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
      int64_t length = 0;
      uint64_t lastWriteTime = 0;
      int fd = OpenFileInFolder(folder, file.components, length, lastWriteTime);
      // The stamp of what is copied, even if the file changed since the folder was read.
      file.stamp = FileTimeToStamp(lastWriteTime);
      if (fd < 0 || file.stamp.empty() || !CopyToNewFile(fd, length, out + copy))
        reason = "could not be copied";
      CloseOpenFile(fd);
      if (reason.empty())
        copies.push_back(copy);
      else
        RemoveFileQuietly(out + copy);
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
  std::vector<std::pair<std::string, std::string>> targets = Targets(page, result.files, copies);
  if (!WriteNewFile(out + "/list.txt", UpdateList(publication.releaseLine, listed)) ||
      !WriteNewFile(out + "/" + kNginxMapsSnippet, MapsSnippet(page, targets)) ||
      !WriteNewFile(out + "/" + kNginxHttpSnippet,
                    HttpSnippet(page, targets, absolute + "/" + kNginxMapsSnippet)) ||
      !WriteNewFile(out + "/" + kNginxServerSnippet, ServerSnippet(page, absolute)))
    result.problem = "cannot write the export";
  return result;
}
