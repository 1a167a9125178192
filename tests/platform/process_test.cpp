// Starting the post-update command: the first word of the command line is
// found in the current directory, run to its end before the call returns, and
// a command that is not found starts nothing.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

// Runs the test in its own folder as the current directory.
class ProcessStart : public ::testing::Test {
 protected:
  TempFolder folder;
  fs::path previous = fs::current_path();
  void SetUp() override { fs::current_path(folder.Path()); }
  void TearDown() override { fs::current_path(previous); }

  // A batch file that is a shell script as well: one line that both read alike.
  void WriteCommand(const std::string& name, const std::string& line) {
    WriteWholeFile(folder.Path(name), line + "\n");
    fs::permissions(folder.Path(name), fs::perms::owner_exec, fs::perm_options::add);
  }
};

TEST_F(ProcessStart, RunsTheCommandFromTheCurrentDirectoryToItsEnd) {
  WriteCommand("RUNME.BAT", "echo done>marker.txt");
  EXPECT_TRUE(platform::RunAndWait("RUNME.BAT ONE /TWO"));
  EXPECT_EQ(ReadWholeFile(folder.Path("marker.txt")).substr(0, 4), "done");
}

TEST_F(ProcessStart, CommandNotFoundStartsNothing) {
  EXPECT_FALSE(platform::RunAndWait("NOWHERE.BAT KELDORIN.EXE /AUTO"));
  EXPECT_FALSE(platform::RunAndWait(""));
}

}  // namespace
