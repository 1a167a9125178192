// Releases signed as farnolix-server --sign signs them, made in the tests so
// that each case can alter one part: the lines of the list, the release line
// first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ReleasedFile {
  std::string name;
  std::string body;
  int64_t instant = 0;  // UTC, seconds since 1970
};

struct ReleaseSpec {
  std::string secret;  // raw private key
  uint64_t version = 1;
  int64_t expiry = 0;  // UTC instant
  std::vector<ReleasedFile> files;
};

// 2026-07-15 10:34:56 UTC, and an expiry (2100-01-01) well in the future of
// every test run.
constexpr int64_t kReleasedAt = 1784111696;
constexpr int64_t kFarExpiry = 4102444800;  // 2100-01-01

// The release line, then "name TAB stamp TAB field" per file; the stamp of
// field 2 is the instant's UTC digits, which a keyed program does not read.
std::vector<std::string> ReleaseLines(const ReleaseSpec& spec);
// The lines joined, each ended by CR LF.
std::string ListOf(const std::vector<std::string>& lines);
