// An update run that fetches a new file and a replaced one, finds a third one
// current and asks for the post-update command, with each of its system calls
// failing in turn. Whatever fails, every local file is its old or its new
// version, whole, and keeps its old time unless the new version arrived; no
// side file stays behind (but one whose removal failed, which the next run
// removes); the command is asked for exactly when a file was replaced; the
// screen ends cleared, or with the line of the refused page when the list
// itself did not arrive. A run after it brings everything up to date.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "list/listed_name.h"
#include "main/updater_main.h"
#include "support/environment_variable.h"
#include "support/failure_sweep.h"
#include "support/memory_console.h"
#include "support/scripted_server.h"
#include "support/test_files.h"
#include "sync/file_stamp.h"

namespace updater {

namespace {

constexpr const char* kListedStamp = "20260715123456";
constexpr const char* kOldStamp = "20200102120000";
constexpr const char* kCurrentStamp = "20250101120000";

// A body of many receives and writes, with no two blocks alike.
std::string Body(size_t length, char seed) {
  std::string body;
  for (size_t i = 0; body.size() < length; ++i) body += std::to_string(i) + seed;
  return body.substr(0, length);
}

const std::string kNewBody = Body(40000, 'n');
const std::string kReplacedBody = Body(9000, 'r');
const std::string kOldContents = "the old version";
const std::string kCurrentContents = "already current";

std::vector<std::string> SideFilesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder)) {
    std::string name = item.path().filename().string();
    if (name.rfind("~farnolix-", 0) == 0) names.push_back(name);
  }
  return names;
}

class UpdateRunSweepTest : public testing::Test {
 protected:
  UpdateRunSweepTest() { console::OpenConsoleOn(screen); }

  std::string Destination() const { return folder.Path("dest"); }
  std::string Local(const std::string& name) const { return folder.Path("dest/" + name); }

  void Prepare() {
    std::filesystem::remove_all(Destination());
    std::filesystem::remove(folder.Path("farnolix.tmp"));
    for (const std::string& side : SideFilesIn(folder.Path()))
      std::filesystem::remove(folder.Path(side));
    std::filesystem::create_directory(Destination());
    WriteWholeFile(Local("replaced.dat"), kOldContents);
    syncing::SetFileStamp(Local("replaced.dat"), kOldStamp);
    WriteWholeFile(Local("current.dat"), kCurrentContents);
    syncing::SetFileStamp(Local("current.dat"), kCurrentStamp);
    screen.cells.assign(screen.cells.size(), MemoryConsole::Cell{});
    screen.cursorColumn = 0;
    screen.cursorRow = 0;
  }

  void Run() {
    UpdateRun("http://127.0.0.1:" + std::to_string(server.Port()) + "/upd/llista", Destination());
  }

  // Each file is old or new, whole; an old one keeps its time. Returns how
  // many files hold their new version.
  size_t CheckFiles() {
    size_t replaced = 0;
    std::optional<std::string> fetched = FileContents(Local("new.dat"));
    if (fetched) {
      EXPECT_EQ(*fetched, kNewBody) << "new.dat is partial";
      ++replaced;
    }
    std::string contents = ReadWholeFile(Local("replaced.dat"));
    if (contents == kReplacedBody) {
      ++replaced;
    } else {
      EXPECT_EQ(contents, kOldContents) << "replaced.dat is neither version";
      EXPECT_EQ(syncing::GetFileStamp(Local("replaced.dat")), kOldStamp)
          << "an old version was stamped";
    }
    EXPECT_EQ(ReadWholeFile(Local("current.dat")), kCurrentContents);
    EXPECT_EQ(syncing::GetFileStamp(Local("current.dat")), kCurrentStamp);
    return replaced;
  }

