// A publication's state: one zone for every run of a folder, and stamps that
// never go back for a name whose content changed, whatever time the
// publisher's copy left on the file, served or exported, across restarts;
// and a signed release that gives a changed file a later instant.
#include "server/publication_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_time.h"
#include "server/export.h"
#include "server/publication.h"
#include "server/release_manifest.h"
#include "server/signing.h"
#include "server/support/server_process.h"
#include "support/test_files.h"

namespace server {
namespace {

constexpr uint64_t kSecond = 10000000;  // file time ticks
// 2024-01-05 10:30:00 UTC in seconds since 1970.
constexpr time_t kWinter = 1704450600;

FileState Version(int64_t length, int64_t modifiedSeconds, int64_t changedNs, uint64_t inode) {
  FileState state;
  state.device = 1;
  state.inode = inode;
  state.length = length;
  state.modifiedNs = modifiedSeconds * 1000000000ll;
  state.changedNs = changedNs;
  return state;
}

uint64_t FileTimeOf(int64_t seconds) {
  return static_cast<uint64_t>(seconds + platform::kSecondsFrom1601To1970) * kSecond;
}

// Each case lists one name's versions in the order they are listed, with the
// time each must go out with (seconds since 1970). The state folder is taken
// again before each version, as a restart or the next export takes it.
TEST(PublicationStateTest, AChangedVersionIsNeverListedEarlier) {
  const int64_t t = kWinter;
  struct Step {
    FileState version;
    int64_t listed;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"listed again unchanged", {{Version(5, t, 1, 7), t}, {Version(5, t, 1, 7), t}}},
      {"replaced by a newer file", {{Version(5, t, 1, 7), t}, {Version(9, t + 60, 2, 8), t + 60}}},
      {"replaced by an older copy (cp -p)",
       {{Version(5, t, 1, 7), t}, {Version(9, t - 3600, 2, 8), t + 1}}},
      {"listed torn at the moment of a stall, then finished with its older time",
       {{Version(20, t + 300, 1, 7), t + 300}, {Version(50, t - 86400, 2, 7), t + 301}}},
      {"edited in place keeping its length and time",
       {{Version(5, t, 1, 7), t}, {Version(5, t, 2, 7), t + 1}}},
      {"the same version in a folder switched in (another inode)",
       {{Version(5, t, 1, 7), t}, {Version(5, t, 2, 9), t}, {Version(5, t, 2, 9), t}}},
      {"that copy then edited in place",
       {{Version(5, t, 1, 7), t}, {Version(5, t, 2, 9), t}, {Version(5, t, 3, 9), t + 1}}},
      {"the old version back after a later one",
       {{Version(5, t, 1, 7), t}, {Version(9, t - 10, 2, 8), t + 1}, {Version(5, t, 3, 7), t + 2}}},
  };
  for (const Case& c : cases) {
    TempFolder work;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      PublicationState state;
      ASSERT_EQ(state.Open(work.Path("state")).Problem(), "") << c.what;
      EXPECT_EQ(state.ListedTime("sub\\a.dat", c.steps[i].version), FileTimeOf(c.steps[i].listed))
          << c.what << ", version " << i + 1;
      ASSERT_EQ(state.Flush().Problem(), "") << c.what;
    }
  }
}

