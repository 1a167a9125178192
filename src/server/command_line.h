// The server's command line: one mode per run, with its options.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class ServerMode { Serve, Export, NewKey, Sign, Help };

struct ServerCommand {
  ServerMode mode = ServerMode::Serve;
  std::string listen = "127.0.0.1:8080";
  std::string page = "/llista";
  std::string folder;
  std::string exportFolder;  // for ServerMode::Export
  std::string keyFile;       // for ServerMode::NewKey and ServerMode::Sign
  int headTimeoutSeconds = 10;
  int rescanSeconds = 60;  // folders whose changes the system does not report
};

// Fills the command from the arguments (without the program name). On a
// mistake the result is the message to show; the empty text when it is sound.
std::string ParseServerCommand(const std::vector<std::string>& arguments, ServerCommand& command);

// Splits HOST:PORT; false when the port is no number from 0 to 65535.
bool SplitListenAddress(const std::string& listen, std::string& host, uint16_t& port);

extern const char kServerUsage[];
