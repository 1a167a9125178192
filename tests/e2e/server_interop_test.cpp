// The program against farnolix-server, on both systems: a whole first update,
// a run that finds everything current, a file changed on the server, and the
// same through a proxy setting that names the server itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "server/support/server_process.h"
#include "support/test_files.h"
#include "sync/file_stamp.h"

namespace {

using server::Exchange;
using server::ProgramRequest;
using server::ServerProcess;
using server::SplitAnswer;

// 2024-01-05 10:30:00 UTC, and a day later.
constexpr time_t kPublished = 1704450600;
constexpr time_t kChanged = kPublished + 86400;

// The targets of the requests that the server logged, in order.
std::vector<std::string> LoggedTargets(const ServerProcess& server) {
  std::vector<std::string> targets;
  std::istringstream lines(server.Log());
  for (std::string line; std::getline(lines, line);) {
    // date time offset peer method status duration bytes target; the target,
    // last, may hold blanks, and shows a byte as \xNN when it is no printable
    // ASCII or a backslash.
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() < 8 && start < line.size()) {
      size_t blank = std::min(line.find(' ', start), line.size());
      fields.push_back(line.substr(start, blank - start));
      start = blank + 1;
    }
    if (fields.size() < 8 || !fields[6].ends_with("ms")) continue;  // not a request line
    std::string target;
    for (size_t i = start; i < line.size(); ++i) {
      if (line.compare(i, 2, "\\x") == 0 && i + 3 < line.size()) {
        target += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        target += line[i];
      }
    }
    targets.push_back(target);
  }
  return targets;
}

// Name to stamp, as the server lists them now.
std::map<std::string, std::string> ListedStamps(const ServerProcess& server) {
  std::map<std::string, std::string> stamps;
  std::istringstream lines(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body);
  for (std::string line; std::getline(lines, line);) {
    size_t tab = line.find('\t');
    stamps[line.substr(0, tab)] = line.substr(tab + 1, 14);
  }
  return stamps;
}

class ServerInteropTest : public testing::TestWithParam<Backend> {
 protected:
  std::string work = TempDir();
  std::string published = TempDir();
  std::string dest = work + "/dest";
  // The files as they are published: local name below dest, contents.
  std::map<std::string, std::string> files = {
      {"a.dat", std::string(5000, 'a')},
      {"b c.dat", "a blank in the name"},
      {"sub/x.dat", "in a subfolder"},
  };

  void SetUp() override {
    std::filesystem::create_directories(published + "/sub");
    for (const auto& [name, contents] : files) {
      WriteWholeFile(published + "/" + name, contents);
      SetModifiedTime(published + "/" + name, kPublished);
    }
    // An installed product has its folders: the program makes none below dest.
    std::filesystem::create_directories(dest + "/sub");
  }

  RunOptions Options() const {
    RunOptions options;
    options.workDir = work;
    options.environment = {{"TEMP", ProgramPath(GetParam(), work)}};
    return options;
  }

  static std::string ListedName(const std::string& name) {
    std::string listed = name;
    for (char& c : listed)
      if (c == '/') c = '\\';
    return listed;
  }

  // Every published file is in dest with its contents and its listed stamp.
  void ExpectAllFetched(const ServerProcess& server) {
    std::map<std::string, std::string> stamps = ListedStamps(server);
    ASSERT_EQ(stamps.size(), files.size());
    for (const auto& [name, contents] : files) {
      EXPECT_EQ(ReadWholeFile(dest + "/" + name), contents) << name;
      EXPECT_EQ(syncing::GetFileStamp(dest + "/" + name), stamps[ListedName(name)]) << name;
    }
  }
};

// The targets of a run: its list request first, then its file requests,
// sorted: files requested together are answered, and logged, in any order.
std::vector<std::string> ListThenFiles(std::vector<std::string> targets) {
  if (!targets.empty()) std::sort(targets.begin() + 1, targets.end());
  return targets;
}

