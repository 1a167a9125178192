// An update run when the system refuses the destination folder or the start
// of the post-update command: nothing is reported, the run goes on with its
// next step and ends as always (screen cleared, cursor shown, list deleted).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "console/console.h"
#include "main/updater_main.h"
#include "platform/system_calls.h"
#include "support/environment_variable.h"
#include "support/injected_calls.h"
#include "support/memory_console.h"
#include "support/scripted_server.h"
#include "support/test_files.h"

namespace updater {

namespace {

constexpr const char* kStamp = "20260715123456";

std::vector<std::string> startedCommands;

bool RecordStartThatFails(const std::string& commandLine) {
  if (!InjectedCalls::OnTestThread()) return platform::native::RunAndWait(commandLine);
  startedCommands.push_back(commandLine);
  return false;
}

// The update page lists one file; the server answers the page and the file.
class UpdateRunTest : public ::testing::Test {
 protected:
  UpdateRunTest() { console::OpenConsoleOn(screen); }

  void SetUp() override { startedCommands.clear(); }

  void Run(const std::string& destination) {
    InjectedCalls injected;
    platform::systemCalls.runAndWait = RecordStartThatFails;
    if (refuseFolder) platform::systemCalls.makeDirectory = injected::MakeDirectoryFails;
    UpdateRun("http://127.0.0.1:" + std::to_string(server.Port()) + "/upd/llista", destination);
  }

  bool refuseFolder = false;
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
  EXPECT_EQ(startedCommands, std::vector<std::string>{}) << "nothing was replaced";
  EXPECT_EQ(screen.Screen(), "");
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_FALSE(FileExists(folder.Path("farnolix.tmp")));
}

}  // namespace

}  // namespace updater
