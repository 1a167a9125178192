// An update stopped dead at one of its calls through the table of system
// calls, as a loss of power or Ctrl+Break stops the program, and then run
// again to the end. The stopped run is a child process (this test program
// started again with the stopping call in its environment); the run after it
// is the test's own. After the stop each local file is its old or its new
// version, whole, a new one with its listed time; after the run that follows,
// every file is new and stamped, no side file is left, the post-update
// command has run after the replacements (once, or once more when the stop
// fell between its end and the removal of its mark), and a keyed program's
// kept release was never lowered.
//
// A child process per call would take minutes under Wine, and most calls are
// receives, sends, reads and writes into side files, each like the one
// before. The sweep stops at every call that makes, replaces, stamps or
// removes an entry of a folder, flushes one to the disk or runs the command,
// and at the first call of every other kind: every kind of call, and every
// step that changes what a folder holds. (A stop at a later receive, send,
// read or write into a side file leaves what the stop at the next call that
// changes a folder leaves.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "list/listed_name.h"
#include "main/updater_main.h"
#include "platform/process.h"
#include "platform/system_calls.h"
#include "signature/signature.h"
#include "support/environment_variable.h"
#include "support/failure_sweep.h"
#include "support/injected_calls.h"
#include "support/memory_console.h"
#include "support/own_program.h"
#include "support/scripted_server.h"
#include "support/test_files.h"
#include "support/test_keys.h"
#include "support/test_release.h"
#include "sync/command_marker.h"
#include "sync/file_stamp.h"
#include "sync/sync_from_list.h"

