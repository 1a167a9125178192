// The program built with the tests' publisher key against farnolix-server
// serving a folder signed with that key, and against nginx serving its
// export, on both systems: a release arrives with its signed times; a file
// changed after signing is not downloaded; a release tampered with in any
// part, an older or an expired one, or one of another key is refused whole;
// time zones and a change of daylight saving time move nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "list/listed_name.h"
#include "server/release_manifest.h"
#include "server/support/nginx_process.h"
#include "server/support/server_process.h"

namespace {

using server::kManifestName;
using server::ManifestText;
using server::NginxInstalled;
using server::NginxProcess;
using server::ReadManifest;
using server::Release;
using server::ServerProcess;
using server::SignedEntry;

// 2024-01-05 10:30:00 UTC, and a day later.
constexpr time_t kPublished = 1704450600;
constexpr time_t kChanged = kPublished + 86400;

const std::string kTestKey =
    std::string(FARNOLIX_SOURCE_DIR) + "/tests/signature/test_publisher.key";

// Zones as POSIX TZ rules, so that no zone database is needed: the signer's,
// the server's, and the program's before and after its clocks went forward
// (summer time in force from 1 January, so that it is in force now).
const std::string kSignerZone = "NZST-12NZDT,M9.5.0,M4.1.0/3";
const std::string kServerZone = "EST5EDT,M3.2.0,M11.1.0";
const std::string kWinterZone = "CET-1CEST,M3.5.0,M10.5.0/3";
const std::string kSummerZone = "CET-1CEST,M1.1.0,M12.5.0/3";

// A run of farnolix-server that does not serve (--new-key, --sign): its exit status.
int ServerCommand(const std::vector<std::string>& arguments,
                  const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  ServerProcess run(arguments, environment, /*listens=*/false);
  return run.Wait();
}

std::string TestSecret() {
  std::string secret;
  EXPECT_TRUE(signature::ParsePrivateKeyFile(ReadWholeFile(kTestKey), secret));
  return secret;
}

// The folder's manifest, changed and written back; signed again with the
// tests' key when resign is set, as a publisher would have signed it.
void EditManifest(const std::string& folder, const std::function<void(Release&)>& edit,
                  bool resign) {
  Release release;
  ASSERT_EQ(ReadManifest(folder, release).Problem(), "");
  ASSERT_NE(release.line, "");
  edit(release);
  if (resign) {
    signature::ReleaseContents contents;
    for (const SignedEntry& file : release.files) contents.Add(file.name, file.facts);
    ASSERT_TRUE(signature::SignMessage(
        TestSecret(),
        signature::ReleaseMessage(release.facts.version, release.facts.expiry, contents.Count(),
                                  contents.Finish()),
        release.facts.signature));
  }
  WriteWholeFile(folder + "/" + kManifestName, ManifestText(release.facts, release.files));
}

// Whether a request log line answered the target with the status.
bool LoggedAnswer(const std::string& log, const std::string& status, const std::string& target) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" GET " + status + " ") != std::string::npos && line.ends_with(" " + target))
      return true;
  return false;
}

time_t ModifiedTime(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mtime : 0;
}

class SignedServerTest : public testing::TestWithParam<Backend> {
 protected:
  std::string work = TempDir();
  std::string published = TempDir();
  std::string dest = work + "/dest";
  std::map<std::string, std::string> files = {
      {"a.dat", std::string(5000, 'a')},
      {"b.dat", "the second file"},
      {"sub/x.dat", "in a subfolder"},
  };

  void SetUp() override {
    std::filesystem::create_directories(published + "/sub");
    for (const auto& [name, contents] : files) Publish(name, contents, kPublished);
    std::filesystem::create_directories(dest + "/sub");
    WriteMarkingPostUpdateCommand(GetParam(), work);
  }

  void Publish(const std::string& name, const std::string& contents, time_t modified) {
    WriteWholeFile(published + "/" + name, contents);
    SetModifiedTime(published + "/" + name, modified);
  }

