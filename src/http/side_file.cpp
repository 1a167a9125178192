#include "http/side_file.h"

#include <charconv>
#include <chrono>
#include <cstdint>
#include <random>
#include <string_view>

#include "platform/file_names.h"

namespace http {

namespace {

// A side file's name has the same length whatever the local file's name (so
// any name the folder can hold can be updated): the prefix, 12 random hex
// digits, 4 hex digits of a check on them, and the suffix. It is created only
// where no file of that name exists yet, and the check tells a side file left
// by a broken-off run from anyone's own file that merely looks alike.
constexpr std::string_view kSidePrefix = "~farnolix-";
constexpr std::string_view kSideSuffix = ".part";
constexpr size_t kSideRandomDigits = 12;
constexpr size_t kSideCheckDigits = 4;
constexpr int kSideNameAttempts = 16;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The check on the random digits: 16 bits of an FNV-1a hash, as hex digits.
std::string SideCheck(std::string_view randomDigits) {
  uint32_t hash = 2166136261u;
  for (char c : std::string_view("farnolix side file")) hash = (hash ^ uint8_t(c)) * 16777619u;
  for (char c : randomDigits) hash = (hash ^ uint8_t(c)) * 16777619u;
  char digits[8];
  std::to_chars_result end =
      std::to_chars(digits, digits + sizeof digits, (hash >> 16) | 0x10000u, 16);
  return std::string(end.ptr - kSideCheckDigits, end.ptr);
}

std::string SideFileName(uint64_t random) {
  char digits[24];
  std::to_chars_result end =
      std::to_chars(digits, digits + sizeof digits, random | (uint64_t(1) << 48), 16);
  std::string_view randomDigits(end.ptr - kSideRandomDigits, kSideRandomDigits);
  return std::string(kSidePrefix) + std::string(randomDigits) + SideCheck(randomDigits) +
         std::string(kSideSuffix);
}

bool IsSideFileName(std::string_view name) {
  constexpr size_t kDigits = kSideRandomDigits + kSideCheckDigits;
  if (name.size() != kSidePrefix.size() + kDigits + kSideSuffix.size() ||
      !name.starts_with(kSidePrefix) || !name.ends_with(kSideSuffix))
    return false;
  std::string_view digits = name.substr(kSidePrefix.size(), kDigits);
  for (char c : digits)
    if (!IsHexDigit(c)) return false;
  return SideCheck(digits.substr(0, kSideRandomDigits)) == digits.substr(kSideRandomDigits);
}

// The random part of side file names, seeded once per run: the system's
// random source costs more than a whole small download.
uint64_t SideRandom() {
  thread_local std::mt19937_64 random = [] {
    std::random_device device;
    return std::mt19937_64((uint64_t(device()) << 32 | device()) ^
                           uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
  }();
  return random();
}

}  // namespace

platform::FileHandle CreateSideFile(const std::string& folder, std::string& side) {
  for (int attempt = 0; attempt < kSideNameAttempts; ++attempt) {
    side = folder + SideFileName(SideRandom());
    platform::FileHandle file = platform::CreateNewFile(side);
    if (file != platform::kNoFile) return file;
    platform::DirectoryEntry existing;
    if (!platform::FindFirstEntry(side, platform::EntryKinds::Any, existing)) break;
  }
  side.clear();
  return platform::kNoFile;
}

void RemoveLeftoverSideFiles(const std::string& besideFile) {
  std::string folder = platform::FolderOf(besideFile);
  std::string pattern = folder + std::string(kSidePrefix) + "*" + std::string(kSideSuffix);
  for (const std::string& name :
       platform::MatchingNames(pattern, platform::EntryKinds::VisibleFiles))
    if (IsSideFileName(name)) platform::RemoveFile(folder + name);
}

}  // namespace http