namespace updater {

namespace {

constexpr const char* kPlan = "FARNOLIX_CRASH_PLAN";
// The entries whose every call the sweep stops at.
const std::set<std::string> kChangingEntries = {
    "createNewFile", "setFileTimes", "makeDirectory", "flushToDisk", "flushFolderToDisk",
    "moveOver",      "holdEntry",    "removeFile",    "runAndWait"};
constexpr const char* kPage = "/upd/llista";
constexpr uint64_t kKeptVersion = 4;
constexpr uint64_t kReleaseVersion = 5;

// A body of several receives and writes, with no two blocks alike.
std::string Body(size_t length, char seed) {
  std::string body;
  for (size_t i = 0; body.size() < length; ++i) body += std::to_string(i) + seed;
  return body.substr(0, length);
}

const ReleasedFile kNew{"new.dat", Body(20000, 'n'), kReleasedAt};
const ReleasedFile kReplaced{"replaced.dat", Body(3000, 'r'), kReleasedAt - 3600};
const ReleasedFile kCurrent{"current.dat", "already current", kReleasedAt - 7200};
const std::string kOldContents = "the old version";
constexpr int64_t kOldInstant = kReleasedAt - 86400 * 400;

std::string PublicKeyText() {
  std::string secret, publicKey;
  TestKeyPair(0, secret, publicKey);
  return signature::Ed25519Text(publicKey);
}

// The plain list gives each file its instant as the stamp of the server's
// clock; a keyed program reads the signed instants.
std::string ListText(bool keyed) {
  std::string secret, publicKey;
  TestKeyPair(0, secret, publicKey);
  ReleaseSpec spec{secret, kReleaseVersion, kFarExpiry, {kNew, kReplaced, kCurrent}};
  if (keyed) return ListOf(ReleaseLines(spec));
  std::vector<std::string> lines = ReleaseLines(spec);
  lines.erase(lines.begin());  // no release line
  return ListOf(lines);
}

std::vector<std::string> EntriesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder))
    names.push_back(item.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Where the post-update command of the tests writes: set by the sweep, and
// by the stopped child from its plan.
std::string commandDestination;
std::string commandLog;

// The post-update command as the tests have it: a line in the log that
// tells whether every replacement was in place when it ran.
bool RecordCommand(const std::string&) {
  bool inPlace = ReadWholeFile(commandDestination + "/" + kNew.name) == kNew.body &&
                 ReadWholeFile(commandDestination + "/" + kReplaced.name) == kReplaced.body;
  std::ofstream(commandLog, std::ios::app)
      << (inPlace ? "after the replacements" : "too early") << "\n";
  return true;
}

// The update as the program makes it; a keyed program's list is the one
// left in the list file.
void Update(bool keyed, uint16_t port, const std::string& folder) {
  MemoryConsole screen{250, 25};
  console::OpenConsoleOn(screen);
  if (!keyed)
    UpdateRun("http://127.0.0.1:" + std::to_string(port) + kPage, folder + "/dest");
  else
    syncing::SyncFromListFile(folder + "/temp/farnolix.tmp", "127.0.0.1", port, kPage,
                              folder + "/dest", PublicKeyText());
}

struct CrashCase {
  const char* name;
  bool keyed;  // a program with the publisher's key, which keeps the release it took
};

class UpdateCrashSweep : public testing::TestWithParam<CrashCase> {
 protected:
  std::string Destination() const { return folder.Path("dest"); }
  std::string Local(const std::string& name) const { return folder.Path("dest/" + name); }
  std::string CommandLog() const { return folder.Path("commands.txt"); }
  std::string StatePath() const { return Local(listing::kReleaseStateName); }

  void Prepare() {
    std::filesystem::remove_all(Destination());
    std::filesystem::remove_all(temp);
    std::filesystem::remove(CommandLog());
    std::filesystem::create_directory(Destination());
    std::filesystem::create_directory(temp);
    WriteWholeFile(Local(kReplaced.name), kOldContents);
    syncing::SetFileInstant(Local(kReplaced.name), kOldInstant);
    WriteWholeFile(Local(kCurrent.name), kCurrent.body);
    syncing::SetFileInstant(Local(kCurrent.name), kCurrent.instant);
    if (GetParam().keyed) WriteWholeFile(StatePath(), std::to_string(kKeptVersion) + "\r\n");
  }

  // The checks after a stop: each file old or new, whole, a new one with its
  // time; the kept release the old one or the new one.
  void CheckStopped(const std::string& at) {
    SCOPED_TRACE("after the stop at " + at);
    std::optional<std::string> fetched = FileContents(Local(kNew.name));
    if (fetched) {
      EXPECT_TRUE(*fetched == kNew.body) << "new.dat is partial";
      ExpectInstant(kNew);
    }
    if (ReadWholeFile(Local(kReplaced.name)) == kReplaced.body) {
      ExpectInstant(kReplaced);
    } else {
      EXPECT_TRUE(ReadWholeFile(Local(kReplaced.name)) == kOldContents) << "neither version";
      ExpectInstant({kReplaced.name, "", kOldInstant});
    }
    EXPECT_EQ(ReadWholeFile(Local(kCurrent.name)), kCurrent.body);
    ExpectInstant(kCurrent);
    if (GetParam().keyed) {
      std::string kept = ReadWholeFile(StatePath());
      EXPECT_TRUE(kept == std::to_string(kKeptVersion) + "\r\n" ||
                  kept == std::to_string(kReleaseVersion) + "\r\n")
          << kept;
    }
  }

  // The checks after the run that follows: everything new, nothing left over.
  void CheckFinished(const std::string& at, size_t commandsBefore, bool owedBefore) {
    SCOPED_TRACE("after the stop at " + at + " and the run that followed");
    for (const ReleasedFile& file : {kNew, kReplaced, kCurrent}) {
      EXPECT_TRUE(ReadWholeFile(Local(file.name)) == file.body) << file.name << " is not new";
      ExpectInstant(file);
    }
    std::vector<std::string> expected = {kCurrent.name, kNew.name, kReplaced.name};
    if (GetParam().keyed) {
      // The mark of the command stays for the caller, who runs the command.
      EXPECT_EQ(ReadWholeFile(StatePath()), std::to_string(kReleaseVersion) + "\r\n");
      expected.push_back(listing::kCommandMarkName);
      expected.push_back(listing::kReleaseStateName);
      std::sort(expected.begin(), expected.end());
    }
    if (!GetParam().keyed) {
      // Each run of the command saw every replacement in place; it ran once,
      // and once more only when the stopped run had run it but not yet
      // removed its mark.
      std::vector<std::string> runs = CommandRuns();
      for (const std::string& run : runs) EXPECT_EQ(run, "after the replacements");
      EXPECT_EQ(runs.size(), commandsBefore == 1 && owedBefore ? 2u : 1u);
      EXPECT_FALSE(FileExists(Local(listing::kCommandMarkName)));
    }
    EXPECT_EQ(EntriesIn(Destination()), expected) << "a side file left";
    EXPECT_EQ(EntriesIn(temp), std::vector<std::string>{}) << "a side file left";
  }

  void ExpectInstant(const ReleasedFile& file) {
    int64_t instant = 0;
    EXPECT_TRUE(syncing::GetFileInstant(Local(file.name), instant));
    EXPECT_EQ(instant, file.instant) << file.name;
  }

  std::vector<std::string> CommandRuns() {
    std::vector<std::string> runs;
    std::ifstream log(CommandLog());
    for (std::string line; std::getline(log, line);) runs.push_back(line);
    return runs;
  }

  void Update() { updater::Update(GetParam().keyed, server.Port(), folder.Path()); }
  void WriteKeyedList() {
    if (GetParam().keyed) WriteWholeFile(folder.Path("temp/farnolix.tmp"), ListText(true));
  }

  // Runs the update in a child process that stops at the call.
  void RunStoppedChild(const StoppingCall& call) {
    WriteKeyedList();
    ScopedVariable plan(kPlan, std::string(GetParam().keyed ? "keyed" : "plain") + " " +
                                   std::to_string(server.Port()) + " " + call.entry + " " +
                                   std::to_string(call.occurrence) + " " + folder.Path());
    ASSERT_TRUE(platform::RunAndWait(OwnProgramPath() +
                                     " --gtest_brief=1 --gtest_filter=UpdateCrashChild.*"));
  }

  void RunToTheEnd() {
    WriteKeyedList();
    InjectedCalls guard;
    platform::systemCalls.runAndWait = RecordCommand;
    Update();
  }

  void SetUp() override {
    commandDestination = Destination();
    commandLog = CommandLog();
  }

  TempFolder folder;
  std::string temp = folder.Path("temp");
  ScopedVariable tempVariable{"TEMP", temp};
  ScopedVariable proxy{"http_proxy", ""};
  ScopedVariable upperProxy{"HTTP_PROXY", ""};
  ScriptedServer server{[](const std::string& request) {
    if (request.find("?FITX=new.dat ") != std::string::npos) return PageWithLength(kNew.body);
    if (request.find("?FITX=replaced.dat ") != std::string::npos)
      return PageWithLength(kReplaced.body);
    if (request.find("?FITX=") != std::string::npos) return StatusPage(404);
    return PageWithLength(ListText(false));
  }};
};

// The stopping calls of the sweep, from the calls of a whole run.
std::vector<StoppingCall> StoppingCalls(const SweptRun& whole) {
  std::vector<StoppingCall> calls;
  std::set<std::string> kinds(whole.calls.begin(), whole.calls.end());
  for (const std::string& kind : kinds) {
    size_t count = whole.Count(kind);
    size_t last = kChangingEntries.count(kind) == 1 ? count : 1;
    for (size_t occurrence = 1; occurrence <= last; ++occurrence)
      calls.push_back({kind, occurrence});
  }
  return calls;
}

TEST_P(UpdateCrashSweep, EveryStopLeavesOldOrNewFilesAndTheRunAfterItFinishes) {
  Prepare();
  WriteKeyedList();
  SweptRun whole;
  {
    InjectedCalls guard;
    platform::systemCalls.runAndWait = RecordCommand;
    whole = RunCounted([&] { Update(); });
  }
  CheckFinished("no call", 0, false);
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(OwnProgramPath(), "");

  std::vector<StoppingCall> calls = StoppingCalls(whole);
  EXPECT_GE(calls.size(), 10u) << "a run of every kind of call";
  for (const StoppingCall& call : calls) {
    std::string at = call.entry + " #" + std::to_string(call.occurrence);
    Prepare();
    RunStoppedChild(call);
    EXPECT_FALSE(FileExists(folder.Path("not stopped"))) << at;
    CheckStopped(at);
    size_t commandsBefore = CommandRuns().size();
    bool owedBefore = FileExists(Local(listing::kCommandMarkName));
    RunToTheEnd();
    CheckFinished(at, commandsBefore, owedBefore);
    if (HasFailure()) break;
  }
}

// The child's part: the update, stopped at the call that the plan names, in
// the sweep's folder. It does nothing in a run of the tests of its own.
TEST(UpdateCrashChild, StopsAtThePlannedCall) {
  const char* plan = std::getenv(kPlan);
  if (plan == nullptr) GTEST_SKIP() << "the stopped run of the crash sweep, started by it";
  std::string kind, entry, folder;
  unsigned port = 0;
  size_t occurrence = 0;
  std::istringstream words(plan);
  words >> kind >> port >> entry >> occurrence >> folder;
  ScopedVariable temp("TEMP", folder + "/temp");
  ScopedVariable proxy("http_proxy", "");
  ScopedVariable upperProxy("HTTP_PROXY", "");
  commandDestination = folder + "/dest";
  commandLog = folder + "/commands.txt";
  InjectedCalls guard;
  platform::systemCalls.runAndWait = RecordCommand;
  RunStoppingAt([&] { Update(kind == "keyed", static_cast<uint16_t>(port), folder); },
                {entry, occurrence});
  WriteWholeFile(folder + "/not stopped", "");
}

const CrashCase kCrashCases[] = {{"Plain", false}, {"Keyed", true}};

INSTANTIATE_TEST_SUITE_P(Updates, UpdateCrashSweep, testing::ValuesIn(kCrashCases),
                         [](const testing::TestParamInfo<CrashCase>& named) {
                           return std::string(named.param.name);
                         });

}  // namespace

}  // namespace updater
