// The file system and time conversions that the stamps and the download rely
// on, checked on the system's own files: which entries a search finds, one-step
// replacement, read-only files, and time values that come back unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/file_time.h"
#include "platform/process.h"
#include "support/test_files.h"
#include "support/time_zone.h"

namespace {

[[maybe_unused]] const bool kZoneSet = UseTestTimeZone();

using platform::CalendarTime;
using platform::DirectoryEntry;
using platform::EntryKinds;

std::string Backslashed(const TempFolder& folder, const std::string& name) {
  return folder.Path() + "\\" + name;
}

void MakeReadOnly(const std::string& path, bool readOnly) {
  namespace fs = std::filesystem;
  fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::permissions(path, write, readOnly ? fs::perm_options::remove : fs::perm_options::add);
}

// ---- Directory search -------------------------------------------------------

enum class Found { Nothing, File, Folder };

struct SearchCase {
  const char* name;
  const char* pattern;  // inside the fixture folder
  EntryKinds kinds;
  Found found;
  bool folderMissing = false;  // nothing found because the folder that would hold it is not there
};

// 2001-01-01 00:00 UTC: the plain file's time, which the folder does not have.
constexpr uint64_t kFileTime = 126227808000000000ull;

// The folder holds the plain file "sfile.txt" and the folder "sub"; which of
// them a search found shows in the time it gives.
class FindFirstEntryTest : public testing::TestWithParam<SearchCase> {};

TEST_P(FindFirstEntryTest, FindsOnlyTheKindsAskedFor) {
  const SearchCase& c = GetParam();
  TempFolder folder;
  WriteWholeFile(folder.Path("sfile.txt"), "12345");
  bool writable = false;
  platform::FileHandle file =
      platform::OpenFileForTimes(Backslashed(folder, "sfile.txt"), writable);
  ASSERT_TRUE(platform::SetFileTimes(file, kFileTime));
  platform::CloseFile(file);
  ASSERT_TRUE(platform::MakeDirectory(Backslashed(folder, "sub")));

  DirectoryEntry entry;
  bool found = platform::FindFirstEntry(Backslashed(folder, c.pattern), c.kinds, entry);
  ASSERT_EQ(found, c.found != Found::Nothing);
  EXPECT_EQ(entry.folderMissing, c.folderMissing);
  if (found) {
    EXPECT_EQ(entry.lastWriteTime == kFileTime, c.found == Found::File);
  }
}

const SearchCase kSearches[] = {
    {"FileByName", "sfile.txt", EntryKinds::VisibleFiles, Found::File},
    {"FolderIsNoFile", "sub", EntryKinds::VisibleFiles, Found::Nothing},
    {"FolderWhereFoldersCount", "sub", EntryKinds::VisibleFilesOrDirs, Found::Folder},
    {"FolderForAnyKind", "sub", EntryKinds::Any, Found::Folder},
    // Both names match; the folder is passed over wherever it stands in the list.
    {"WildcardSkipsTheFolder", "s*", EntryKinds::VisibleFiles, Found::File},
    {"QuestionMarks", "sfile.???", EntryKinds::VisibleFiles, Found::File},
    {"NoMatch", "*.dat", EntryKinds::Any, Found::Nothing},
    {"MissingFolder", "none\\sfile.txt", EntryKinds::Any, Found::Nothing, true},
    {"MissingFolderTwoDeep", "none\\deeper\\x.txt", EntryKinds::Any, Found::Nothing, true},
    {"MissingFileInAFolder", "sub\\none.txt", EntryKinds::Any, Found::Nothing},
    {"MissingFile", "none.txt", EntryKinds::Any, Found::Nothing},
    {"TrailingBackslash", "sub\\", EntryKinds::Any, Found::Nothing},
};

INSTANTIATE_TEST_SUITE_P(Searches, FindFirstEntryTest, testing::ValuesIn(kSearches),
                         [](const testing::TestParamInfo<SearchCase>& param) {
                           return std::string(param.param.name);
                         });

// Every match of the kinds asked for, and nothing else.
TEST(MatchingNamesTest, ListsEveryMatchOfTheKinds) {
  TempFolder folder;
  for (const char* name : {"a1.part", "a2.part", "b1.part", "a3.dat"})
    WriteWholeFile(folder.Path(name), "x");
  ASSERT_TRUE(platform::MakeDirectory(Backslashed(folder, "a4.part")));

  std::vector<std::string> files =
      platform::MatchingNames(Backslashed(folder, "a*.part"), EntryKinds::VisibleFiles);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a1.part", "a2.part"}));
  std::vector<std::string> any =
      platform::MatchingNames(Backslashed(folder, "a?.part"), EntryKinds::Any);
  std::sort(any.begin(), any.end());
  EXPECT_EQ(any, (std::vector<std::string>{"a1.part", "a2.part", "a4.part"}));
  EXPECT_TRUE(platform::MatchingNames(Backslashed(folder, "none\\*"), EntryKinds::Any).empty());
}

// A hidden flag file must never count as found for the visible kinds. Only a
// system with a hidden attribute and the attrib command can set this up.
TEST(FindFirstEntryHiddenTest, HiddenFileIsFoundOnlyForAnyKind) {
  TempFolder folder;
  std::string path = Backslashed(folder, "FARNOLIX.FLG");
  WriteWholeFile(folder.Path("FARNOLIX.FLG"), "flag");
  if (!platform::RunAndWait("attrib +h \"" + path + "\""))
    GTEST_SKIP() << "files here have no hidden attribute";

  DirectoryEntry entry;
  EXPECT_TRUE(platform::FindFirstEntry(path, EntryKinds::Any, entry));
  EXPECT_FALSE(platform::FindFirstEntry(path, EntryKinds::VisibleFiles, entry));
  EXPECT_FALSE(platform::FindFirstEntry(path, EntryKinds::VisibleFilesOrDirs, entry));
}

// ---- Replacing and creating files --------------------------------------------

TEST(MoveOverTest, ReplacesAnExistingTargetAndLeavesNoSource) {
  TempFolder folder;
  WriteWholeFile(folder.Path("new.part"), "new contents");
  WriteWholeFile(folder.Path("list.txt"), "old");

  ASSERT_TRUE(platform::MoveOver(Backslashed(folder, "new.part"), Backslashed(folder, "list.txt")));
  EXPECT_EQ(ReadWholeFile(folder.Path("list.txt")), "new contents");
  EXPECT_FALSE(FileExists(folder.Path("new.part")));
}

// Windows never replaces a read-only file, whoever runs the program; the other
// systems, and Wine run by an administrator, must not either.
TEST(MoveOverTest, ReadOnlyTargetIsNeverReplaced) {
  TempFolder folder;
  WriteWholeFile(folder.Path("new.part"), "new contents");
  WriteWholeFile(folder.Path("fixed.dat"), "old");
  MakeReadOnly(folder.Path("fixed.dat"), true);

  EXPECT_FALSE(
      platform::MoveOver(Backslashed(folder, "new.part"), Backslashed(folder, "fixed.dat")));
  EXPECT_EQ(ReadWholeFile(folder.Path("fixed.dat")), "old");
  EXPECT_EQ(ReadWholeFile(folder.Path("new.part")), "new contents");
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(folder.Path("fixed.dat")).permissions() & fs::perms::owner_write,
            fs::perms::none)
      << "the file stays read-only";
  MakeReadOnly(folder.Path("fixed.dat"), false);  // so that the folder can go
}