  void CheckRun(const SweptRun& run) {
    size_t replaced = CheckFiles();
    // A new version is stamped, but for a failure of the stamping itself.
    if (run.failedEntry != "setFileTimes") {
      if (FileExists(Local("new.dat"))) {
        EXPECT_EQ(syncing::GetFileStamp(Local("new.dat")), kListedStamp);
      }
      if (ReadWholeFile(Local("replaced.dat")) == kReplacedBody) {
        EXPECT_EQ(syncing::GetFileStamp(Local("replaced.dat")), kListedStamp);
      }
    }
    EXPECT_EQ(run.Count("runAndWait"), replaced > 0 ? 1u : 0u)
        << "the command is asked for exactly when a file was replaced";
    // The tests have no post-update command to start, so a command asked for
    // stays owed: the mark stands after a run that replaced a file, unless
    // making it failed, and after no other run, unless removing it failed.
    bool owed = FileExists(Local(listing::kCommandMarkName));
    if (replaced > 0 && run.failedEntry != "createNewFile") {
      EXPECT_TRUE(owed);
    }
    if (replaced == 0 && run.failedEntry != "removeFile") {
      EXPECT_FALSE(owed);
    }
    // Only a removal that failed leaves a file behind: the list or one side file.
    size_t leftBehind = SideFilesIn(Destination()).size() + SideFilesIn(folder.Path()).size() +
                        (FileExists(folder.Path("farnolix.tmp")) ? 1 : 0);
    EXPECT_EQ(leftBehind, run.failedEntry == "removeFile" ? 1u : 0u);
    // The screen ends cleared, or with the refused list's line, or, when the
    // list's connection could not be made, with the line that says so.
    std::string shown = screen.Screen();
    bool connectFailed = run.failedEntry == "startConnect" || run.failedEntry == "connectTcp";
    EXPECT_TRUE(shown.empty() || shown.find("; error 3") != std::string::npos ||
                (connectFailed && shown.find(">> No s'ha pogut obrir 127.0.0.1, port") == 0))
        << shown;
    EXPECT_TRUE(screen.cursorVisible);

    // The next run, with nothing failing, finishes the work.
    SweptRun next = RunCounted([&] { Run(); });
    EXPECT_EQ(CheckFiles(), 2u);
    // A file whose stamping failed keeps the time of its writing, which is
    // later than the listed one: the next run takes it as current.
    if (run.failedEntry != "setFileTimes") {
      EXPECT_EQ(syncing::GetFileStamp(Local("new.dat")), kListedStamp);
      EXPECT_EQ(syncing::GetFileStamp(Local("replaced.dat")), kListedStamp);
    }
    EXPECT_EQ(next.Count("runAndWait"), replaced < 2 || owed ? 1u : 0u);
    EXPECT_EQ(SideFilesIn(Destination()), std::vector<std::string>{});
    EXPECT_EQ(SideFilesIn(folder.Path()), std::vector<std::string>{});
    EXPECT_FALSE(FileExists(folder.Path("farnolix.tmp")));
  }

  TempFolder folder;
  MemoryConsole screen{250, 25};
  ScopedVariable temp{"TEMP", folder.Path()};
  ScopedVariable proxy{"http_proxy", ""};
  ScopedVariable upperProxy{"HTTP_PROXY", ""};
  ScriptedServer server{[](const std::string& request) {
    if (request.find("?FITX=new.dat ") != std::string::npos) return PageWithLength(kNewBody);
    if (request.find("?FITX=replaced.dat ") != std::string::npos)
      return PageWithLength(kReplacedBody);
    if (request.find("?FITX=") != std::string::npos) return StatusPage(404);
    return PageWithLength(std::string("new.dat\t") + kListedStamp + "\r\nreplaced.dat\t" +
                          kListedStamp + "\r\ncurrent.dat\t" + kCurrentStamp + "\r\n");
  }};
};

TEST_F(UpdateRunSweepTest, EveryFailingCallLeavesOldOrNewFilesAndTheDefinedOutcome) {
  size_t calls = SweepFailures(
      {[&] { Prepare(); }, [&] { Run(); }, [&](const SweptRun& run) { CheckRun(run); }});
  EXPECT_GT(calls, 0u);
}

}  // namespace

}  // namespace updater
