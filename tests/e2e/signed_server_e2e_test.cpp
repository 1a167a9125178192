// The program built with the tests' publisher key against farnolix-server
// serving a folder signed with that key, on both systems: every file arrives
// and verifies; files that no longer match their signatures, or were signed
// with another key, are refused and leave the old file in place; the program
// without a key updates from the same publication as from any other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "server/support/nginx_process.h"
#include "server/support/server_process.h"
#include "sync/file_stamp.h"

namespace {

// 2024-01-05 10:30:00 UTC, and a day later.
constexpr time_t kPublished = 1704450600;
constexpr time_t kChanged = kPublished + 86400;

const std::string kTestKey =
    std::string(FARNOLIX_SOURCE_DIR) + "/tests/signature/test_publisher.key";

// A run of farnolix-server that does not serve (--new-key, --sign): its exit status.
int ServerCommand(const std::vector<std::string>& arguments) {
  ServerProcess run(arguments, {}, /*listens=*/false);
  return run.Wait();
}

// The signature field of the name's line in a manifest or list.
std::string FieldOf(const std::string& lines, const std::string& name) {
  size_t start = lines.find(name + "\t");
  if (start == std::string::npos) return "";
  size_t end = lines.find("\r\n", start);
  std::string line = lines.substr(start, end - start);
  return line.substr(line.rfind('\t') + 1);
}

class SignedServerTest : public testing::TestWithParam<Backend> {
 protected:
  std::string work = TempDir();
  std::string published = TempDir();
  std::string dest = work + "/dest";
  std::map<std::string, std::string> files = {
      {"a.dat", std::string(5000, 'a')},
      {"b c.dat", "a blank in the name"},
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

  // Runs the program; true when the post-update command ran.
  bool Run(const ServerProcess& server, bool keyed) {
    std::filesystem::remove(work + "/marker.txt");
    RunOptions options;
    options.workDir = work;
    options.environment = {{"TEMP", ProgramPath(GetParam(), work)}};
    options.keyed = keyed;
    ScreenResult run = RunOnTerminal(GetParam(), {server.Address(), "dest"}, options);
    EXPECT_EQ(run.exitStatus, 0);
    return FileExists(work + "/marker.txt");
  }

  std::string Local(const std::string& name) const { return ReadWholeFile(dest + "/" + name); }
};

TEST_P(SignedServerTest, SignedFilesArriveChangedOnesAreRefusedUntilSignedAgain) {
  ASSERT_EQ(ServerCommand({"--sign", kTestKey, published}), 0);
  ServerProcess server({published});
  ASSERT_TRUE(server.Started());

  EXPECT_TRUE(Run(server, /*keyed=*/true));
  for (const auto& [name, contents] : files) EXPECT_EQ(Local(name), contents) << name;
  std::string stampA = GetFileStamp(dest + "/a.dat");

  // Changed on the server after signing: the body, or only its time.
  Publish("a.dat", "changed after signing", kChanged);
  SetModifiedTime(published + "/sub/x.dat", kChanged);
  EXPECT_FALSE(Run(server, /*keyed=*/true)) << "a refused file alone runs no command";
  EXPECT_EQ(Local("a.dat"), files["a.dat"]);
  EXPECT_EQ(GetFileStamp(dest + "/a.dat"), stampA);
  EXPECT_EQ(Local("sub/x.dat"), files["sub/x.dat"]);
  EXPECT_FALSE(Run(server, /*keyed=*/true)) << "and it is refused on every run";

  // A file published after signing has no signature: not even requested.
  Publish("late.dat", "not signed", kChanged);
  size_t before = server.Log().size();
  EXPECT_FALSE(Run(server, /*keyed=*/true));
  EXPECT_EQ(server.Log().find("late.dat", before), std::string::npos) << server.Log();
  EXPECT_FALSE(FileExists(dest + "/late.dat"));

  // The program without a key takes them all, as from any publication.
  EXPECT_TRUE(Run(server, /*keyed=*/false));
  EXPECT_EQ(Local("a.dat"), "changed after signing");
  EXPECT_EQ(Local("late.dat"), "not signed");

  // Signed again, the keyed program takes the changes too.
  std::filesystem::remove(dest + "/a.dat");
  std::filesystem::remove(dest + "/late.dat");
  ASSERT_EQ(ServerCommand({"--sign", kTestKey, published}), 0);
  EXPECT_TRUE(Run(server, /*keyed=*/true));
  EXPECT_EQ(Local("a.dat"), "changed after signing");
  EXPECT_EQ(Local("late.dat"), "not signed");
  EXPECT_EQ(server.Stop(), 0);
}

// Signed with a key of another publisher: nothing is taken.
TEST_P(SignedServerTest, FilesSignedWithAnotherKeyAreRefused) {
  std::string otherKey = work + "/other.key";
  ASSERT_EQ(ServerCommand({"--new-key", otherKey}), 0);
  ASSERT_EQ(ServerCommand({"--sign", otherKey, published}), 0);
  ServerProcess server({published});
  ASSERT_TRUE(server.Started());

  EXPECT_FALSE(Run(server, /*keyed=*/true));
  for (const auto& [name, contents] : files) EXPECT_FALSE(FileExists(dest + "/" + name)) << name;
  EXPECT_TRUE(std::filesystem::is_empty(dest + "/sub")) << "no side file stays behind";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dest),
                          std::filesystem::directory_iterator()),
            1)
      << "only the subfolder";
  EXPECT_EQ(server.Stop(), 0);
}