TEST(MoveOverTest, MissingSourceLeavesTheTargetAlone) {
  TempFolder folder;
  WriteWholeFile(folder.Path("list.txt"), "old");

  EXPECT_FALSE(
      platform::MoveOver(Backslashed(folder, "gone.part"), Backslashed(folder, "list.txt")));
  EXPECT_EQ(ReadWholeFile(folder.Path("list.txt")), "old");
}

TEST(CreateNewFileTest, NeverOpensAnExistingFile) {
  TempFolder folder;
  WriteWholeFile(folder.Path("kept.txt"), "kept");

  platform::FileHandle file = platform::CreateNewFile(Backslashed(folder, "kept.txt"));
  EXPECT_EQ(file, platform::kNoFile);
  platform::CloseFile(file);
  EXPECT_EQ(ReadWholeFile(folder.Path("kept.txt")), "kept");
}

// ---- Opening a file to set its times -----------------------------------------

// A read-only file still opens, for reading, and tells that its times are not
// to be set; it is neither emptied nor made writable.
TEST(OpenFileForTimesTest, ReadOnlyFileOpensForReadingOnly) {
  TempFolder folder;
  WriteWholeFile(folder.Path("fixed.dat"), "data");
  MakeReadOnly(folder.Path("fixed.dat"), true);

  bool writable = true;
  platform::FileHandle file =
      platform::OpenFileForTimes(Backslashed(folder, "fixed.dat"), writable);
  EXPECT_NE(file, platform::kNoFile);
  EXPECT_FALSE(writable);
  EXPECT_EQ(platform::FileLength(file), 4);
  platform::CloseFile(file);
  EXPECT_EQ(ReadWholeFile(folder.Path("fixed.dat")), "data");
  MakeReadOnly(folder.Path("fixed.dat"), false);  // so that the folder can go
}

