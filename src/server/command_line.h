// The server's command line: one mode per run, with its options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/outcome.h"

namespace server {

enum class ServerMode { Serve, Export, NewKey, Sign, Check, PublicKey, Help, Version };

struct ServerCommand {
  ServerMode mode = ServerMode::Serve;
  std::string listen = "127.0.0.1:8080";
  std::string page = "/llista";
  std::string folder;
  std::string exportFolder;  // for ServerMode::Export
  std::string keyFile;       // for ServerMode::NewKey, ServerMode::Sign and ServerMode::PublicKey
  int expiresDays = 30;      // for ServerMode::Sign
  int headTimeoutSeconds = 10;
  int rescanSeconds = 60;  // folders whose changes the system does not report
  int settleSeconds = 2;   // a changed file is listed again after this long quiet
  // The code page the list names files in (the folder's names being UTF-8);
  // empty: names go out as stored.
  std::string names;
  // The zone the stamps are in (a TZ value); empty: the one recorded, else TZ.
  std::string zone;
  // The publication's state folder: its zone and what it listed, kept across
  // runs; empty: kept while the run lasts.
  std::string state;
  std::string logFormat = "farnolix";  // or "combined"
  // Connections open at once, and from one client address; 0: the defaults
  // that the server works out from its limit of open files.
  int maxConnections = 0;
  int maxPerAddress = 0;
};

// Fills the command from the arguments (without the program name); an option's
// value follows it as the next argument or after "=" ("--listen=[::]:80"). A
// mistake fails with the one line that names it.
Outcome ParseServerCommand(const std::vector<std::string>& arguments, ServerCommand& command);

// Splits HOST:PORT or [IPV6]:PORT; the host comes without brackets. False when
// the port is no number from 0 to 65535, the host is empty, or an IPv6 address
// is not in brackets or not well-formed.
bool SplitListenAddress(const std::string& listen, std::string& host, uint16_t& port);

// HOST:PORT as an address is written: an IPv6 host in brackets.
std::string HostAndPort(const std::string& host, uint16_t port);

// The page's address for a client on this machine: a listener on every
// interface is named by the loopback address of its family.
std::string PageUrl(const std::string& host, uint16_t port, const std::string& page);

extern const char kServerUsage[];
// What follows a mistake of the command line.
extern const char kServerTryHelp[];
// The program's name and version, one line.
extern const char kServerVersion[];

}  // namespace server