// Without a folder the state lasts as long as the run; with one, what other
// runs wrote meanwhile is taken in, and a stamps file grown long is written
// anew without losing a name's latest time.
TEST(PublicationStateTest, KeptInMemorySharedBetweenRunsAndCompacted) {
  const int64_t t = kWinter;
  PublicationState memory;
  ASSERT_EQ(memory.Open("").Problem(), "");
  EXPECT_EQ(memory.ListedTime("a", Version(5, t, 1, 7)), FileTimeOf(t));
  EXPECT_EQ(memory.ListedTime("a", Version(6, t - 5, 2, 7)), FileTimeOf(t + 1));
  EXPECT_EQ(memory.Flush().Problem(), "");

  TempFolder work;
  std::string folder = work.Path("state");
  PublicationState server, exporter;
  ASSERT_EQ(server.Open(folder).Problem(), "");
  ASSERT_EQ(exporter.Open(folder).Problem(), "");
  EXPECT_EQ(exporter.ListedTime("a", Version(5, t, 1, 7)), FileTimeOf(t));
  ASSERT_EQ(exporter.Flush().Problem(), "");
  // The server listed another name meanwhile, and then takes in the export's.
  EXPECT_EQ(server.ListedTime("b", Version(1, t, 1, 8)), FileTimeOf(t));
  ASSERT_EQ(server.Flush().Problem(), "");
  EXPECT_EQ(server.ListedTime("a", Version(6, t - 5, 2, 7)), FileTimeOf(t + 1));

  // Many versions of one name: the file is written anew, the name's time kept.
  for (int i = 0; i < 5000; ++i) server.ListedTime("c", Version(i + 1, t, i, 9));
  ASSERT_EQ(server.Flush().Problem(), "");
  std::string stamps = ReadWholeFile(folder + "/stamps");
  EXPECT_LT(std::count(stamps.begin(), stamps.end(), '\n'), 100) << "written anew";
  PublicationState restarted;
  ASSERT_EQ(restarted.Open(folder).Problem(), "");
  EXPECT_EQ(restarted.ListedTime("c", Version(1, t, 0, 10)), FileTimeOf(t + 5000));
  EXPECT_EQ(restarted.ListedTime("a", Version(6, t - 5, 2, 7)), FileTimeOf(t + 1));

  // A line cut short by a run that ended while it wrote is dropped, and the
  // next line written stands on its own.
  {
    std::string whole = ReadWholeFile(folder + "/stamps");
    WriteWholeFile(folder + "/stamps", whole + "1704450600 5 17044");
    PublicationState afterCrash;
    ASSERT_EQ(afterCrash.Open(folder).Problem(), "");
    EXPECT_EQ(afterCrash.ListedTime("d", Version(1, t, 1, 11)), FileTimeOf(t));
    ASSERT_EQ(afterCrash.Flush().Problem(), "");
    PublicationState again;
    ASSERT_EQ(again.Open(folder).Problem(), "");
    EXPECT_EQ(again.ListedTime("d", Version(2, t, 2, 11)), FileTimeOf(t + 1));
    EXPECT_EQ(again.ListedTime("c", Version(1, t, 0, 10)), FileTimeOf(t + 5000));
  }

  // A stamps file of something else is refused, not taken as empty.
  WriteWholeFile(folder + "/stamps", "not stamps\n");
  PublicationState damaged;
  EXPECT_NE(damaged.Open(folder).Problem().find("no file of stamps"), std::string::npos);
}

TEST(PublicationStateTest, OneZonePerPublication) {
  struct Case {
    const char* what;
    const char* given;
    const char* environment;
    const char* recorded;  // before the run; nullptr: no state folder
    const char* zone;      // the zone listed in, or the problem's words
    bool refused;
    const char* recordedAfter;
  } cases[] = {
      {"--zone recorded", "Europe/Madrid", "UTC0", "", "Europe/Madrid", false, "Europe/Madrid"},
      {"TZ recorded", "", "UTC0", "", "UTC0", false, "UTC0"},
      {"the recorded zone, no TZ", "", nullptr, "Europe/Madrid", "Europe/Madrid", false,
       "Europe/Madrid"},
      {"the same zone again, TZ's colon aside", "", ":Europe/Madrid", "Europe/Madrid",
       "Europe/Madrid", false, "Europe/Madrid"},
      {"TZ contradicts", "", "UTC0", "Europe/Madrid", "Europe/Madrid (recorded in", true,
       "Europe/Madrid"},
      {"--zone contradicts", "Asia/Tokyo", "Europe/Madrid", "Europe/Madrid", "not in Asia/Tokyo",
       true, "Europe/Madrid"},
      {"no zone anywhere", "", nullptr, "", "", false, ""},
      {"no state folder", "", "UTC0", nullptr, "UTC0", false, nullptr},
      {"an unknown --zone", "Europe/Nowhere", nullptr, "", "not Europe/Nowhere", true, ""},
      {"an unknown TZ", "", "Europe/Madird", "", "TZ gives Europe/Madird", true, ""},
      {"a POSIX rule", "CET-1CEST,M3.5.0,M10.5.0/3", nullptr, "", "CET-1CEST,M3.5.0,M10.5.0/3",
       false, "CET-1CEST,M3.5.0,M10.5.0/3"},
  };
  for (const Case& c : cases) {
    TempFolder work;
    std::string folder = c.recorded != nullptr ? work.Path("state") : "";
    if (c.recorded != nullptr && *c.recorded != '\0') {
      std::filesystem::create_directories(folder);
      WriteWholeFile(folder + "/zone", std::string(c.recorded) + "\n");
    }
    PublicationState state;
    ASSERT_EQ(state.Open(folder).Problem(), "") << c.what;
    ZoneChoice choice;
    Outcome chosen = ChooseZone(c.given, c.environment, state, choice);
    if (c.refused) {
      EXPECT_NE(chosen.Problem().find(c.zone), std::string::npos)
          << c.what << ": " << chosen.Problem();
    } else {
      EXPECT_EQ(chosen.Problem(), "") << c.what;
      EXPECT_EQ(choice.zone, c.zone) << c.what;
      EXPECT_EQ(choice.warning, *c.zone == '\0') << c.what << ": " << choice.note;
    }
    if (c.recordedAfter != nullptr) {
      std::string recorded = ReadWholeFile(folder + "/zone");
      EXPECT_EQ(recorded, *c.recordedAfter == '\0' ? "" : std::string(c.recordedAfter) + "\n")
          << c.what;
    }
  }
}

