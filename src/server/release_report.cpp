#include "server/release_report.h"

#include <vector>

#include "server/escaped_bytes.h"
#include "signature/release.h"

namespace server {

namespace {

// "2027-01-14 10:30:00 UTC" from the release field's instant form.
std::string ShownInstant(int64_t instant) {
  std::string text = signature::InstantText(instant);
  if (text.empty()) return "?";
  return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + " " +
         text.substr(8, 2) + ":" + text.substr(10, 2) + ":" + text.substr(12, 2) + " UTC";
}

void AddNames(std::string& report, const char* what, const std::vector<std::string>& names) {
  for (const std::string& name : names)
    report += std::string(what) + ": " + EscapeBytes(name) + "\n";
}

}  // namespace

bool ReleaseWouldBeTaken(const Publication& publication, int64_t now) {
  return publication.release.present && now < publication.release.expiry;
}

std::string ReleaseReport(const Publication& publication, int64_t now) {
  const ReleaseState& release = publication.release;
  if (!release.present) return "";
  std::string report = "release " + std::to_string(release.version) +
                       (now < release.expiry ? ", taken until " : ", expired at ") +
                       ShownInstant(release.expiry) + "\n";
  AddNames(report, "changed since signing, not served until signed again", release.changedFiles);
  AddNames(report, "signed but gone, not served", release.missingFiles);
  AddNames(report, "not signed, left alone by keyed programs", release.unsignedFiles);
  return report;
}

}  // namespace server
