// The main routine: banner, then the help, the request for the missing
// arguments, or one update run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace updater {

struct UrlParts {
  std::string hostPart;  // between the scheme prefix and the next "/", port included
  std::string host;
  uint16_t port = 80;
  std::string pagePath;  // from that "/" to the end; empty without one
};

UrlParts SplitUrl(std::string_view url);

// One update run: the flag file, the list, the listed files, the post-update
// command and the outcome line, for the URL and the destination folder.
void UpdateRun(const std::string& url, const std::string& destination);

// Runs once per start; returns the exit status, 0 on every path.
int UpdaterMain();

}  // namespace updater