void SetModified(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class PublishedState : public testing::Test {
 protected:
  TempFolder work;
  std::string folder = work.Path("pub");
  std::string state = work.Path("state");

  void SetUp() override {
    std::filesystem::create_directories(folder);
    Put("a.dat", "alpha", kWinter);
  }

  void Put(const std::string& name, const std::string& contents, time_t modified) {
    WriteWholeFile(folder + "/" + name, contents);
    SetModified(folder + "/" + name, modified);
  }

  // The list a server started afresh on the folder gives, or its refusal.
  std::string Served(const std::vector<std::pair<std::string, std::string>>& environment,
                     std::vector<std::string> arguments = {}) {
    arguments.insert(arguments.end(), {"--state", state, folder});
    ServerProcess server(arguments, environment);
    if (!server.Started()) {
      server.Wait();
      return "refused: " + server.Log();
    }
    return SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  }

  // The list an export into a new folder gives, or its refusal.
  std::string Exported(const std::vector<std::pair<std::string, std::string>>& environment,
                       std::vector<std::string> arguments = {}) {
    static int exports = 0;
    std::string out = work.Path("export" + std::to_string(++exports));
    arguments.insert(arguments.end(), {"--export", out, "--settle", "0", "--state", state, folder});
    ServerProcess run(arguments, environment, false);
    if (run.Wait() != 0) return "refused: " + run.Log();
    return ReadWholeFile(out + "/list.txt");
  }
};

// Serving, exporting, signing and checking one folder under different zones
// give the same stamps, or a refusal that names both zones.
TEST_F(PublishedState, EveryModeListsInThePublicationsZone) {
  const std::string madrid = "a.dat\t20240105113000\r\n";  // 10:30 UTC in winter
  EXPECT_EQ(Exported({{"TZ", "UTC0"}}, {"--zone", "Europe/Madrid"}), madrid);
  EXPECT_EQ(Served({{"TZ", ""}}), madrid);
  EXPECT_EQ(Exported({{"TZ", "Europe/Madrid"}}), madrid);
  std::string refused = Served({{"TZ", "UTC0"}});
  EXPECT_NE(refused.find("in the zone Europe/Madrid (recorded in"), std::string::npos) << refused;
  EXPECT_NE(refused.find("not in UTC0 (TZ)"), std::string::npos) << refused;
  refused = Exported({{"TZ", ""}}, {"--zone", "Asia/Tokyo"});
  EXPECT_NE(refused.find("not in Asia/Tokyo (--zone)"), std::string::npos) << refused;

  struct Mode {
    std::vector<std::string> arguments;
    const char* tz;
    const char* said;
  } modes[] = {
      {{"--check", "--state", state, folder}, "", "stamps in the zone Europe/Madrid (recorded in"},
      {{"--check", "--state", state, folder}, "Asia/Tokyo", "not in Asia/Tokyo (TZ)"},
      {{"--sign", work.Path("none.key"), "--state", state, folder}, "UTC0", "not in UTC0 (TZ)"},
      {{"--check", folder}, "", "warning: no zone: neither --zone nor TZ gives one"},
      {{"--state", folder + "/state", folder}, "", "lies inside the published folder"},
  };
  for (const Mode& mode : modes) {
    ServerProcess run(mode.arguments, {{"TZ", mode.tz}}, false);
    run.Wait();
    EXPECT_NE(run.Log().find(mode.said), std::string::npos) << mode.said << "\n" << run.Log();
  }
  // No zone and no state folder: the server serves, and says so.
  ServerProcess plain({folder}, {{"TZ", ""}});
  ASSERT_TRUE(plain.Started());
  EXPECT_NE(SplitAnswer(Exchange(plain.Port(), ProgramRequest("/llista"))).body.find("a.dat\t"),
            std::string::npos);
  plain.Stop();
  EXPECT_NE(plain.Log().find("warning: no zone"), std::string::npos) << plain.Log();
  EXPECT_NE(plain.Log().find("no state folder (--state)"), std::string::npos) << plain.Log();
}

// A file replaced by a copy with an older time, or listed torn at a stall
// and finished with its older original time, is listed later than before,
// by the server after a restart and by an export alike.
TEST_F(PublishedState, AChangedFileIsListedLaterAcrossRestartsAndExports) {
  const std::vector<std::pair<std::string, std::string>> utc = {{"TZ", "UTC0"}};
  Put("torn.dat", "the first half", kWinter + 600);  // the moment of the stall
  std::string first = Served(utc);
  EXPECT_NE(first.find("a.dat\t20240105103000\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("torn.dat\t20240105104000\r\n"), std::string::npos) << first;

  Put("a.dat", "an older copy", kWinter - 86400);
  Put("torn.dat", "the first half and the second", kWinter - 3600);
  const char* const later[] = {"a.dat\t20240105103001\r\n", "torn.dat\t20240105104001\r\n"};
  for (const std::string& list : {Served(utc), Served(utc), Exported(utc), Served(utc)})
    for (const char* line : later) EXPECT_NE(list.find(line), std::string::npos) << line << list;

  // Changed again, by an export first: the server lists it later still.
  Put("a.dat", "an older copy again", kWinter - 86400);
  EXPECT_NE(Exported(utc).find("a.dat\t20240105103002\r\n"), std::string::npos);
  EXPECT_NE(Served(utc).find("a.dat\t20240105103002\r\n"), std::string::npos);
}

// A running server lists a file dated back later than the version it listed.
TEST_F(PublishedState, ARunningServerListsADatedBackFileLater) {
  ServerProcess server({"--state", state, folder}, {{"TZ", "UTC0"}});
  ASSERT_TRUE(server.Started());
  std::string list = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  EXPECT_EQ(list, "a.dat\t20240105103000\r\n");
  Put("a.dat", "older, and longer", kWinter - 3600);
  for (int wait = 0; wait < 100 && list == "a.dat\t20240105103000\r\n"; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    list = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  }
  EXPECT_EQ(list, "a.dat\t20240105103001\r\n");
}

// A signed release gives a file whose content changed an instant later than
// the release before gave it, whatever time the file was left with, and the
// file carries that instant, so that it is served as signed.
TEST_F(PublishedState, ASignedReleaseGivesAChangedFileALaterInstant) {
  std::string key = work.Path("publisher.key");
  std::string publicText;
  ASSERT_EQ(WriteNewKey(key, publicText).Problem(), "");
  struct Case {
    const char* what;
    const char* contents;
    time_t modified;
    int64_t instant;  // the new release's
  } cases[] = {
      {"unchanged", "alpha", kWinter, kWinter},
      {"changed, its time kept", "bravo", kWinter, kWinter + 1},
      {"changed, an older time", "charlie", kWinter - 3600, kWinter + 2},
      {"changed, a later time", "delta", kWinter + 60, kWinter + 60},
  };
  for (const Case& c : cases) {
    Put("a.dat", c.contents, c.modified);
    SignedRelease release;
    ASSERT_EQ(SignFolder(key, folder, 30, release).Problem(), "") << c.what;
    Release signedNow;
    ASSERT_EQ(ReadManifest(folder, signedNow).Problem(), "") << c.what;
    ASSERT_EQ(signedNow.files.size(), 1u) << c.what;
    EXPECT_EQ(signedNow.files[0].facts.instant, c.instant) << c.what;
    Publication publication;
    ASSERT_TRUE(ReadPublication(folder, publication));
    EXPECT_TRUE(publication.release.changedFiles.empty()) << c.what;
  }
}

}  // namespace
}  // namespace server
