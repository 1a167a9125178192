#include "platform/posix/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {

constexpr mode_t kOwnerOnly = 0700;

// A folder itself (not a link to one) that belongs to the user.
bool IsOwnFolder(const std::string& path, struct stat& info) {
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid();
}

bool IsClosedToOthers(const struct stat& info) {
  return (info.st_mode & 077) == 0;
}

// The folder of that name, made when missing; an own folder that others may
// enter is closed to them, as nobody else can have put anything into it
// that this run would use (the list file is made anew).
bool TakeNamedFolder(const std::string& path) {
  if (mkdir(path.c_str(), kOwnerOnly) != 0 && errno != EEXIST) return false;
  struct stat info {};
  if (!IsOwnFolder(path, info)) return false;
  return IsClosedToOthers(info) || chmod(path.c_str(), kOwnerOnly) == 0;
}

}  // namespace

std::string PrivateFolder(const std::string& runtimeDir, const std::string& base) {
  struct stat info {};
  if (!runtimeDir.empty() && runtimeDir[0] == '/' && IsOwnFolder(runtimeDir, info) &&
      IsClosedToOthers(info))
    return runtimeDir;
  std::string named = base + "/farnolix-" + std::to_string(geteuid());
  if (TakeNamedFolder(named)) return named;
  // Another user holds the name: a folder of this run's own.
  std::string pattern = named + "-XXXXXX";
  std::vector<char> made(pattern.begin(), pattern.end());
  made.push_back('\0');
  if (mkdtemp(made.data()) == nullptr) return "";
  return made.data();
}

}  // namespace platform