  // Runs the program on the page; true when the post-update command ran.
  bool Run(const std::string& url, bool keyed, const std::string& zone = kWinterZone,
           ScreenResult* screen = nullptr) {
    std::filesystem::remove(work + "/marker.txt");
    RunOptions options;
    options.workDir = work;
    options.environment = {{"TEMP", ProgramPath(GetParam(), work)}, {"TZ", zone}};
    options.keyed = keyed;
    ScreenResult run = RunOnTerminal(GetParam(), {url, "dest"}, options);
    EXPECT_EQ(run.exitStatus, 0);
    if (screen) *screen = run;
    return FileExists(work + "/marker.txt");
  }

  std::string Local(const std::string& name) const { return ReadWholeFile(dest + "/" + name); }

  // Every local file is its published version with the signed time, or, for
  // a run that took nothing, missing.
  void ExpectAllArrived(const std::string& what) {
    for (const auto& [name, contents] : files) {
      EXPECT_EQ(Local(name), contents) << what << ": " << name;
      EXPECT_EQ(ModifiedTime(dest + "/" + name), kPublished) << what << ": " << name;
    }
  }
  void ExpectNothingArrived(const std::string& what) {
    for (const auto& [name, contents] : files)
      EXPECT_FALSE(FileExists(dest + "/" + name)) << what << ": " << name;
    EXPECT_TRUE(std::filesystem::is_empty(dest + "/sub")) << what << ": no side file stays";
  }
};

TEST_P(SignedServerTest, ReleaseArrivesAndAFileChangedAfterSigningIsNotDownloaded) {
  ASSERT_EQ(ServerCommand({"--sign", kTestKey, published}), 0);
  ServerProcess server({published});
  ASSERT_TRUE(server.Started());

  EXPECT_TRUE(Run(server.Address(), /*keyed=*/true));
  ExpectAllArrived("first run");

  // Changed on the server after signing: the list still shows the signed
  // version, which the program has; the server says so and does not serve
  // the file, so a program without a copy gets 404 and no body.
  Publish("a.dat", "changed after signing", kChanged);
  size_t before = server.Log().size();
  EXPECT_FALSE(Run(server.Address(), /*keyed=*/true));
  EXPECT_EQ(server.Log().find("FITX=", before), std::string::npos) << server.Log();
  EXPECT_NE(server.Log().find("changed since signing, not served until signed again: a.dat"),
            std::string::npos)
      << server.Log();
  EXPECT_EQ(Local("a.dat"), files["a.dat"]);
  EXPECT_EQ(ModifiedTime(dest + "/a.dat"), kPublished);
  std::filesystem::remove(dest + "/a.dat");
  before = server.Log().size();
  EXPECT_FALSE(Run(server.Address(), /*keyed=*/true));
  EXPECT_TRUE(LoggedAnswer(server.Log().substr(before), "404", "/llista?FITX=a.dat"))
      << server.Log();
  EXPECT_FALSE(FileExists(dest + "/a.dat"));

  // A file published after signing is no part of the release: not requested.
  Publish("late.dat", "not signed", kChanged);
  before = server.Log().size();
  EXPECT_FALSE(Run(server.Address(), /*keyed=*/true));
  EXPECT_EQ(server.Log().find("FITX=late.dat", before), std::string::npos) << server.Log();

  // Signed again, the keyed program takes the changes.
  ASSERT_EQ(ServerCommand({"--sign", kTestKey, published}), 0);
  EXPECT_TRUE(Run(server.Address(), /*keyed=*/true));
  EXPECT_EQ(Local("a.dat"), "changed after signing");
  EXPECT_EQ(ModifiedTime(dest + "/a.dat"), kChanged);
  EXPECT_EQ(Local("late.dat"), "not signed");
  EXPECT_EQ(server.Stop(), 0);
}

