/*
 * Builds a signed release list for the tests. Each file's body is hashed, its facts are added to
 * the release contents and it is written as a line. Then the contents' count and digest are signed
 * with the secret, and the release line is put first.
 */
#include "support/test_release.h"

#include <gtest/gtest.h>

#include "list/list_line.h"
#include "signature/release.h"

std::vector<std::string> ReleaseLines(const ReleaseSpec& spec) {
  signature::ReleaseContents contents;
  // Slot 0 is kept for the release line, which can only be made once every file has been added.
  std::vector<std::string> lines = {""};
  for (const ReleasedFile& file : spec.files) {
    signature::Sha256 sha;
    sha.Add(file.body.data(), file.body.size());
    signature::SignedFileFacts facts{file.instant, file.body.size(), sha.Finish()};
    contents.Add(file.name, facts);
    lines.push_back(file.name + "\t" + signature::InstantText(file.instant).substr(0, 14) + "\t" +
                    signature::FileField(facts));
  }
  signature::ReleaseFacts release;
  release.version = spec.version;
  release.expiry = spec.expiry;
  EXPECT_TRUE(signature::SignMessage(
      spec.secret,
      signature::ReleaseMessage(spec.version, spec.expiry, contents.Count(), contents.Finish()),
      release.signature));
  lines[0] = listing::ReleaseLine(signature::ReleaseField(release));
  lines[0].resize(lines[0].size() - 2);  // without its CR LF, as the others
  return lines;
}

std::string ListOf(const std::vector<std::string>& lines) {
  std::string list;
  for (const std::string& line : lines) list += line + "\r\n";
  return list;
}
