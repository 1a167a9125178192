// Linux file times that no file time can hold: a file system such as tmpfs
// keeps times before 1601 and after 30828, which Windows cannot have. They give
// the empty stamp, as an unreadable time does.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/file_time.h"
#include "support/test_files.h"
#include "support/time_zone.h"
#include "sync/file_stamp.h"

namespace syncing {

namespace {

[[maybe_unused]] const bool kZoneSet = UseTestTimeZone();

using platform::kSecondsFrom1601To1970;
constexpr int64_t kLargestFileTimeSeconds = 922337203685;  // 30828-09-14 02:48:05 UTC

// A folder on a file system that holds 64-bit times; empty when there is none.
std::string WideTimeFolder() {
  std::error_code error;
  return std::filesystem::is_directory("/dev/shm", error) ? "/dev/shm" : "";
}

struct OutOfRangeCase {
  const char* name;
  int64_t secondsSince1970;
  const char* stamp;
};

class StampOfLinuxTime : public ::testing::TestWithParam<OutOfRangeCase> {};

TEST_P(StampOfLinuxTime, GivesTheStampOrNothing) {
  std::string folder = WideTimeFolder();
  if (folder.empty()) GTEST_SKIP() << "no file system with 64-bit times";
  std::string path = folder + "/farnolix-stamp-" + std::to_string(getpid()) + ".dat";
  WriteWholeFile(path, "x");
  struct timespec times[2] = {{GetParam().secondsSince1970, 0}, {GetParam().secondsSince1970, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  if (info.st_mtim.tv_sec != GetParam().secondsSince1970) {
    std::filesystem::remove(path);
    GTEST_SKIP() << folder << " does not keep this time";
  }

  EXPECT_EQ(GetFileStamp(path), GetParam().stamp);
  std::filesystem::remove(path);
}

INSTANTIATE_TEST_SUITE_P(
    Times, StampOfLinuxTime,
    ::testing::Values(
        OutOfRangeCase{"Year1500", -14831769600, ""},
        // So far back that the ticks since 1601 wrap round into the range.
        OutOfRangeCase{"ThirtyMillenniaBack", -1000000000000 - kSecondsFrom1601To1970, ""},
        OutOfRangeCase{"OneSecondBefore1601", -kSecondsFrom1601To1970 - 1, ""},
        // 1601-01-01 00:00:00 UTC is 01:00 in the test zone.
        OutOfRangeCase{"First1601Second", -kSecondsFrom1601To1970, "16010101010000"},
        // The local time would lie past the largest file time.
        OutOfRangeCase{"LastFileTimeSecond", kLargestFileTimeSeconds - kSecondsFrom1601To1970, ""},
        OutOfRangeCase{"PastTheLargestFileTime",
                       kLargestFileTimeSeconds - kSecondsFrom1601To1970 + 86400, ""},
        OutOfRangeCase{"FarFuture", INT64_C(1) << 40, ""},
        // A day before the end, the zone's offset still fits: a five-digit year.
        OutOfRangeCase{"DayBeforeTheEnd", kLargestFileTimeSeconds - kSecondsFrom1601To1970 - 86400,
                       "308280913034805"}),
    [](const ::testing::TestParamInfo<OutOfRangeCase>& param) { return param.param.name; });

}  // namespace

}  // namespace syncing