TEST_P(ServerInteropTest, FetchesEverythingThenOnlyTheListThenOnlyWhatChanged) {
  ServerProcess server({published});
  ASSERT_TRUE(server.Started());

  ScreenResult first = RunOnTerminal(GetParam(), {server.Address(), "dest"}, Options());
  EXPECT_EQ(first.exitStatus, 0);
  EXPECT_EQ(ListThenFiles(LoggedTargets(server)),
            (std::vector<std::string>{"/llista", "/llista?FITX=a.dat", "/llista?FITX=b c.dat",
                                      "/llista?FITX=sub\\x.dat"}))
      << server.Log();
  ExpectAllFetched(server);
  size_t before = LoggedTargets(server).size();  // with the test's own list request

  ScreenResult second = RunOnTerminal(GetParam(), {server.Address(), "dest"}, Options());
  std::vector<std::string> targets = LoggedTargets(server);
  EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<long>(before), targets.end()),
            std::vector<std::string>{"/llista"})
      << "everything is current: one request";

  files["sub/x.dat"] = "changed on the server";
  WriteWholeFile(published + "/sub/x.dat", files["sub/x.dat"]);
  SetModifiedTime(published + "/sub/x.dat", kChanged);
  before = targets.size();
  ScreenResult third = RunOnTerminal(GetParam(), {server.Address(), "dest"}, Options());
  targets = LoggedTargets(server);
  EXPECT_EQ(std::vector<std::string>(targets.begin() + static_cast<long>(before), targets.end()),
            (std::vector<std::string>{"/llista", "/llista?FITX=sub\\x.dat"}));
  ExpectAllFetched(server);
  EXPECT_EQ(server.Stop(), 0);
}

// The proxy setting names the server itself: it takes the absolute form.
TEST_P(ServerInteropTest, FetchesThroughAProxySetting) {
  ServerProcess server({published});
  ASSERT_TRUE(server.Started());
  RunProxy proxy(GetParam(), "127.0.0.1:" + std::to_string(server.Port()));
  ASSERT_TRUE(proxy.Ready());
  RunOptions options = Options();
  proxy.AddTo(options);
  // A host that nobody looks up: only the proxy is asked for it.
  std::string page = "http://updates.invalid:888/llista";

  ScreenResult run = RunOnTerminal(GetParam(), {page, "dest"}, options);

  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ListThenFiles(LoggedTargets(server)),
            (std::vector<std::string>{page, page + "?FITX=a.dat", page + "?FITX=b c.dat",
                                      page + "?FITX=sub\\x.dat"}))
      << server.Log();
  ExpectAllFetched(server);
}

// The stamp that a file with this last-write time shows here.
std::string StampOf(time_t modified) {
  TempFolder scratch;
  WriteWholeFile(scratch.Path("stamp"), "");
  SetModifiedTime(scratch.Path("stamp"), modified);
  return syncing::GetFileStamp(scratch.Path("stamp"));
}

