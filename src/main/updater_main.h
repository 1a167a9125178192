// The main routine: banner, then the help, the request for the missing
// arguments, or one update run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct UrlParts {
  std::string hostPart;  // between the scheme prefix and the next "/", port included
  std::string host;
  uint16_t port = 80;
  std::string pagePath;  // from that "/" to the end; empty without one
};

UrlParts SplitUrl(std::string_view url);

// Runs once per start; returns the exit status, 0 on every path.
int UpdaterMain();
