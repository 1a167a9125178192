// farnolix-server: publishes a folder as an update page, or exports it as
// static files for nginx.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "platform/listen.h"
#include "platform/net.h"
#include "server/command_line.h"
#include "server/escaped_bytes.h"
#include "server/export.h"
#include "server/folder_walk.h"
#include "server/publication.h"
#include "server/publication_state.h"
#include "server/release_manifest.h"
#include "server/release_report.h"
#include "server/request.h"
#include "server/request_log.h"
#include "server/signing.h"
#include "server/socket_activation.h"
#include "server/update_server.h"
#include "stamp/stamp_text.h"

namespace server {
namespace {

// Without --names a Windows client stores a name's bytes in its own code page:
// a UTF-8 name arrives under other characters. Said once, with the first such
// name.
std::string NonAsciiNamesWarning(const ServerCommand& command,
                                 const std::vector<PublishedFile>& files) {
  if (!command.names.empty()) return "";
  size_t count = 0;
  std::string first;
  for (const PublishedFile& file : files)
    if (HasNonAscii(file.name) && count++ == 0) first = file.name;
  if (count == 0) return "";
  return "farnolix-server: warning: names that are not ASCII go out as stored (" +
         std::to_string(count) + " of them, the first: " + EscapeBytes(first) +
         "); Windows clients store them in their own code page, under other characters: give "
         "--names with that code page (windows-1252 for Western Europe)\n";
}

// A folder that cannot be read is a mistake of the command line, not a page
// that later answers 404. The reading made for the check is given up before
// serving: the server keeps the folder in its own compact form. What concerns
// the folder but does not keep it from being served comes back as warnings,
// said once the server listens, after any reason why it cannot.
int CheckFolderToServe(const ServerCommand& command, const CodePage* names, std::string& warnings) {
  Publication publication;
  if (!ReadPublication(command.folder, publication, {}, names)) {
    std::fprintf(stderr, "farnolix-server: cannot read the folder %s: %s\n",
                 EscapeBytes(command.folder).c_str(), FolderProblem(command.folder).c_str());
    return 2;
  }
  // A signed folder whose signatures cannot be read would go out unsigned,
  // and every program built with the publisher's key would refuse its files:
  // the publisher hears of it now rather than from the clients.
  if (!publication.manifestProblem.empty()) {
    std::fprintf(stderr, "farnolix-server: %s: %s\n", EscapeBytes(command.folder).c_str(),
                 EscapeBytes(publication.manifestProblem, Spelled::Composed).c_str());
    return 2;
  }
  warnings = NonAsciiNamesWarning(command, publication.files);
  return 0;
}

// The path with every link resolved, also for a folder not made yet.
std::string ResolvedPath(const std::string& path) {
  std::string absolute = AbsolutePath(path);
  if (!absolute.empty()) return absolute;
  size_t slash = path.find_last_of('/');
  std::string parent = AbsolutePath(slash == std::string::npos ? "." : path.substr(0, slash + 1));
  return parent.empty() ? ""
                        : parent + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// The publication's state and zone, settled before anything is listed; notes
// gets the lines that say which zone the run lists in and how its stamps are
// kept. 0, or the exit status of a refusal.
int SettlePublication(const ServerCommand& command, PublicationState& state, std::string& notes) {
  if (!command.state.empty()) {
    // The state is written while the folder is served: inside it, it would
    // be listed, and change with every list.
    std::string stateFolder = ResolvedPath(command.state), root = AbsolutePath(command.folder);
    if (!stateFolder.empty() && !root.empty() &&
        (stateFolder == root || stateFolder.starts_with(root + "/"))) {
      std::fprintf(stderr,
                   "farnolix-server: the state folder %s lies inside the published folder %s; "
                   "keep it elsewhere (the service's is /var/lib/farnolix-server)\n",
                   EscapeBytes(command.state).c_str(), EscapeBytes(command.folder).c_str());
      return 2;
    }
  }
  Outcome opened = state.Open(command.state);
  ZoneChoice choice;
  if (opened.Succeeded()) opened = ChooseZone(command.zone, std::getenv("TZ"), state, choice);
  if (!opened.Succeeded()) {
    std::fprintf(stderr, "farnolix-server: %s\n",
                 EscapeBytes(opened.Problem(), Spelled::Composed).c_str());
    return 2;
  }
  // No zone: the system's local time (an empty TZ would be UTC).
  if (choice.zone.empty())
    unsetenv("TZ");
  else
    setenv("TZ", choice.zone.c_str(), 1);
  tzset();
  notes = std::string("farnolix-server: ") + (choice.warning ? "warning: " : "") +
          EscapeBytes(choice.note, Spelled::Composed) + "\n";
  if (!state.Kept() && command.mode == ServerMode::Serve)
    notes +=
        "farnolix-server: no state folder (--state): the stamps listed are remembered while the "
        "server runs; after a restart a file replaced by an older copy may be listed earlier "
        "than before\n";
  if (!state.Kept() && command.mode == ServerMode::Export)
    notes +=
        "farnolix-server: no state folder (--state): the export lists each file with its own "
        "time, not knowing what the server or earlier exports listed\n";
  return 0;
}

int RunExport(const ServerCommand& command, PublicationState& state) {
  ExportResult result = ExportPublication(command.folder, command.page, command.exportFolder,
                                          FindCodePage(command.names), command.settleSeconds,
                                          state.Kept() ? &state : nullptr);
  if (!result.outcome.Succeeded()) {
    std::fprintf(stderr, "farnolix-server: cannot export into %s: %s\n",
                 EscapeBytes(command.exportFolder).c_str(),
                 EscapeBytes(result.outcome.Problem(), Spelled::Composed).c_str());
    return 1;
  }
  std::fputs(NonAsciiNamesWarning(command, result.files).c_str(), stderr);
  for (const LeftOutFile& file : result.leftOut)
    std::fprintf(stderr, "farnolix-server: left out of the export: %s (%s)\n",
                 EscapeBytes(file.name).c_str(), file.reason.c_str());
  std::printf(
      "%zu files exported into %s; nginx takes %s in its http block and %s in a server block\n",
      result.files.size(), EscapeBytes(command.exportFolder).c_str(), kNginxHttpSnippet,
      kNginxServerSnippet);
  return 0;
}

// The key stays with the publisher: only the public key is printed.
int RunNewKey(const ServerCommand& command) {
  std::string publicKey;
  Outcome outcome = WriteNewKey(command.keyFile, publicKey);
  if (!outcome.Succeeded()) {
    std::fprintf(stderr, "farnolix-server: %s\n",
                 EscapeBytes(outcome.Problem(), Spelled::Composed).c_str());
    return 1;
  }
  std::printf("%s\n", publicKey.c_str());
  return 0;
}

int RunSign(const ServerCommand& command) {
  SignedRelease release;
  Outcome outcome = SignFolder(command.keyFile, command.folder, command.expiresDays, release,
                               FindCodePage(command.names));
  if (!outcome.Succeeded())
    std::fprintf(stderr, "farnolix-server: %s\n",
                 EscapeBytes(outcome.Problem(), Spelled::Composed).c_str());
  for (const std::string& warning : release.warnings)
    std::fprintf(stderr, "farnolix-server: warning: %s\n",
                 EscapeBytes(warning, Spelled::Composed).c_str());
  if (!outcome.Succeeded()) return 1;
  std::printf("release %llu of %zu files signed into %s/%s, taken until %s\n",
              static_cast<unsigned long long>(release.version), release.files,
              EscapeBytes(command.folder).c_str(), kManifestName,
              signature::InstantText(release.expiry).c_str());
  return 0;
}

// What the folder's release needs before every file reaches keyed programs,
// served here or through an export: exit status 1 when any file would not.
int RunCheck(const ServerCommand& command) {
  const CodePage* names = FindCodePage(command.names);
  Publication publication;
  if (!ReadPublication(command.folder, publication, {}, names)) {
    std::fprintf(stderr, "farnolix-server: cannot read the folder %s: %s\n",
                 EscapeBytes(command.folder).c_str(), FolderProblem(command.folder).c_str());
    return 2;
  }
  // Each line of the report with the program's name, as every line it writes.
  auto print = [](const std::string& report) {
    size_t start = 0;
    while (start < report.size()) {
      size_t end = report.find('\n', start);
      if (end == std::string::npos) end = report.size();
      std::printf("farnolix-server: %s\n", report.substr(start, end - start).c_str());
      start = end + 1;
    }
  };
  if (!publication.manifestProblem.empty()) {
    print(EscapeBytes(publication.manifestProblem, Spelled::Composed));
    return 1;
  }
  int64_t now = stamp::UtcNow();
  if (!publication.release.present)
    print(std::string("no signed release (") + kManifestName +
          "): programs built with the publisher's key take nothing");
  print(ReleaseReport(publication, now));
  std::string undelivered = UndeliveredReport(
      publication, RealTimeNs(), static_cast<int64_t>(command.settleSeconds) * 1000000000ll);
  print(undelivered);
  return ReleaseWouldBeTaken(publication, now) && undelivered.empty() &&
                 publication.release.changedFiles.empty() &&
                 publication.release.missingFiles.empty() &&
                 publication.release.unsignedFiles.empty()
             ? 0
             : 1;
}

int RunPublicKey(const ServerCommand& command) {
  std::string publicKey;
  Outcome outcome = PublicKeyOf(command.keyFile, publicKey);
  if (!outcome.Succeeded()) {
    std::fprintf(stderr, "farnolix-server: %s\n",
                 EscapeBytes(outcome.Problem(), Spelled::Composed).c_str());
    return 1;
  }
  std::printf("%s\n", publicKey.c_str());
  return 0;
}

int Main(const std::vector<std::string>& arguments) {
  ServerCommand command;
  Outcome parsed = ParseServerCommand(arguments, command);
  if (!parsed.Succeeded()) {
    std::fprintf(stderr, "farnolix-server: %s\n%s\n", EscapeBytes(parsed.Problem()).c_str(),
                 kServerTryHelp);
    return 2;
  }
  if (command.mode == ServerMode::Help) {
    std::fputs(kServerUsage, stdout);
    return 0;
  }
  if (command.mode == ServerMode::Version) {
    std::printf("%s\n", kServerVersion);
    return 0;
  }
  if (command.mode == ServerMode::NewKey) return RunNewKey(command);
  if (command.mode == ServerMode::PublicKey) return RunPublicKey(command);
  PublicationState state;
  std::string notes;
  if (int status = SettlePublication(command, state, notes); status != 0) return status;
  // A server says it once it listens, after what keeps it from starting.
  if (command.mode != ServerMode::Serve) std::fputs(notes.c_str(), stderr);
  if (command.mode == ServerMode::Export) return RunExport(command, state);
  if (command.mode == ServerMode::Sign) return RunSign(command);
  if (command.mode == ServerMode::Check) return RunCheck(command);
  const CodePage* names = FindCodePage(command.names);
  std::string warnings;
  if (int status = CheckFolderToServe(command, names, warnings); status != 0) return status;
  ServeSettings settings;
  settings.folder = command.folder;
  settings.names = names;
  settings.stamps = &state;
  settings.startNotes = notes;
  FindLogFormat(command.logFormat, settings.logFormat);  // checked with the command line
  settings.page = command.page;
  SplitListenAddress(command.listen, settings.host, settings.port);
  settings.timeLimitMs = command.headTimeoutSeconds * 1000;
  settings.rescanSeconds = command.rescanSeconds;
  settings.settleSeconds = command.settleSeconds;
  settings.maxConnections = command.maxConnections;
  settings.maxPerAddress = command.maxPerAddress;
  // Under socket activation the service manager listens: --listen is for a
  // start without it.
  InheritedSocket inherited;
  Outcome handOver = TakeInheritedListener(inherited);
  if (!handOver.Succeeded()) {
    std::fprintf(stderr, "farnolix-server: %s\n", handOver.Problem().c_str());
    return 2;
  }
  if (inherited.listener != platform::kNoSocket) {
    settings.inheritedListener = inherited.listener;
    settings.host = inherited.host;
    settings.port = inherited.port;
  } else if (settings.host.find(':') != std::string::npos) {
    platform::ParseIPv6(settings.host, settings.address);  // checked with the command line
  } else {
    uint32_t address = 0;
    if (!platform::LookupHostIPv4(settings.host, address)) {
      std::fprintf(stderr, "farnolix-server: cannot listen on %s: no IPv4 address for the host\n",
                   EscapeBytes(command.listen).c_str());
      return 2;
    }
    settings.address = platform::IPv4Address(address);
  }
  // Listening before the warnings are said: a port in use is the reason the
  // server does not start, and comes first.
  if (settings.inheritedListener == platform::kNoSocket) {
    uint16_t port = settings.port;
    std::string problem = platform::ListenTcp(settings.address, port, settings.inheritedListener);
    if (!problem.empty()) {
      std::fprintf(stderr, "farnolix-server: cannot listen on %s: %s\n",
                   EscapeBytes(HostAndPort(settings.host, settings.port)).c_str(), problem.c_str());
      return 1;
    }
    settings.port = port;
  }
  std::fputs(warnings.c_str(), stderr);
  return RunUpdateServer(settings);
}

}  // namespace
}  // namespace server

int main(int argc, char** argv) {
  return server::Main(std::vector<std::string>(argv + 1, argv + argc));
}
