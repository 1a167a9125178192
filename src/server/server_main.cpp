// farnolix-server: publishes a folder as an update page, or exports it as
// static files for nginx.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/listen.h"
#include "platform/net.h"
#include "server/command_line.h"
#include "server/escaped_bytes.h"
#include "server/export.h"
#include "server/folder_walk.h"
#include "server/publication.h"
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
void WarnOfNonAsciiNames(const ServerCommand& command, const std::vector<PublishedFile>& files) {
  if (!command.names.empty()) return;
  size_t count = 0;
  std::string first;
  for (const PublishedFile& file : files)
    if (HasNonAscii(file.name) && count++ == 0) first = file.name;
  if (count == 0) return;
  std::fprintf(stderr,
               "farnolix-server: warning: names that are not ASCII go out as stored (%zu of "
               "them, the first: %s); Windows clients store them in their own code page, under "
               "other characters: give --names with that code page (windows-1252 for Western "
               "Europe)\n",
               count, EscapeBytes(first).c_str());
}

// A folder that cannot be read is a mistake of the command line, not a page
// that later answers 404. The reading made for the check is given up before
// serving: the server keeps the folder in its own compact form.
int CheckFolderToServe(const ServerCommand& command, const CodePage* names) {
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
                 EscapeBytes(publication.manifestProblem).c_str());
    return 2;
  }
  WarnOfNonAsciiNames(command, publication.files);
  return 0;
}

int RunExport(const ServerCommand& command) {
  ExportResult result = ExportPublication(command.folder, command.page, command.exportFolder,
                                          FindCodePage(command.names), command.settleSeconds);
  WarnOfNonAsciiNames(command, result.files);
  for (const LeftOutFile& file : result.leftOut)
    std::fprintf(stderr, "left out of the export: %s (%s)\n", EscapeBytes(file.name).c_str(),
                 file.reason.c_str());
  if (!result.outcome.Succeeded()) {
    std::fprintf(stderr, "farnolix-server: %s: %s\n", result.outcome.Problem().c_str(),
                 EscapeBytes(command.exportFolder).c_str());
    return 1;
  }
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
    std::fprintf(stderr, "farnolix-server: %s\n", EscapeBytes(outcome.Problem()).c_str());
    return 1;
  }
  std::printf("%s\n", publicKey.c_str());
  return 0;
}

int RunSign(const ServerCommand& command) {
  SignedRelease release;
  Outcome outcome = SignFolder(command.keyFile, command.folder, command.expiresDays, release,
                               FindCodePage(command.names));
  if (!release.warning.empty())
    std::fprintf(stderr, "farnolix-server: warning: %s\n", EscapeBytes(release.warning).c_str());
  if (!outcome.Succeeded()) {
    std::fprintf(stderr, "farnolix-server: %s\n", EscapeBytes(outcome.Problem()).c_str());
    return 1;
  }
  std::printf("release %llu of %zu files signed into %s/%s, taken until %s\n",
              static_cast<unsigned long long>(release.version), release.files,
              EscapeBytes(command.folder).c_str(), kManifestName,
              signature::InstantText(release.expiry).c_str());
  return 0;
}

// What the folder's release needs before keyed programs take all of it.
int RunCheck(const ServerCommand& command) {
  Publication publication;
  if (!ReadPublication(command.folder, publication, {}, FindCodePage(command.names))) {
    std::fprintf(stderr, "farnolix-server: cannot read the folder %s: %s\n",
                 EscapeBytes(command.folder).c_str(), FolderProblem(command.folder).c_str());
    return 2;
  }
  if (!publication.manifestProblem.empty()) {
    std::printf("%s\n", EscapeBytes(publication.manifestProblem).c_str());
    return 1;
  }
  int64_t now = stamp::UtcNow();
  if (!publication.release.present)
    std::printf("no signed release (%s): programs built with the publisher's key take nothing\n",
                kManifestName);
  std::fputs(ReleaseReport(publication, now).c_str(), stdout);
  return ReleaseWouldBeTaken(publication, now) ? 0 : 1;
}

int RunPublicKey(const ServerCommand& command) {
  std::string publicKey;
  Outcome outcome = PublicKeyOf(command.keyFile, publicKey);
  if (!outcome.Succeeded()) {
    std::fprintf(stderr, "farnolix-server: %s\n", EscapeBytes(outcome.Problem()).c_str());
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
  if (command.mode == ServerMode::Export) return RunExport(command);
  if (command.mode == ServerMode::NewKey) return RunNewKey(command);
  if (command.mode == ServerMode::Sign) return RunSign(command);
  if (command.mode == ServerMode::Check) return RunCheck(command);
  if (command.mode == ServerMode::PublicKey) return RunPublicKey(command);
  const CodePage* names = FindCodePage(command.names);
  if (int status = CheckFolderToServe(command, names); status != 0) return status;
  ServeSettings settings;
  settings.folder = command.folder;
  settings.names = names;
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
  return RunUpdateServer(settings);
}

}  // namespace
}  // namespace server

int main(int argc, char** argv) {
  return server::Main(std::vector<std::string>(argv + 1, argv + argc));
}
