/*
 * Tests of GetFileStamp and SetFileStamp, which read and set a file's last write time as fourteen
 * local digits under the zone that UseTestTimeZone puts in force. The expected file times are
 * worked out here from the calendar with std::chrono, apart from the routines under test. They are
 * then compared in both directions against the times read and set through the platform layer. Each
 * fixture case gets a fresh folder holding data.dat with known contents, so every test can also
 * check that stamping leaves the bytes as they were.
 */
#include "sync/file_stamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "platform/file_system.h"
#include "platform/file_time.h"
#include "support/test_files.h"
#include "support/time_zone.h"

namespace syncing {

namespace {

using namespace std::chrono;

// The stamps must read back unchanged in a zone with daylight saving, for dates
// of either season.
[[maybe_unused]] const bool kZoneSet = UseTestTimeZone();

using platform::kSecondsFrom1601To1970;
constexpr int64_t kTicksPerSecond = platform::kFileTimeTicksPerSecond;

// Applies the zone's rule to the instant's UTC year. For example, noon UTC in mid-July falls
// between the two last-Sunday changes at 01:00 UTC and gives two hours.
seconds CentralEuropeanOffset(sys_seconds when) {
  year thisYear = year_month_day(floor<days>(when)).year();
  sys_seconds summerStart = sys_days(thisYear / March / Sunday[last]) + hours(1);
  sys_seconds summerEnd = sys_days(thisYear / October / Sunday[last]) + hours(1);
  return when >= summerStart && when < summerEnd ? hours(2) : hours(1);
}

// The offset that every stamp of this run uses: the one in force now.
seconds OffsetNow() {
  // This comes from the real clock, so the expected offset follows the season the tests run in,
  // whatever date is being stamped.
  return CentralEuropeanOffset(floor<seconds>(system_clock::now()));
}

uint64_t FileTimeOf(sys_time<milliseconds> utc) {
  // Moves the epoch from 1970 to 1601 in milliseconds, then turns each millisecond into
  // kTicksPerSecond / 1000 ticks.
  int64_t ms = utc.time_since_epoch().count() + kSecondsFrom1601To1970 * 1000;
  return static_cast<uint64_t>(ms * (kTicksPerSecond / 1000));
}

// The UTC file time of a local date and time under the offset in force now,
// worked out here from the calendar rather than by the routines under test.
uint64_t UtcOfLocal(year_month_day date, hours h, minutes m, seconds s, milliseconds ms) {
  // Subtracts the current offset from the local calendar time. For example, 10:00:05.999 local
  // under a two-hour offset becomes 08:00:05.999 UTC.
  return FileTimeOf(sys_days(date) + h + m + s + ms - OffsetNow());
}

uint64_t LastWriteTime(const std::string& path) {
  platform::DirectoryEntry entry;
  // A failed search marks the test as failed and returns whatever the entry holds.
  EXPECT_TRUE(platform::FindFirstEntry(path, platform::EntryKinds::Any, entry)) << path;
  return entry.lastWriteTime;
}

void SetLastWriteTime(const std::string& path, uint64_t utc) {
  bool writable = false;
  // If the file cannot be opened, the ASSERT leaves this helper before any time is set.
  platform::FileHandle file = platform::OpenFileForTimes(path, writable);
  ASSERT_NE(file, platform::kNoFile) << path;
  EXPECT_TRUE(writable && platform::SetFileTimes(file, utc));
  platform::CloseFile(file);
}

// Checks that the platform's conversion applies the offset in force now to the present date, a
// winter date and a summer date alike, and that converting back gives the same UTC time.
TEST(StampTimeZone, OneOffsetInForceForEveryDate) {
  sys_seconds now = floor<seconds>(system_clock::now());
  int64_t expected = duration_cast<seconds>(CentralEuropeanOffset(now)).count() * kTicksPerSecond;
  sys_seconds winter = sys_days(2026y / January / 15) + hours(12);
  sys_seconds summer = sys_days(2026y / July / 15) + hours(12);
  for (sys_seconds when : {now, winter, summer}) {
    uint64_t utc = FileTimeOf(when);
    uint64_t local = 0;
    uint64_t back = 0;
    ASSERT_TRUE(platform::UtcToLocalFileTime(utc, local));
    EXPECT_EQ(static_cast<int64_t>(local - utc), expected)
        << "the stamp tests need TZ=" << kTestTimeZone << " in the test's environment";
    ASSERT_TRUE(platform::LocalToUtcFileTime(local, back));
    EXPECT_EQ(back, utc);
  }
}

// Each test gets its own folder and a file with known contents. folder must stay declared before
// file, because file's initialiser uses it.
class FileStamp : public ::testing::Test {
 protected:
  TempFolder folder;
  std::string file = folder.Path("data.dat");
  void SetUp() override { WriteWholeFile(file, "contents"); }
};

struct StampCase {
  const char* given;
  const char* readBack;
};

class StampRoundTrip : public FileStamp, public ::testing::WithParamInterface<StampCase> {};

TEST_P(StampRoundTrip, ReadsBackWhatWasSet) {
  SetFileStamp(file, GetParam().given);
  EXPECT_EQ(GetFileStamp(file), GetParam().readBack);
  EXPECT_EQ(ReadWholeFile(file), "contents");
}

// Covers both seasons, the skipped and repeated hours of the zone's changes, a leap day, local
// midnight at 1970, a date before it, and years past 32-bit seconds. Each reads back exactly as
// given.
INSTANTIATE_TEST_SUITE_P(
    EveryValidStamp, StampRoundTrip,
    ::testing::Values(StampCase{"20261214183000", "20261214183000"},  // winter
                      StampCase{"20260715123456", "20260715123456"},  // summer
                      StampCase{"20260329023000", "20260329023000"},  // the hour summer skips
                      StampCase{"20261025023000", "20261025023000"},  // the hour that repeats
                      StampCase{"20240229235959", "20240229235959"},
                      StampCase{"19700101000000", "19700101000000"},  // 1969 in UTC
                      StampCase{"19500615000001", "19500615000001"},
                      StampCase{"20380119031408", "20380119031408"},  // past 32-bit seconds
                      StampCase{"22001231235959", "22001231235959"}));

// Digits are read by position. Missing time fields become zero, digits past the fourteenth are
// ignored, and a space inside a two-digit slot still reads, as '2026 715 8 0 5' gives month 7, day
// 15, hour 8, minute 0 and second 5.
INSTANTIATE_TEST_SUITE_P(GroupsByPosition, StampRoundTrip,
                         ::testing::Values(StampCase{"20260715", "20260715000000"},  // midnight
                                           StampCase{"2026071512", "20260715120000"},
                                           StampCase{"20260715123456 ", "20260715123456"},
                                           StampCase{"20260715123456789", "20260715123456"},
                                           StampCase{"2026 715 8 0 5", "20260715080005"}));

class InvalidStamp : public FileStamp, public ::testing::WithParamInterface<const char*> {};

TEST_P(InvalidStamp, LeavesTheTimesUnchanged) {
  SetFileStamp(file, "20200202020202");
  SetFileStamp(file, GetParam());
  EXPECT_EQ(GetFileStamp(file), "20200202020202");
  EXPECT_EQ(ReadWholeFile(file), "contents");
}

// Invalid stamps here are a month of 13 or 0, a day of 0, April 31, February 29 in a non-leap
// year, hour 24, minute or second 60, a year before 1601, no month or day, letters, and a dash.
INSTANTIATE_TEST_SUITE_P(FieldsOutOfRange, InvalidStamp,
                         ::testing::Values("20261301000000", "20260001000000", "20260100000000",
                                           "20260431000000", "20250229000000", "20260715240000",
                                           "20260715126000", "20260715123460", "16001231120000", "",
                                           "2026", "abcdefghijklmn", "2026-1-1000000"));

TEST_F(FileStamp, MissingFileIsCreatedEmptyWithTheStamp) {
  std::string created = folder.Path("new.dat");
  SetFileStamp(created, "20260715123456");
  EXPECT_EQ(ReadWholeFile(created), "");
  EXPECT_TRUE(FileExists(created));
  EXPECT_EQ(GetFileStamp(created), "20260715123456");
}

TEST_F(FileStamp, FileInAMissingFolderIsNotCreated) {
  SetFileStamp(folder.Path() + "\\nowhere\\new.dat", "20260715123456");
  EXPECT_FALSE(FileExists(folder.Path("nowhere")));
}

TEST_F(FileStamp, ReadOnlyFileKeepsItsTimes) {
  SetFileStamp(file, "20200202020202");
  namespace fs = std::filesystem;
  // Removing every write bit makes the file read-only; the stamp set just before must survive the
  // attempt.
  fs::permissions(file, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
  SetFileStamp(file, "20260715123456");
  EXPECT_EQ(GetFileStamp(file), "20200202020202");
  // Owner write is given back before the folder is removed at the end of the test.
  fs::permissions(file, fs::perms::owner_write, fs::perm_options::add);
}

// The stamp against the file system's own times, both ways: milliseconds are
// cut off, and the time set is the local time moved by the offset in force now.
class StampAgainstFileSystem : public FileStamp,
                               public ::testing::WithParamInterface<year_month_day> {};

// The first half sets a raw time of 10:00:05.999 local and expects the stamp to drop the
// milliseconds. The second half sets a stamp and expects exactly that local time, with zero
// milliseconds, converted to UTC under the current offset.
TEST_P(StampAgainstFileSystem, MillisecondsCutAndOffsetOfNow) {
  year_month_day date = GetParam();
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04d%02u%02u", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));

  SetLastWriteTime(file, UtcOfLocal(date, hours(10), minutes(0), seconds(5), milliseconds(999)));
  EXPECT_EQ(GetFileStamp(file), std::string(digits) + "100005");

  SetFileStamp(file, std::string(digits) + "235958");
  EXPECT_EQ(LastWriteTime(file),
            UtcOfLocal(date, hours(23), minutes(59), seconds(58), milliseconds(0)));
}

INSTANTIATE_TEST_SUITE_P(BothSeasons, StampAgainstFileSystem,
                         ::testing::Values(2026y / January / 15, 2026y / July / 15));

// What a find-first search for the path finds gives the stamp.
struct LookupCase {
  const char* path;  // inside the test's folder
  const char* stamp;
};

class StampLookup : public FileStamp, public ::testing::WithParamInterface<LookupCase> {};

// data.dat and sub/inner.dat get different stamps, so each case shows which entry the search
// found.
TEST_P(StampLookup, GivesTheStampOfWhatTheSearchFinds) {
  std::filesystem::create_directory(folder.Path("sub"));
  WriteWholeFile(folder.Path("sub/inner.dat"), "");
  SetFileStamp(file, "20260715123456");
  SetFileStamp(folder.Path() + "\\sub\\inner.dat", "20250101000000");
  EXPECT_EQ(GetFileStamp(folder.Path() + "\\" + GetParam().path), GetParam().stamp);
}

// The wildcards ? and * all match data.dat. A path ending in a separator, a pattern with no match,
// a missing file and a missing folder each give the empty stamp.
INSTANTIATE_TEST_SUITE_P(Paths, StampLookup,
                         ::testing::Values(LookupCase{"data.dat", "20260715123456"},
                                           LookupCase{"dat?.dat", "20260715123456"},
                                           LookupCase{"d*", "20260715123456"},
                                           LookupCase{"*.dat", "20260715123456"},
                                           LookupCase{"sub\\inner.dat", "20250101000000"},
                                           LookupCase{"sub\\", ""}, LookupCase{"z*.dat", ""},
                                           LookupCase{"missing.dat", ""},
                                           LookupCase{"nowhere\\data.dat", ""}));

// The local stamp of a UTC time under the offset in force now.
std::string LocalStamp(sys_seconds utc) {
  // Adds the current offset, then splits the day from the time of day. For example, 22:30:00 UTC
  // under a two-hour offset prints as 00:30:00 of the next day.
  sys_seconds local = utc + OffsetNow();
  year_month_day date(floor<days>(local));
  hh_mm_ss<seconds> time(local - floor<days>(local));
  char text[64];
  std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  return text;
}

TEST_F(FileStamp, FolderGivesItsOwnStamp) {
  std::string sub = folder.Path("sub");
  std::filesystem::create_directory(sub);
  // to_sys turns the file clock's time into system time, so it can be cut to whole seconds as the
  // stamp is.
  auto written =
      std::filesystem::file_time_type::clock::to_sys(std::filesystem::last_write_time(sub));
  // A folder named without a trailing separator is found like a file and gives its own write time.
  EXPECT_EQ(GetFileStamp(folder.Path() + "\\sub"), LocalStamp(floor<seconds>(written)));
}

}  // namespace

}  // namespace syncing