// Signed in one zone, served from another, taken by the program in a third
// and again after its clocks went forward: the release verifies, every file
// gets its signed UTC time, and the change of season fetches nothing again.
TEST_P(SignedServerTest, ZonesAndDaylightSavingMoveNothing) {
  ASSERT_EQ(ServerCommand({"--sign", kTestKey, published}, {{"TZ", kSignerZone}}), 0);
  ServerProcess server({published}, {{"TZ", kServerZone}});
  ASSERT_TRUE(server.Started());

  EXPECT_TRUE(Run(server.Address(), /*keyed=*/true, kWinterZone));
  ExpectAllArrived("winter");
  size_t before = server.Log().size();
  EXPECT_FALSE(Run(server.Address(), /*keyed=*/true, kSummerZone));
  EXPECT_EQ(server.Log().find("FITX=", before), std::string::npos) << server.Log();
  ExpectAllArrived("summer");
  EXPECT_EQ(server.Stop(), 0);
}

// Releases that a keyed program must refuse whole: made from the folder's
// manifest as a publisher, an attacker or the passing of time would leave it.
struct Refused {
  const char* name;
  std::function<void(const std::string& folder)> make;
  std::string line;  // the program's last word, as the screen shows it
};

const std::string kNotSigned = ">> La llista no és una versió signada per l'editor";

std::vector<Refused> RefusedReleases(const std::string& work) {
  auto tamper = [](std::function<void(Release&)> edit) {
    return [edit](const std::string& folder) { EditManifest(folder, edit, /*resign=*/false); };
  };
  return {
      {"LineRemoved", tamper([](Release& r) { r.files.erase(r.files.begin()); }), kNotSigned},
      {"InstantChanged", tamper([](Release& r) {
         r.files[0].facts.instant += 1;
         r.files[0].field = signature::FileField(r.files[0].facts);
       }),
       kNotSigned},
      {"LengthChanged", tamper([](Release& r) {
         r.files[0].facts.length += 1;
         r.files[0].field = signature::FileField(r.files[0].facts);
       }),
       kNotSigned},
      {"HashChanged", tamper([](Release& r) {
         r.files[0].facts.digest[0] ^= 1;
         r.files[0].field = signature::FileField(r.files[0].facts);
       }),
       kNotSigned},
      {"LinesOfTwoReleasesMixed",
       [work](const std::string& folder) {
         // The line of a.dat from a release of another a.dat.
         std::string other = work + "/other";
         std::filesystem::create_directories(other);
         WriteWholeFile(other + "/a.dat", "another a");
         ASSERT_EQ(ServerCommand({"--sign", kTestKey, other}), 0);
         Release otherRelease;
         ASSERT_EQ(ReadManifest(other, otherRelease).Problem(), "");
         ASSERT_NE(otherRelease.line, "");
         EditManifest(
             folder, [&](Release& r) { r.files[0] = otherRelease.files[0]; }, /*resign=*/false);
       },
       kNotSigned},
      {"ReleaseLineRemoved",
       [](const std::string& folder) {
         std::string manifest = ReadWholeFile(folder + "/" + kManifestName);
         WriteWholeFile(folder + "/" + kManifestName, manifest.substr(manifest.find("\r\n") + 2));
       },
       kNotSigned},
      {"AnotherKey",
       [work](const std::string& folder) {
         ASSERT_EQ(ServerCommand({"--new-key", work + "/other.key"}), 0);
         ASSERT_EQ(ServerCommand({"--sign", work + "/other.key", folder}), 0);
       },
       kNotSigned},
      {"Expired",
       [](const std::string& folder) {
         EditManifest(
             folder, [](Release& r) { r.facts.expiry = kPublished; }, /*resign=*/true);
       },
       ">> La versió signada de la llista ha caducat"},
      {"OlderThanTheOneTaken",
       [](const std::string& folder) {
         EditManifest(
             folder, [](Release& r) { r.facts.version = 9; }, /*resign=*/true);
       },
       ">> La versió de la llista és anterior a la que ja s'havia aplicat"},
  };
}