TEST(OpenFileForTimesTest, MissingFileIsCreatedEmptyAndWritable) {
  TempFolder folder;
  bool writable = false;
  platform::FileHandle file = platform::OpenFileForTimes(Backslashed(folder, "new.dat"), writable);
  ASSERT_NE(file, platform::kNoFile);
  EXPECT_TRUE(writable);
  EXPECT_EQ(platform::FileLength(file), 0);
  platform::CloseFile(file);
  EXPECT_TRUE(FileExists(folder.Path("new.dat")));
}

TEST(OpenFileForTimesTest, FileInAMissingFolderIsNotOpened) {
  TempFolder folder;
  bool writable = true;
  EXPECT_EQ(platform::OpenFileForTimes(Backslashed(folder, "none\\new.dat"), writable),
            platform::kNoFile);
}

// ---- Reading at an offset ------------------------------------------------------

// A read at an offset takes the bytes from there on and leaves the file's own
// position where it was, so that the reads in order go on unchanged; at and
// past the end it takes nothing, without a failure.
TEST(ReadFromFileAtTest, ReadsFromTheOffsetAndKeepsThePosition) {
  TempFolder folder;
  WriteWholeFile(folder.Path("body.dat"), "0123456789");
  platform::FileHandle file = platform::OpenFileRead(Backslashed(folder, "body.dat"));
  ASSERT_NE(file, platform::kNoFile);
  char bytes[8] = {};
  size_t got = 0;
  ASSERT_TRUE(platform::ReadFromFile(file, bytes, 2, got));
  EXPECT_EQ(std::string(bytes, got), "01");

  const struct {
    uint64_t offset;
    size_t count;
    std::string expected;
  } reads[] = {{6, 8, "6789"}, {0, 3, "012"}, {10, 4, ""}, {4000000000ull, 4, ""}};
  for (const auto& read : reads) {
    got = 99;
    EXPECT_TRUE(platform::ReadFromFileAt(file, bytes, read.count, read.offset, got)) << read.offset;
    EXPECT_EQ(std::string(bytes, got), read.expected) << read.offset;
  }
  ASSERT_TRUE(platform::ReadFromFile(file, bytes, 3, got));
  EXPECT_EQ(std::string(bytes, got), "234") << "the position moved";
  platform::CloseFile(file);
}

// ---- File times ------------------------------------------------------------

// A calendar date and time, named for the test's name.
struct CalendarCase {
  const char* name;
  CalendarTime calendar;
};

std::string CaseName(const testing::TestParamInfo<CalendarCase>& param) {
  return param.param.name;
}

class FileTimeTest : public testing::TestWithParam<CalendarCase> {};

// Calendar fields, file time, local and back, and the time a file carries.
TEST_P(FileTimeTest, ComesBackUnchanged) {
  const CalendarTime& c = GetParam().calendar;
  uint64_t fileTime = 0;
  ASSERT_TRUE(platform::CalendarToFileTime(c, fileTime));
  CalendarTime back;
  ASSERT_TRUE(platform::FileTimeToCalendar(fileTime, back));
  EXPECT_EQ(back.year, c.year);
  EXPECT_EQ(back.month, c.month);
  EXPECT_EQ(back.day, c.day);
  EXPECT_EQ(back.hour, c.hour);
  EXPECT_EQ(back.minute, c.minute);
  EXPECT_EQ(back.second, c.second);
  EXPECT_EQ(back.milliseconds, c.milliseconds);

  uint64_t utc = 0, local = 0;
  ASSERT_TRUE(platform::LocalToUtcFileTime(fileTime, utc));
  ASSERT_TRUE(platform::UtcToLocalFileTime(utc, local));
  EXPECT_EQ(local, fileTime);

  TempFolder folder;
  std::string path = Backslashed(folder, "stamped.dat");
  bool writable = false;
  platform::FileHandle file = platform::OpenFileForTimes(path, writable);
  ASSERT_NE(file, platform::kNoFile);
  EXPECT_TRUE(platform::SetFileTimes(file, utc));
  platform::CloseFile(file);
  DirectoryEntry entry;
  ASSERT_TRUE(platform::FindFirstEntry(path, EntryKinds::VisibleFiles, entry));
  EXPECT_EQ(entry.lastWriteTime, utc);
}

