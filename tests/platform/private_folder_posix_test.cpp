// The folder of the user's own for the list file when neither TEMP nor TMPDIR
// names one: never a folder or a name that another user can hold or change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/posix/private_folder.h"
#include "support/test_files.h"

namespace {

constexpr uid_t kOtherUser = 65534;  // nobody

// What may stand in the folder that the program would use.
enum class Entry { Missing, OwnClosed, OwnOpen, OtherUsersFolder, OtherUsersFile, LinkToOwn };

struct FolderCase {
  const char* name;
  bool runtimeDirGiven;  // the runtime folder names the entry; else it is unset
  Entry entry;           // runtime folder, or base/farnolix-UID when none is given
  bool runtimeDirTaken;  // the result is the runtime folder
  bool namedTaken;       // the result is base/farnolix-UID
};

class PrivateFolderTest : public ::testing::TestWithParam<FolderCase> {};

// Makes the entry; false when only the superuser could (another user's).
bool Make(Entry entry, const std::string& path, const std::string& elsewhere) {
  switch (entry) {
    case Entry::Missing:
      return true;
    case Entry::OwnClosed:
      return mkdir(path.c_str(), 0700) == 0;
    case Entry::OwnOpen:
      return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), 0755) == 0;
    case Entry::OtherUsersFolder:
      return geteuid() == 0 && mkdir(path.c_str(), 0700) == 0 &&
             chown(path.c_str(), kOtherUser, kOtherUser) == 0;
    case Entry::OtherUsersFile:
      WriteWholeFile(path, "someone else's");
      return geteuid() == 0 && chown(path.c_str(), kOtherUser, kOtherUser) == 0;
    case Entry::LinkToOwn:
      return mkdir(elsewhere.c_str(), 0700) == 0 && symlink(elsewhere.c_str(), path.c_str()) == 0;
  }
  return false;
}

TEST_P(PrivateFolderTest, TakesOnlyAFolderOfTheUsersOwn) {
  const FolderCase& c = GetParam();
  TempFolder base;
  std::string runtimeDir = base.Path("runtime");
  std::string named = base.Path("farnolix-" + std::to_string(geteuid()));
  std::string entryPath = c.runtimeDirGiven ? runtimeDir : named;
  if (!Make(c.entry, entryPath, base.Path("elsewhere")))
    GTEST_SKIP() << "another user's entry needs the superuser";

  std::string folder = platform::PrivateFolder(c.runtimeDirGiven ? runtimeDir : "", base.Path());

  if (c.runtimeDirTaken)
    EXPECT_EQ(folder, runtimeDir);
  else if (c.namedTaken)
    EXPECT_EQ(folder, named);
  else
    EXPECT_EQ(folder.rfind(named + "-", 0), 0u) << folder;
  struct stat info {};
  ASSERT_EQ(lstat(folder.c_str(), &info), 0) << folder;
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Another user's entry is left as it was.
  if (c.entry == Entry::OtherUsersFile) {
    EXPECT_EQ(ReadWholeFile(entryPath), "someone else's");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PrivateFolderTest,
    ::testing::Values(
        FolderCase{"RuntimeDirOfTheUser", true, Entry::OwnClosed, true, false},
        FolderCase{"RuntimeDirOpenToOthers", true, Entry::OwnOpen, false, true},
        FolderCase{"RuntimeDirOfAnotherUser", true, Entry::OtherUsersFolder, false, true},
        FolderCase{"RuntimeDirALink", true, Entry::LinkToOwn, false, true},
        FolderCase{"RuntimeDirMissing", true, Entry::Missing, false, true},
        FolderCase{"NamedFolderMade", false, Entry::Missing, false, true},
        FolderCase{"NamedFolderKept", false, Entry::OwnClosed, false, true},
        FolderCase{"NamedFolderClosedToOthers", false, Entry::OwnOpen, false, true},
        FolderCase{"NameTakenByAnotherUsersFolder", false, Entry::OtherUsersFolder, false, false},
        FolderCase{"NameTakenByAnotherUsersFile", false, Entry::OtherUsersFile, false, false},
        FolderCase{"NameTakenByALink", false, Entry::LinkToOwn, false, false}),
    [](const ::testing::TestParamInfo<FolderCase>& tested) { return tested.param.name; });

TEST(PrivateFolderTest, RelativeRuntimeDirIsNotTaken) {
  TempFolder base;
  std::string folder = platform::PrivateFolder("runtime", base.Path());
  EXPECT_EQ(folder, base.Path("farnolix-" + std::to_string(geteuid())));
}

}  // namespace