TEST_P(SignedServerTest, TamperedOlderOrExpiredReleasesAreRefusedWhole) {
  ServerProcess server({published});
  ASSERT_TRUE(server.Started());
  for (const Refused& c : RefusedReleases(work)) {
    std::filesystem::remove_all(dest);
    std::filesystem::create_directories(dest + "/sub");
    // The destination took release 10 of this publisher before.
    if (std::string(c.name) == "OlderThanTheOneTaken")
      WriteWholeFile(dest + "/" + listing::kReleaseStateName, "10\r\n");
    // The last case's manifest may be no release, which --sign refuses to go on from.
    std::filesystem::remove(published + "/" + kManifestName);
    ASSERT_EQ(ServerCommand({"--sign", kTestKey, published}), 0);
    c.make(published);
    kill(server.Pid(), SIGHUP);  // read the folder at once

    ScreenResult screen;
    EXPECT_FALSE(Run(server.Address(), /*keyed=*/true, kWinterZone, &screen)) << c.name;
    ExpectNothingArrived(c.name);
    EXPECT_NE(screen.Text().find(c.line), std::string::npos) << c.name << "\n" << screen.Text();
  }
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Terminal, SignedServerTest, testing::ValuesIn(Backends()),
                         [](const auto& param) { return BackendName(param.param); });

// The export of a signed folder lists the release: the keyed program updates
// from nginx as from the server, is not given a file changed after signing,
// and refuses a tampered or expired release there too.
class SignedNginxTest : public SignedServerTest {};

TEST_P(SignedNginxTest, KeyedProgramUpdatesFromTheExportOfARelease) {
  if (!NginxInstalled()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
  ASSERT_EQ(ServerCommand({"--sign", kTestKey, published}, {{"TZ", kSignerZone}}), 0);
  ASSERT_EQ(ServerCommand({"--export", work + "/out", published}, {{"TZ", kServerZone}}), 0);
  NginxProcess nginx(work + "/out");
  ASSERT_EQ(nginx.Problem(), "");
  std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/llista";

  EXPECT_TRUE(Run(url, /*keyed=*/true, kSummerZone));
  ExpectAllArrived("from nginx");

  Publish("a.dat", "changed after signing", kChanged);
  ASSERT_EQ(ServerCommand({"--export", work + "/out2", published}), 0);
  ASSERT_TRUE(nginx.Switch(work + "/out2"));
  EXPECT_FALSE(Run(url, /*keyed=*/true));
  EXPECT_EQ(Local("a.dat"), files["a.dat"]);
  EXPECT_FALSE(FileExists(work + "/out2/files/3")) << "only the two unchanged files are copied";

  int exports = 2;
  for (const Refused& c : RefusedReleases(work)) {
    if (std::string(c.name) == "OlderThanTheOneTaken") continue;  // as from the server
    std::filesystem::remove_all(dest);
    std::filesystem::create_directories(dest + "/sub");
    std::filesystem::remove(published + "/" + kManifestName);
    ASSERT_EQ(ServerCommand({"--sign", kTestKey, published}), 0);
    c.make(published);
    std::string out = work + "/out" + std::to_string(++exports);
    if (std::string(c.name) == "ReleaseLineRemoved") {
      // --export refuses a manifest that is no release; an attacker edits the
      // exported list instead.
      EXPECT_EQ(ServerCommand({"--export", out, published}), 1);
      std::filesystem::remove_all(out);
      std::filesystem::remove(published + "/" + kManifestName);
      ASSERT_EQ(ServerCommand({"--sign", kTestKey, published}), 0);
      ASSERT_EQ(ServerCommand({"--export", out, published}), 0);
      std::string list = ReadWholeFile(out + "/list.txt");
      WriteWholeFile(out + "/list.txt", list.substr(list.find("\r\n") + 2));
    } else {
      ASSERT_EQ(ServerCommand({"--export", out, published}), 0) << c.name;
    }
    ASSERT_TRUE(nginx.Switch(out));
    ScreenResult screen;
    EXPECT_FALSE(Run(url, /*keyed=*/true, kWinterZone, &screen)) << c.name;
    ExpectNothingArrived(c.name);
    EXPECT_NE(screen.Text().find(c.line), std::string::npos) << c.name << "\n" << screen.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Terminal, SignedNginxTest, testing::ValuesIn(Backends()),
                         [](const auto& param) { return BackendName(param.param); });

}  // namespace
