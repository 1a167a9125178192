/*
 * Builds the text the publisher reads about the folder's release. UndeliveredReport lists files
 * held back for settling, names left out of the list and names an export cannot carry;
 * ReleaseReport gives the version, the expiry and the release's changed, missing and unsigned
 * files. ReleaseWouldBeTaken applies the same expiry test as ReleaseReport. Every name goes
 * through EscapeBytes.
 */
#include "server/release_report.h"

#include <vector>

#include "server/escaped_bytes.h"
#include "server/export.h"
#include "signature/release.h"

namespace server {

namespace {

// "2027-01-14 10:30:00 UTC" from the release field's instant form.
std::string ShownInstant(int64_t instant) {
  std::string text = signature::InstantText(instant);
  // An instant InstantText cannot spell is shown as "?"; otherwise its digits are cut into year,
  // month, day, hour, minute and second.
  if (text.empty()) return "?";
  return text.substr(0, 4) + "-" + text.substr(4, 2) + "-" + text.substr(6, 2) + " " +
         text.substr(8, 2) + ":" + text.substr(10, 2) + ":" + text.substr(12, 2) + " UTC";
}

void AddNames(std::string& report, const char* what, const std::vector<std::string>& names) {
  for (const std::string& name : names)
    report += std::string(what) + ": " + EscapeBytes(name) + "\n";
}

}  // namespace

std::string UndeliveredReport(const Publication& publication, int64_t nowNs, int64_t quietNs) {
  std::string report;
  for (const PublishedFile& file : publication.files) {
    bool asSigned = !file.signedField.empty() && IsServable(file);
    // Reported only when the file has components, does not go out as signed, and changed within
    // the quiet span: with now at 100 s and a 5 s span, a change at 96 s is reported but one at
    // exactly 95 s is not.
    if (!file.components.empty() && !asSigned && file.state.changedNs > nowNs - quietNs)
      report +=
          "not settled, written within the settling time: " + EscapeBytes(StoredName(file)) + "\n";
  }
  for (const LeftOutFile& file : publication.leftOut)
    report += "left out of the list: " + EscapeBytes(file.name) + " (" + file.reason + ")\n";
  for (const PublishedFile& file : publication.files) {
    std::string reason = NotExportableReason(file.name);
    if (!reason.empty())
      report += "not exportable for nginx: " + EscapeBytes(StoredName(file)) + " (" + reason +
                (file.signedField.empty() ? ")\n" : "; --export refuses the release)\n");
  }
  return report;
}

bool ReleaseWouldBeTaken(const Publication& publication, int64_t now) {
  // The expiry itself is already too late: at now equal to expiry the release is not taken.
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