const CalendarCase kTimes[] = {
    {"Winter", {2024, 1, 15, 10, 0, 5, 0}},
    {"Summer", {2024, 7, 15, 10, 0, 5, 0}},
    {"LeapDay", {2024, 2, 29, 23, 59, 59, 0}},
    {"MillisecondsKept", {2023, 3, 26, 2, 30, 5, 999}},
    {"Before1970", {1969, 12, 31, 23, 59, 59, 500}},
    {"TwoDigitYearBoundary", {1999, 12, 31, 23, 59, 59, 0}},
};

INSTANTIATE_TEST_SUITE_P(Times, FileTimeTest, testing::ValuesIn(kTimes), CaseName);

// The local time moves every date by the offset in force now, whatever season
// the date itself lies in: in the test zone one or two hours east.
TEST(FileTimeOffsetTest, OneOffsetForEveryDate) {
  uint64_t winter = 0, summer = 0, winterLocal = 0, summerLocal = 0;
  ASSERT_TRUE(platform::CalendarToFileTime({2024, 1, 15, 12, 0, 0, 0}, winter));
  ASSERT_TRUE(platform::CalendarToFileTime({2024, 7, 15, 12, 0, 0, 0}, summer));
  ASSERT_TRUE(platform::UtcToLocalFileTime(winter, winterLocal));
  ASSERT_TRUE(platform::UtcToLocalFileTime(summer, summerLocal));
  int64_t offset = static_cast<int64_t>(winterLocal - winter);
  EXPECT_EQ(offset, static_cast<int64_t>(summerLocal - summer));
  constexpr int64_t kHour = 3600 * 10000000ll;
  EXPECT_TRUE(offset == kHour || offset == 2 * kHour)
      << "the tests need " << kTestTimeZone << " in their environment";
}

// Times at the ends of the range: a move by the offset that would leave the
// range fails instead of wrapping round (the test zone lies east of UTC).
TEST(FileTimeOffsetTest, MovesThatLeaveTheRangeFail) {
  constexpr uint64_t kDay = 86400 * 10000000ull;
  uint64_t moved = 0;
  EXPECT_FALSE(platform::UtcToLocalFileTime(platform::kLargestFileTime, moved));
  EXPECT_FALSE(platform::UtcToLocalFileTime(platform::kLargestFileTime + 1, moved));
  EXPECT_FALSE(platform::UtcToLocalFileTime(UINT64_MAX, moved));
  EXPECT_TRUE(platform::UtcToLocalFileTime(platform::kLargestFileTime - kDay, moved));
  EXPECT_GT(moved, platform::kLargestFileTime - kDay);
  EXPECT_FALSE(platform::LocalToUtcFileTime(0, moved));
  EXPECT_FALSE(platform::LocalToUtcFileTime(UINT64_MAX, moved));
  EXPECT_TRUE(platform::LocalToUtcFileTime(kDay, moved));
  EXPECT_LT(moved, kDay);
}

class BadCalendarTest : public testing::TestWithParam<CalendarCase> {};

TEST_P(BadCalendarTest, FormsNoFileTime) {
  uint64_t fileTime = 12345;
  EXPECT_FALSE(platform::CalendarToFileTime(GetParam().calendar, fileTime));
}

const CalendarCase kBadCalendars[] = {
    {"MonthZero", {2024, 0, 10, 0, 0, 0, 0}},
    {"Month13", {2024, 13, 10, 0, 0, 0, 0}},
    {"DayZero", {2024, 5, 0, 0, 0, 0, 0}},
    {"Day31InA30DayMonth", {2024, 4, 31, 0, 0, 0, 0}},
    {"February29OfACommonYear", {2023, 2, 29, 0, 0, 0, 0}},
    {"Hour24", {2024, 5, 10, 24, 0, 0, 0}},
    {"Minute60", {2024, 5, 10, 0, 60, 0, 0}},
    {"Second60", {2024, 5, 10, 0, 0, 60, 0}},
    {"NegativeHour", {2024, 5, 10, -1, 0, 0, 0}},
    {"HourThatWrapsIn16Bits", {2024, 5, 10, 65536 + 5, 0, 0, 0}},
    {"YearBefore1601", {1600, 12, 31, 0, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Fields, BadCalendarTest, testing::ValuesIn(kBadCalendars), CaseName);

TEST(FileTimeToCalendarTest, LargestFileTimesAndBeyond) {
  CalendarTime calendar;
  ASSERT_TRUE(platform::FileTimeToCalendar(0x7FFFFFFFFFFFFFFFull, calendar));
  EXPECT_EQ(calendar.year, 30828);
  EXPECT_EQ(calendar.month, 9);
  EXPECT_EQ(calendar.day, 14);
  EXPECT_FALSE(platform::FileTimeToCalendar(0x8000000000000000ull, calendar));
}

}  // namespace
