/*
 * Runs one start of the program: it splits the arguments, writes the banner and then either the
 * help lines, the request for the missing arguments, or one update run. An update run splits the
 * URL into host, port and page path, hands them to the proxy settings, downloads the page into the
 * list file and reports the outcome. Only an accepted page leads on to making the destination
 * folder, syncing from the list and running the post-update command. Each other outcome writes one
 * line naming the host and port, or the page.
 */
#include "main/updater_main.h"

#include "console/console.h"
#include "http/http_download.h"
#include "main/arguments.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "proxy/proxy_settings.h"
#include "sync/command_marker.h"
#include "sync/sync_from_list.h"
#include "text/ascii.h"
#include "text/numeric.h"

namespace updater {

namespace {

// Texts in code page 850.
constexpr std::string_view kBanner = "FARNOLIX Desc\x85rrega actualitzacions TAV";
constexpr std::string_view kBannerMaker = "(c) Programari Farnolix, 2026";
constexpr std::string_view kMissingArguments =
    "Indiqueu l'URL de la p\x85gina i el directori o /h per a veure l'ajuda";
constexpr std::string_view kHelp[] = {
    "  FARNOLIX [http://]url dest\xa1 [/H|/?]",
    "",
    "  http://          protocol de comunicaci\xa2",
    "  url              localitzaci\xa2 de la p\x85gina d'acutalitzacions",
    "  dest\xa1            directori a actualitzar",
    "  /H|/?            aquesta ajuda",
    "",
    "  per exemple: FARNOLIX http://www.exemple.cat/tav/llista.asp taules",
    "",
    "Podeu cancel\xfa"
    "lar el proc\x82s polsant [ctrl][C]",
};
// Compared with the argument lowered in ASCII, so "/H" and "-H" match as well.
constexpr std::string_view kHelpSwitches[] = {"/h", "/?", "-h", "-?"};
constexpr std::string_view kSchemePrefix = "http://";
constexpr const char* kFlagFile = "FARNOLIX.FLG";
constexpr const char* kPostUpdateCommand = "MERVAL.BAT KELDORIN.EXE /AUTO /TAULES";
constexpr std::string_view kNoConnectionLine = ">> No s'ha pogut obrir ";
constexpr std::string_view kPageRefusedLine = ">> No s'ha trobat la p\x85gina ";
// Why a program built with the publisher's key took nothing from the list.
constexpr std::string_view kBadKey = ">> La clau de l'editor d'aquest programa no \x82s v\x85lida";
constexpr std::string_view kNotSigned = ">> La llista no \x82s una versi\xa2 signada per l'editor";
constexpr std::string_view kExpired = ">> La versi\xa2 signada de la llista ha caducat";
constexpr std::string_view kRolledBack =
    ">> La versi\xa2 de la llista \x82s anterior a la que ja s'havia aplicat";

void WriteLine(std::string_view text) {
  console::WriteText(text);
  console::EndLine();
}

bool IsHelpSwitch(const std::string& argument) {
  std::string lower = text::AsciiLower(argument);
  for (std::string_view help : kHelpSwitches)
    if (lower == help) return true;
  return false;
}

// Only a visible plain file of that name counts: a hidden or system one is left in place, and for
// a missing one RemoveFile is not called.
void DeleteFlagFile() {
  platform::DirectoryEntry entry;
  if (platform::FindFirstEntry(kFlagFile, platform::EntryKinds::VisibleFiles, entry))
    platform::RemoveFile(kFlagFile);
}

// A visible file or folder of that name leaves things as they are; only when the search finds
// neither is the folder made.
void EnsureDirectory(const std::string& directory) {
  platform::DirectoryEntry entry;
  if (!platform::FindFirstEntry(directory, platform::EntryKinds::VisibleFilesOrDirs, entry))
    platform::MakeDirectory(directory);
}

// Called only for a refusal other than None; any value without a case of its own, None included,
// gives the not-signed line.
std::string_view RefusalLine(syncing::ListRefusal refusal) {
  switch (refusal) {
    case syncing::ListRefusal::BadKey:
      return kBadKey;
    case syncing::ListRefusal::Expired:
      return kExpired;
    case syncing::ListRefusal::RolledBack:
      return kRolledBack;
    default:
      return kNotSigned;
  }
}

void ReportOutcome(const http::DownloadResult& result, const std::string& host, uint16_t port,
                   const std::string& pagePath, const std::string& destination) {
  if (result.outcome == http::DownloadOutcome::NoConnection) {
    console::WriteText(kNoConnectionLine);
    console::WriteSystemText(host);
    console::WriteText(", port");
    console::WriteNumber(port);
    console::EndLine();
  } else if (result.outcome != http::DownloadOutcome::Accepted) {
    // Every failure but the connection's, a status that reads negative in 16
    // bits included: only an accepted page means the list file holds this
    // run's page.
    console::WriteText(kPageRefusedLine);
    console::WriteSystemText(pagePath);
    console::WriteText("; error");
    console::WriteNumber(http::ErrorNumber(result));
    console::EndLine();
  } else {
    EnsureDirectory(destination);
    // A command that an earlier run owes (it was stopped after replacing
    // files) runs now, even when nothing new comes. The mark goes once the
    // command has ended; a command that could not start stays owed.
    bool owed = syncing::CommandOwed(destination);
    // Stays None unless SyncFromList sets it through the pointer; None is what clears the screen
    // below.
    syncing::ListRefusal refusal = syncing::ListRefusal::None;
    bool replaced = syncing::SyncFromList(host, port, pagePath, destination, &refusal);
    if ((replaced || owed) && platform::RunAndWait(kPostUpdateCommand))
      syncing::ClearCommandOwed(destination);
    // A refused list stays on the screen, as a refused page does.
    if (refusal == syncing::ListRefusal::None)
      console::ClearScreen();
    else
      WriteLine(RefusalLine(refusal));
  }
}

}  // namespace

void UpdateRun(const std::string& url, const std::string& destination) {
  DeleteFlagFile();
  UrlParts parts = SplitUrl(url);
  proxy::ApplyProxySettings(parts.host, parts.port, parts.pagePath, parts.hostPart);
  // The cursor stays hidden through the download and the whole report, and is shown again
  // afterwards.
  console::SetCursorVisible(false);
  std::string listFile = syncing::ListFileName();
  http::DownloadResult result =
      http::HttpDownload(parts.host, parts.port, parts.pagePath, listFile);
  ReportOutcome(result, parts.host, parts.port, parts.pagePath, destination);
  console::SetCursorVisible(true);
}

UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  size_t prefix = text::AsciiLower(url).find(kSchemePrefix);
  size_t start = prefix == std::string::npos ? 0 : prefix + kSchemePrefix.size();
  std::string withSlash = std::string(url) + "/";
  size_t slash = withSlash.find('/', start);
  parts.hostPart = withSlash.substr(start, slash - start);
  parts.pagePath = slash < url.size() ? std::string(url.substr(slash)) : "";
  size_t colon = parts.hostPart.find(':');
  if (colon == std::string::npos) {
    parts.host = parts.hostPart;
  } else {
    parts.host = parts.hostPart.substr(0, colon);
    parts.port =
        text::LowUint16(text::NumericValue(std::string_view(parts.hostPart).substr(colon + 1)));
  }
  return parts;
}

int UpdaterMain() {
  SplitArguments();
  WriteLine(kBanner);
  WriteLine(kBannerMaker);
  console::EndLine();
  // With no arguments Arguments[1] is empty, because the split clears the table first, so it is no
  // help switch and a count of 0 asks for the arguments. A help switch wins even when a second
  // argument follows.
  if (IsHelpSwitch(Arguments[1])) {
    for (std::string_view line : kHelp) WriteLine(line);
  } else if (ArgumentCount < 2) {
    WriteLine(kMissingArguments);
  } else {
    // Arguments past the second are not used.
    UpdateRun(Arguments[1], Arguments[2]);
  }
  return 0;
}

}  // namespace updater
