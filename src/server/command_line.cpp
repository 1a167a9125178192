/*
 * Turns the server's arguments into one ServerCommand and names the first mistake in them.
 * MistakeOf walks the arguments once, checking each option's value as it comes and recording which
 * options were given. After the walk it checks the mode against those options and the FOLDER
 * count. ParseServerCommand wraps the resulting line in an Outcome. The address and page helpers
 * below are also used outside the parse to split --listen and to print the page's address.
 */
#include "server/command_line.h"

#include <algorithm>
#include <cstdint>

#include "platform/listen.h"
#include "server/code_page.h"
#include "server/request_log.h"
#include "server/signing.h"

namespace server {

const char kServerUsage[] =
    "usage: farnolix-server [--listen HOST:PORT] [--page PATH] [--timeout SECONDS]\n"
    "                       [--rescan SECONDS] [--settle SECONDS] [--names CODEPAGE]\n"
    "                       [--log-format farnolix|combined] [--max-connections N]\n"
    "                       [--max-per-address N] [--zone ZONE] [--state DIR] FOLDER\n"
    "       farnolix-server --export OUT [--page PATH] [--names CODEPAGE]\n"
    "                       [--settle SECONDS] [--zone ZONE] [--state DIR] FOLDER\n"
    "       farnolix-server --new-key KEYFILE\n"
    "       farnolix-server --sign KEYFILE [--expires DAYS] [--names CODEPAGE]\n"
    "                       [--zone ZONE] [--state DIR] FOLDER\n"
    "       farnolix-server --check [--names CODEPAGE] [--zone ZONE] [--state DIR] FOLDER\n"
    "       farnolix-server --public-key KEYFILE\n"
    "       farnolix-server --help | --version\n"
    "\n"
    "Publishes FOLDER as an update page: PATH answers the update list, and\n"
    "PATH?FITX=NAME each listed file. Defaults: --listen 127.0.0.1:8080, --page /llista;\n"
    "an IPv6 address goes in brackets ([::1]:8080, [::]:8080 for every interface);\n"
    "port 0 picks a free port. --timeout is the time a client has to send its\n"
    "request (10 seconds). Folders whose changes the system does not report\n"
    "(network file systems, folders it cannot watch) are read again every\n"
    "--rescan seconds (60). A file that changes while the server runs is listed\n"
    "again once it has been quiet for --settle seconds (2; 0 lists it at once).\n"
    "The server runs until SIGINT or SIGTERM; SIGHUP reads the folder again.\n"
    "--names lists the folder's UTF-8 names in the code page that the Windows\n"
    "clients name files in (windows-1252 or 850) and takes requests in it; a\n"
    "name the code page cannot hold is left out. Without it names go out as\n"
    "stored.\n"
    "--zone gives the time zone the list's stamps are in (the customers' zone,\n"
    "such as Europe/Madrid); without it TZ does. --state names the publication's\n"
    "state folder, which keeps its zone and the time each listed version went\n"
    "out with, so that a file that changes is always listed later than before,\n"
    "across restarts and exports: give every run of one folder the same one.\n"
    "The first zone a state folder takes is the publication's; another is\n"
    "refused. Without --state the run keeps them while it lasts.\n"
    "--log-format combined writes the request log on the standard error in the\n"
    "combined log format of web log tools instead of the server's own.\n"
    "--max-connections is the most connections open at once (half the open\n"
    "files the system allows the server, less 64); past it a new connection\n"
    "takes the place of the one that has waited longest for its request, or\n"
    "gets 503 when none waits. --max-per-address is the most from one client\n"
    "address (half of --max-connections); past it a connection gets 503.\n"
    "--export writes the same publication into OUT as static files with a\n"
    "configuration snippet for nginx; it waits for files changed in the last\n"
    "--settle seconds.\n"
    "--new-key writes a new private signing key into KEYFILE (readable by its\n"
    "owner only) and prints the public key that programs are built with.\n"
    "--sign signs FOLDER's files as they are now with the key in KEYFILE as\n"
    "the folder's next release, taken for DAYS days (30), into\n"
    "FOLDER/.farnolix-signatures; serving and --export then list the release.\n"
    "With --names it signs the names as listed in that code page: serve and\n"
    "export with the same --names.\n"
    "--check tells which files need signing again and when the release\n"
    "expires; it exits with 1 when programs would not take the release.\n"
    "--public-key prints the public key of the private key in KEYFILE.\n";

// Printed after the line that names a mistake.
const char kServerTryHelp[] = "Try 'farnolix-server --help'.";

// FARNOLIX_VERSION comes from the build as a string literal, which is joined to the name at
// compile time.
const char kServerVersion[] = "farnolix-server " FARNOLIX_VERSION;

namespace {

// A whole number from 1 (or 0) to 999999.
bool ParseSeconds(const std::string& text, int& seconds, bool zeroTaken = false) {
  // At most six digits, so value stays at or below 999999 and cannot overflow an int. Leading
  // zeros pass: "007" gives 7, and "000" gives 0, which is refused unless zeroTaken.
  if (text.empty() || text.size() > 6) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // Zero is refused by default, so every caller but --settle gets at least 1.
  if (value == 0 && !zeroTaken) return false;
  seconds = value;
  return true;
}

// Only bytes that mean the same escaped or not, so that the page matches as
// sent in every client and in nginx's configuration alike.
bool IsPlainPagePath(const std::string& page) {
  // Anything outside letters, digits and / . _ ~ - fails, including '%', '?', '#' and spaces, so
  // no percent-escaping or query can reach the configured page.
  if (page.empty() || page[0] != '/') return false;
  for (char c : page) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '/' || c == '.' || c == '_' || c == '~' || c == '-';
    if (!plain) return false;
  }
  return true;
}

// A page that nginx and every client reach only as written: no empty, "." or
// ".." part, which they would fold into another path ("//llista", "/x/../llista",
// "/llista/." all lead to "/llista" there, while the server would take them as
// written). The root "/" alone is a page.
bool IsCanonicalPagePath(const std::string& page) {
  // Each loop turn takes the part after a '/' up to the next one. For "/llista" the part "llista"
  // ends at 7 and start becomes 8, past the size, so it passes. For "/llista/" start reaches 8 ==
  // size and yields an empty part, so it fails.
  if (page == "/") return true;
  for (size_t start = 1; start <= page.size();) {
    size_t end = std::min(page.find('/', start), page.size());
    std::string part = page.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Used only to suggest a near spelling of an unknown option. The short "-h" is not in it.
constexpr const char* kOptions[] = {
    "--listen",          "--page",   "--timeout", "--export",
    "--new-key",         "--sign",   "--expires", "--check",
    "--public-key",      "--help",   "--version", "--names",
    "--log-format",      "--rescan", "--settle",  "--max-connections",
    "--max-per-address", "--zone",   "--state"};

// The number of single-byte insertions, deletions, replacements and swaps of
// two neighbours that turn one text into the other.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i bytes of a and the first j bytes of b. The first
  // row and column count pure insertions and deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap of two neighbours costs 1: "ab" to "ba" is 1 here rather than the 2 that
      // replacements alone would give.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The known option that the mistyped one is a near spelling of: one slip in a
// name of up to six letters, two in a longer one, and nearer than any other
// option. None when no option is that near: an option of another meaning
// (--port for --export) is never offered.
std::string NearestOption(const std::string& option) {
  std::string nearest;
  // SIZE_MAX lets the first option within its allowance become the best.
  size_t best = SIZE_MAX;
  bool tie = false;
  for (const char* known : kOptions) {
    std::string name = known;
    // Letters after the leading "--": "--listen" has 6, so one slip is allowed, and "--listn"
    // (distance 1) is offered. "--port" is 2 insertions from "--export" (6 letters), so it is not.
    size_t letters = name.size() - 2;
    size_t allowed = letters <= 6 ? 1 : 2;
    size_t distance = EditDistance(option, name);
    // Options farther than the best so far are skipped. One at the same distance marks a tie, and
    // a strictly nearer one clears any tie.
    if (distance > allowed || distance > best) continue;
    tie = distance == best;
    if (distance < best) nearest = name;
    best = distance;
  }
  // Two options equally near means no suggestion at all.
  return tie ? "" : nearest;
}

std::string UnknownOption(const std::string& option) {
  std::string nearest = NearestOption(option);
  if (!nearest.empty()) return "unknown option " + option + " (did you mean " + nearest + "?)";
  return "unknown option " + option;
}

}  // namespace

bool SplitListenAddress(const std::string& listen, std::string& host, uint16_t& port) {
  size_t colon = listen.rfind(':');
  // The last colon separates the port, so "[::1]:8080" splits before 8080. A colon at 0 means an
  // empty host.
  if (colon == std::string::npos || colon == 0) return false;
  std::string digits = listen.substr(colon + 1);
  // Five digits keep value within 99999, well inside uint32_t, before the range check.
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return false;
  std::string hostPart = listen.substr(0, colon);
  // hostPart is non-empty here because colon is above 0.
  if (hostPart.front() == '[') {
    // The brackets hold an IPv6 address and nothing else.
    platform::IpAddress address;
    if (hostPart.size() < 2 || hostPart.back() != ']' ||
        !platform::ParseIPv6(hostPart.substr(1, hostPart.size() - 2), address))
      return false;
    // The host is handed on without its brackets; HostAndPort adds them back.
    hostPart = hostPart.substr(1, hostPart.size() - 2);
  } else if (hostPart.find_first_of(":[]") != std::string::npos) {
    // An IPv6 address without brackets could not be told from its port.
    return false;
  }
  host = hostPart;
  port = static_cast<uint16_t>(value);
  return true;
}

std::string HostAndPort(const std::string& host, uint16_t port) {
  // Any colon in the host is taken as IPv6 and bracketed.
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string PageUrl(const std::string& host, uint16_t port, const std::string& page) {
  std::string shown = host;
  platform::IpAddress address;
  if (host == "0.0.0.0")
    shown = "127.0.0.1";
  else if (platform::ParseIPv6(host, address) && platform::IsUnspecified(address))
    shown = "::1";
  return "http://" + HostAndPort(shown, port) + page;
}

namespace {

// The one line that names the command's mistake; the empty text when it is
// sound.
std::string MistakeOf(const std::vector<std::string>& arguments, ServerCommand& command) {
  // The command starts again from its defaults, so a reused ServerCommand keeps nothing from
  // before.
  command = {};
  std::vector<std::string> folders;
  bool listenGiven = false;
  bool timeoutGiven = false;
  bool settleGiven = false;
  bool pageGiven = false;
  bool namesGiven = false;
  bool logFormatGiven = false;
  bool expiresGiven = false;
  bool limitGiven = false;
  bool publicationGiven = false;
  bool optionsEnded = false;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& given = arguments[i];
    // A lone "-" is not an option and becomes a FOLDER. After "--" nothing is an option.
    bool isOption = !optionsEnded && given.size() > 1 && given[0] == '-';
    if (isOption && given == "--") {
      optionsEnded = true;  // what follows is a FOLDER, even if it begins with -
      continue;
    }
    // --name=value is --name value.
    size_t equals = isOption && given.starts_with("--") ? given.find('=') : std::string::npos;
    std::string argument = given.substr(0, equals);
    // Help and version end the parse at once: arguments after them are not checked, though a
    // mistake before them has already returned.
    if (isOption && (argument == "--help" || argument == "-h" || argument == "--version")) {
      if (equals != std::string::npos) return argument + " takes no value";
      command.mode = argument == "--version" ? ServerMode::Version : ServerMode::Help;
      return "";
    }
    if (isOption && argument == "--check") {
      if (equals != std::string::npos) return "--check takes no value";
      // The mode options all refuse a mode already set. Any two of them fail whichever comes
      // first, and so does any one given twice.
      if (command.mode != ServerMode::Serve)
        return "one of --export, --new-key, --sign, --check and --public-key, once";
      command.mode = ServerMode::Check;
      continue;
    }
    bool takesValue = argument == "--listen" || argument == "--page" || argument == "--export" ||
                      argument == "--timeout" || argument == "--new-key" || argument == "--sign" ||
                      argument == "--rescan" || argument == "--settle" || argument == "--names" ||
                      argument == "--log-format" || argument == "--expires" ||
                      argument == "--public-key" || argument == "--max-connections" ||
                      argument == "--max-per-address" || argument == "--zone" ||
                      argument == "--state";
    if (isOption && takesValue) {
      // A value-taking option with no '=' must have a following argument. That argument is taken
      // as the value even if it starts with '-'.
      if (equals == std::string::npos && i + 1 >= arguments.size())
        return argument + " needs a value";
      // "--page=" yields an empty value, which each option's own check then judges.
      std::string value = equals != std::string::npos ? given.substr(equals + 1) : arguments[++i];
      if (argument == "--listen") {
        std::string host;
        uint16_t port = 0;
        if (!SplitListenAddress(value, host, port))
          return "--listen takes HOST:PORT or [IPV6]:PORT, not " + value;
        command.listen = value;
        listenGiven = true;
      } else if (argument == "--page") {
        if (!IsPlainPagePath(value))
          return "--page takes a path that begins with / and holds only letters, digits and "
                 "/ . _ ~ -";
        if (!IsCanonicalPagePath(value))
          return "--page takes a path without an empty, . or .. part: not " + value;
        command.page = value;
        pageGiven = true;
      } else if (argument == "--export" || argument == "--new-key" || argument == "--sign" ||
                 argument == "--public-key") {
        if (command.mode != ServerMode::Serve)
          return "one of --export, --new-key, --sign, --check and --public-key, once";
        if (argument == "--export") {
          command.mode = ServerMode::Export;
          command.exportFolder = value;
        } else {
          command.mode = argument == "--new-key" ? ServerMode::NewKey
                         : argument == "--sign"  ? ServerMode::Sign
                                                 : ServerMode::PublicKey;
          command.keyFile = value;
        }
      } else if (argument == "--names") {
        if (FindCodePage(value) == nullptr)
          return "--names takes a code page (" + KnownCodePages() + "), not " + value;
        command.names = value;
        namesGiven = true;
      } else if (argument == "--zone" || argument == "--state") {
        // Empty zone or state would mean "not given" in ServerCommand, so an explicit empty value
        // is refused.
        if (value.empty()) return argument + " needs a value";
        (argument == "--zone" ? command.zone : command.state) = value;
        publicationGiven = true;
      } else if (argument == "--log-format") {
        LogFormat format;
        if (!FindLogFormat(value, format))
          return "--log-format takes farnolix or combined, not " + value;
        command.logFormat = value;
        logFormatGiven = true;
      } else if (argument == "--expires") {
        // Days run from 1 up to kLongestExpiryDays; 0 fails in ParseSeconds.
        if (!ParseSeconds(value, command.expiresDays) || command.expiresDays > kLongestExpiryDays)
          return "--expires takes a whole number of days from 1 to " +
                 std::to_string(kLongestExpiryDays);
        expiresGiven = true;
      } else if (argument == "--rescan") {
        if (!ParseSeconds(value, command.rescanSeconds))
          return "--rescan takes a whole number of seconds";
        timeoutGiven = true;
      } else if (argument == "--max-connections" || argument == "--max-per-address") {
        // ParseSeconds refuses 0 here, so the 0 that stands for the worked-out defaults can only
        // come from leaving the option out.
        if (!ParseSeconds(value, argument == "--max-connections" ? command.maxConnections
                                                                 : command.maxPerAddress))
          return argument + " takes a whole number from 1 to 999999";
        limitGiven = true;
      } else if (argument == "--settle") {
        // Zero is taken for --settle only: it lists a changed file at once.
        if (!ParseSeconds(value, command.settleSeconds, true))
          return "--settle takes a whole number of seconds";
        settleGiven = true;
      } else {
        // Every other value-taking option has its own branch above, so only --timeout reaches
        // here.
        if (!ParseSeconds(value, command.headTimeoutSeconds))
          return "--timeout takes a whole number of seconds";
        timeoutGiven = true;
      }
    } else if (isOption) {
      return UnknownOption(argument);
    } else {
      folders.push_back(given);
    }
  }
  // Checked after the walk, so --expires may come before or after --sign.
  if (expiresGiven && command.mode != ServerMode::Sign) return "--expires goes with --sign only";
  // Key and check modes serve nothing: each serving option is refused, one message per group.
  if (command.mode == ServerMode::NewKey || command.mode == ServerMode::Sign ||
      command.mode == ServerMode::Check || command.mode == ServerMode::PublicKey) {
    if (listenGiven || timeoutGiven || pageGiven || logFormatGiven || limitGiven)
      return "--new-key, --sign, --check and --public-key serve nothing: --listen, --page, "
             "--timeout, --log-format, --max-connections and --max-per-address do not apply";
    // --sign and --check read the names as the server lists them.
    if (namesGiven && (command.mode == ServerMode::NewKey || command.mode == ServerMode::PublicKey))
      return "--new-key and --public-key read no folder: --names does not apply";
    if (publicationGiven &&
        (command.mode == ServerMode::NewKey || command.mode == ServerMode::PublicKey))
      return "--new-key and --public-key read no folder: --zone and --state do not apply";
    if (settleGiven)
      return "--new-key, --sign, --check and --public-key serve nothing: --settle does not apply";
    if (command.mode == ServerMode::NewKey || command.mode == ServerMode::PublicKey) {
      if (!folders.empty())
        return command.mode == ServerMode::NewKey ? "--new-key takes no FOLDER"
                                                  : "--public-key takes no FOLDER";
      // These two modes are complete without a FOLDER, so the FOLDER count below is skipped.
      return "";
    }
  }
  // Serve, Export, Sign and Check all need exactly one FOLDER.
  if (folders.size() != 1) return folders.empty() ? "FOLDER is missing" : "more than one FOLDER";
  command.folder = folders[0];
  // Export still takes --page, --names, --settle, --zone and --state, since they shape the files
  // it writes.
  if (command.mode == ServerMode::Export &&
      (listenGiven || timeoutGiven || logFormatGiven || limitGiven))
    return "--export writes files: --listen, --timeout, --log-format, --max-connections and "
           "--max-per-address do not apply";
  return "";
}

}  // namespace

// On failure the command may hold values filled in before the mistake was found.
Outcome ParseServerCommand(const std::vector<std::string>& arguments, ServerCommand& command) {
  std::string mistake = MistakeOf(arguments, command);
  return mistake.empty() ? Outcome::Done() : Outcome::Failed(mistake);
}

}  // namespace server
