// An update run when the system refuses the destination folder, a replacement
// or the start of the post-update command: nothing is reported, the run goes
// on with its next step and ends as always (screen cleared, cursor shown, list
// deleted); a command that did not end is owed to the next run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "console/console.h"
#include "list/listed_name.h"
#include "main/updater_main.h"
#include "platform/system_calls.h"
#include "support/environment_variable.h"
#include "support/injected_calls.h"
#include "support/memory_console.h"
#include "support/scripted_server.h"
#include "support/test_files.h"
#include "sync/command_marker.h"

namespace updater {

namespace {

constexpr const char* kStamp = "20260715123456";

std::vector<std::string> startedCommands;
// Whether the command starts (and so ends), and the destination whose mark of
// an owed command is looked at as each command starts.
bool commandStarts = false;
std::string markedDestination;
std::vector<bool> markedAtStart;

bool RecordStart(const std::string& commandLine) {
  if (!InjectedCalls::OnTestThread()) return platform::native::RunAndWait(commandLine);
  startedCommands.push_back(commandLine);
  markedAtStart.push_back(syncing::CommandOwed(markedDestination));
  return commandStarts;
}

// The listed file is held open by another program; the list itself arrives.
bool RefuseReplacingTheFile(const std::string& source, const std::string& target) {
  if (InjectedCalls::OnTestThread() && target.ends_with("a.dat"))
    return injected::MoveOverFails(source, target);
  return platform::native::MoveOver(source, target);
}

// The update page lists one file; the server answers the page and the file.
class UpdateRunTest : public ::testing::Test {
 protected:
  UpdateRunTest() { console::OpenConsoleOn(screen); }

  void SetUp() override {
    startedCommands.clear();
    markedAtStart.clear();
    commandStarts = false;
  }

  void Run(const std::string& destination) {
    InjectedCalls injected;
    markedDestination = destination;
    platform::systemCalls.runAndWait = RecordStart;
    if (refuseFolder) platform::systemCalls.makeDirectory = injected::MakeDirectoryFails;
    if (refuseReplacement) platform::systemCalls.moveOver = RefuseReplacingTheFile;
    UpdateRun("http://127.0.0.1:" + std::to_string(server.Port()) + "/upd/llista", destination);
  }

  bool Marked() const { return FileExists(folder.Path("dest/") + listing::kCommandMarkName); }

  bool refuseFolder = false;
  bool refuseReplacement = false;
  TempFolder folder;
  MemoryConsole screen{250, 25};
  ScopedVariable temp{"TEMP", folder.Path()};
  ScopedVariable proxy{"http_proxy", ""};
  ScopedVariable upperProxy{"HTTP_PROXY", ""};
  ScriptedServer server{[](const std::string& request) {
    return request.find("?FITX=") == std::string::npos
               ? PageWithLength(std::string("a.dat\t") + kStamp + "\r\n")
               : PageWithLength("new contents");
  }};
};

TEST_F(UpdateRunTest, CommandThatCannotStartEndsTheRunAsUsual) {
  std::filesystem::create_directory(folder.Path("dest"));
  Run(folder.Path("dest"));
  EXPECT_EQ(ReadWholeFile(folder.Path("dest/a.dat")), "new contents");
  EXPECT_EQ(startedCommands, std::vector<std::string>{"MERVAL.BAT KELDORIN.EXE /AUTO /TAULES"});
  EXPECT_EQ(screen.Screen(), "") << "the screen is cleared, nothing reported";
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_FALSE(FileExists(folder.Path("farnolix.tmp")));
}

TEST_F(UpdateRunTest, FolderThatCannotBeCreatedReplacesNothing) {
  refuseFolder = true;
  Run(folder.Path("dest"));
  EXPECT_FALSE(FileExists(folder.Path("dest")));
  EXPECT_EQ(server.Requests().size(), 1u) << "the list alone: its file could not be stored";
  EXPECT_EQ(startedCommands, std::vector<std::string>{}) << "nothing was replaced";
  EXPECT_EQ(screen.Screen(), "");
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_FALSE(FileExists(folder.Path("farnolix.tmp")));
}

// The mark of the owed command stands from before the file is put in place
// until the command has ended: the command finds it, and a run whose command
// ended leaves none.
TEST_F(UpdateRunTest, MarkStandsUntilTheCommandHasEnded) {
  std::filesystem::create_directory(folder.Path("dest"));
  commandStarts = true;
  Run(folder.Path("dest"));
  EXPECT_EQ(ReadWholeFile(folder.Path("dest/a.dat")), "new contents");
  EXPECT_EQ(markedAtStart, std::vector<bool>{true});
  EXPECT_FALSE(Marked());

  Run(folder.Path("dest"));
  EXPECT_EQ(startedCommands.size(), 1u) << "nothing new, nothing owed";
}

// A run whose command never ended (here: it could not start; a run broken
// off before or while its command ran leaves the same) hands the command on:
// the next run runs it once although nothing new comes, and the one after
// that runs none.
TEST_F(UpdateRunTest, CommandThatDidNotEndRunsInTheNextRun) {
  std::filesystem::create_directory(folder.Path("dest"));
  Run(folder.Path("dest"));
  EXPECT_EQ(startedCommands.size(), 1u);
  EXPECT_TRUE(Marked());

  commandStarts = true;
  Run(folder.Path("dest"));
  EXPECT_EQ(server.Requests().size(), 3u) << "the second run fetched nothing";
  EXPECT_EQ(startedCommands.size(), 2u);
  EXPECT_FALSE(Marked());
  EXPECT_EQ(screen.Screen(), "");

  Run(folder.Path("dest"));
  EXPECT_EQ(startedCommands.size(), 2u);
}

// A body that arrived but could not be put in place replaced nothing: no
// command, and the mark made for it is gone.
TEST_F(UpdateRunTest, NothingPutInPlaceOwesNoCommand) {
  std::filesystem::create_directory(folder.Path("dest"));
  refuseReplacement = true;
  Run(folder.Path("dest"));
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_FALSE(FileExists(folder.Path("dest/a.dat")));
  EXPECT_EQ(startedCommands, std::vector<std::string>{});
  EXPECT_FALSE(Marked());
}

}  // namespace

}  // namespace updater