// The manifest edited so that two files' signatures changed lines: both are
// refused, the third file still arrives.
TEST_P(SignedServerTest, SignaturesMovedBetweenLinesAreRefused) {
  ASSERT_EQ(ServerCommand({"--sign", kTestKey, published}), 0);
  std::string manifestPath = published + "/.farnolix-signatures";
  std::string manifest = ReadWholeFile(manifestPath);
  std::string fieldA = FieldOf(manifest, "a.dat"), fieldB = FieldOf(manifest, "b c.dat");
  ASSERT_FALSE(fieldA.empty());
  ASSERT_FALSE(fieldB.empty());
  manifest.replace(manifest.find(fieldA), fieldA.size(), fieldB);
  manifest.replace(manifest.rfind(fieldB), fieldB.size(), fieldA);
  WriteWholeFile(manifestPath, manifest);
  ServerProcess server({published});
  ASSERT_TRUE(server.Started());

  EXPECT_TRUE(Run(server, /*keyed=*/true)) << "sub/x.dat was replaced";
  EXPECT_FALSE(FileExists(dest + "/a.dat"));
  EXPECT_FALSE(FileExists(dest + "/b c.dat"));
  EXPECT_EQ(Local("sub/x.dat"), files["sub/x.dat"]);
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Terminal, SignedServerTest, testing::ValuesIn(Backends()),
                         [](const auto& param) { return BackendName(param.param); });

// The export of a signed folder carries the signatures in its list file:
// the keyed program updates from nginx as from the server, and refuses a file
// changed after signing there too.
TEST(SignedNginxTest, KeyedProgramUpdatesFromTheExportOfASignedFolder) {
  if (!NginxInstalled()) GTEST_SKIP() << "nginx is not installed (scripts/setup installs it)";
  std::string work = TempDir(), published = work + "/pub", dest = work + "/dest";
  std::filesystem::create_directories(published + "/sub");
  std::filesystem::create_directories(dest + "/sub");
  WriteWholeFile(published + "/a.dat", "contents of a");
  WriteWholeFile(published + "/sub/x.dat", "in a subfolder");
  SetModifiedTime(published + "/a.dat", kPublished);
  SetModifiedTime(published + "/sub/x.dat", kPublished);
  ASSERT_EQ(ServerCommand({"--sign", kTestKey, published}), 0);
  ASSERT_EQ(ServerCommand({"--export", work + "/out", published}), 0);
  NginxProcess nginx(work + "/out");
  ASSERT_EQ(nginx.Problem(), "");
  RunOptions options;
  options.workDir = work;
  options.environment = {{"TEMP", work}};
  options.keyed = true;
  std::string url = "http://127.0.0.1:" + std::to_string(nginx.Port()) + "/llista";

  EXPECT_EQ(RunOnTerminal(Backend::Linux, {url, "dest"}, options).exitStatus, 0);
  EXPECT_EQ(ReadWholeFile(dest + "/a.dat"), "contents of a");
  EXPECT_EQ(ReadWholeFile(dest + "/sub/x.dat"), "in a subfolder");

  WriteWholeFile(published + "/a.dat", "changed after signing");
  SetModifiedTime(published + "/a.dat", kChanged);
  ASSERT_EQ(ServerCommand({"--export", work + "/out2", published}), 0);
  ASSERT_TRUE(nginx.Switch(work + "/out2"));
  EXPECT_EQ(RunOnTerminal(Backend::Linux, {url, "dest"}, options).exitStatus, 0);
  EXPECT_EQ(ReadWholeFile(dest + "/a.dat"), "contents of a");
  std::vector<std::string> targets = nginx.LoggedTargets();
  EXPECT_EQ(targets.back(), "/llista?FITX=a.dat") << "fetched, then refused";
}

}  // namespace