// A publisher rewrites files in place, in pieces, and then sets their times
// back (as a copy that keeps the dates does), again and again, while the
// program updates: every file that the program keeps at any time is one whole
// version, with a stamp no earlier than that version's own time (a version
// dated back is listed later than the one before it, so that it reaches every
// client), and once the folder is quiet the last versions arrive.
TEST_P(ServerInteropTest, KeepsOnlyWholeVersionsWhileThePublisherRewrites) {
  struct Version {
    std::string name;
    std::string contents;
    time_t modified = 0;
  };
  std::vector<Version> rewrites;
  for (int round = 1; round <= 8; ++round)
    rewrites.push_back(
        {round % 2 == 1 ? "a.dat" : "sub/x.dat",
         std::string(150000 + static_cast<size_t>(round) * 37000, static_cast<char>('a' + round)),
         // Older than the last version each time, the last the newest.
         round == 8 || round == 7 ? kChanged + round : kPublished - round * 3600});
  std::map<std::string, std::map<std::string, std::string>> wholeVersions;  // name: contents, stamp
  for (const auto& [name, contents] : files) wholeVersions[name][contents] = StampOf(kPublished);
  for (const Version& version : rewrites)
    wholeVersions[version.name][version.contents] = StampOf(version.modified);

  ServerProcess server({"--settle", "1", published});
  ASSERT_TRUE(server.Started());
  std::atomic<bool> writing{true};
  std::atomic<int> runsStarted{0};
  std::atomic<bool> updating{true};
  std::thread writer([&] {
    for (size_t i = 0; i < rewrites.size(); ++i) {
      // Each rewrite begins while a run is under way, however slowly the
      // program starts on a loaded machine.
      int seen = runsStarted;
      for (int wait = 0; updating && runsStarted == seen && wait < 600; ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const Version& version = rewrites[i];
      std::string path = published + "/" + version.name;
      int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
      for (size_t at = 0; fd >= 0 && at < version.contents.size(); at += 32768) {
        size_t count = std::min<size_t>(32768, version.contents.size() - at);
        if (write(fd, version.contents.data() + at, count) != static_cast<ssize_t>(count)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
      }
      if (fd >= 0) close(fd);
      // The time is set a moment after the last byte, as by a copy of a large file.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      SetModifiedTime(path, version.modified);
      std::this_thread::sleep_for(std::chrono::milliseconds(100 + 250 * (i % 4)));
    }
    writing = false;
  });
  auto expectWholeVersions = [&](const char* when) {
    for (const auto& [name, versions] : wholeVersions) {
      std::string kept = dest + "/" + name;
      if (!FileExists(kept)) continue;
      auto found = versions.find(ReadWholeFile(kept));
      ASSERT_NE(found, versions.end()) << name << " is no whole version " << when;
      EXPECT_GE(syncing::GetFileStamp(kept), found->second) << name << " " << when;
    }
  };
  int runs = 0;
  while (writing && !HasFailure()) {
    ++runsStarted;
    RunOnTerminal(GetParam(), {server.Address(), "dest"}, Options());
    ++runs;
    expectWholeVersions("while the publisher rewrites");
  }
  updating = false;
  writer.join();
  EXPECT_GE(runs, static_cast<int>(rewrites.size())) << "a run during each rewrite";

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  RunOnTerminal(GetParam(), {server.Address(), "dest"}, Options());
  expectWholeVersions("once the folder is quiet");
  EXPECT_TRUE(ReadWholeFile(dest + "/a.dat") == rewrites[6].contents) << "a.dat: not the last";
  EXPECT_TRUE(ReadWholeFile(dest + "/sub/x.dat") == rewrites[7].contents) << "x.dat: not the last";
  EXPECT_EQ(server.Stop(), 0);
}

// A UTF-8 name published with --names windows-1252 goes out in the code page
// that Windows programs name files in, so the Windows program stores the
// publisher's characters (Wine keeps them on Linux as UTF-8); the Linux
// program stores the listed bytes as they come, as a Windows program's file
// calls would take them.
TEST_P(ServerInteropTest, ANonAsciiNameArrivesUnderItsRightName) {
  const std::string utf8 = "Notes de versi\xC3\xB3.txt";
  WriteWholeFile(published + "/" + utf8, "notes");
  WriteWholeFile(published + "/sub/\xC3\x89s.dat", "capital e acute");
  ServerProcess server({"--names", "windows-1252", published});
  ASSERT_TRUE(server.Started());
  RunOptions options = Options();
  options.environment.push_back({"LC_ALL", "ca_ES.UTF-8"});

  ScreenResult run = RunOnTerminal(GetParam(), {server.Address(), "dest"}, options);

  EXPECT_EQ(run.exitStatus, 0);
  bool windows = GetParam() == Backend::Windows;
  EXPECT_EQ(ReadWholeFile(dest + "/" + (windows ? utf8 : "Notes de versi\xF3.txt")), "notes");
  EXPECT_EQ(ReadWholeFile(dest + "/sub/" + (windows ? "\xC3\x89s.dat" : "\xC9s.dat")),
            "capital e acute");
  std::vector<std::string> targets = LoggedTargets(server);
  EXPECT_NE(std::find(targets.begin(), targets.end(), "/llista?FITX=Notes de versi\xF3.txt"),
            targets.end())
      << server.Log();
  EXPECT_EQ(server.Log().find("not ASCII"), std::string::npos) << server.Log();
}

INSTANTIATE_TEST_SUITE_P(Terminal, ServerInteropTest, testing::ValuesIn(Backends()),
                         [](const auto& param) { return BackendName(param.param); });

}  // namespace
