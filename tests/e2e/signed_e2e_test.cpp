// Whole update runs of the program built with a publisher key, against a
// scripted server that serves releases signed with the tests' key: what
// arrives, which lists are refused and what the screen then says, and when
// the post-update command runs. The program without a key reads the same
// lists as any list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "list/listed_name.h"
#include "signature/signature.h"
#include "support/scripted_server.h"
#include "support/test_keys.h"
#include "support/test_release.h"
#include "sync/file_stamp.h"

namespace {

const std::string kPage = "/llista";
const std::string kOldStamp = "20200101000000";
const std::string kOldContents = "old contents";

std::string TestPublisherSecret() {
  std::string secret;
  EXPECT_TRUE(signature::ParsePrivateKeyFile(
      ReadWholeFile(std::string(FARNOLIX_SOURCE_DIR) + "/tests/signature/test_publisher.key"),
      secret));
  return secret;
}

std::string Body(const std::string& name) {
  return "new contents of " + name;
}

std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

// The list for the page, and for each name its body; changed.dat is served
// with another body than the one signed.
ServerScript Answer(const std::string& request, const std::string& list) {
  std::string line = RequestLine(request);
  if (line == "GET " + kPage + " HTTP/1.0") return PageWithLength(list);
  size_t name = line.find("?FITX=");
  if (name == std::string::npos) return StatusPage(404);
  name += 6;
  std::string requested = line.substr(name, line.rfind(' ') - name);
  return PageWithLength(requested == "changed.dat" ? "changed after signing" : Body(requested));
}

const std::vector<std::string> kNames = {"good.dat", "changed.dat", "unsigned.dat"};

ReleaseSpec SignedRelease(uint64_t version = 1, int64_t expiry = kFarExpiry) {
  return {TestPublisherSecret(),
          version,
          expiry,
          {{"changed.dat", Body("changed.dat"), kReleasedAt},
           {"good.dat", Body("good.dat"), kReleasedAt - 60}}};
}

std::string ListWithUnsignedLine(const ReleaseSpec& spec) {
  return ListOf(ReleaseLines(spec)) + "unsigned.dat\t20260715123456\r\n";
}

class SignedRunTest : public testing::TestWithParam<Backend> {
 protected:
  std::string work = TempDir();
  std::string temp = TempDir();
  std::string dest = work + "/dest";

  void SetUp() override {
    std::filesystem::create_directory(dest);
    for (const std::string& name : kNames) {
      WriteWholeFile(dest + "/" + name, kOldContents);
      syncing::SetFileStamp(dest + "/" + name, kOldStamp);
    }
    WriteMarkingPostUpdateCommand(GetParam(), work);
  }

  ScreenResult Run(const ScriptedServer& server, bool keyed, bool badKey = false) {
    std::filesystem::remove(work + "/marker.txt");
    RunOptions options;
    options.workDir = work;
    options.environment = {{"TEMP", ProgramPath(GetParam(), temp)}};
    options.keyed = keyed;
    options.badKey = badKey;
    return RunOnTerminal(
        GetParam(), {"http://127.0.0.1:" + std::to_string(server.Port()) + kPage, "dest"}, options);
  }

  std::vector<std::string> RequestedNames(const ScriptedServer& server) const {
    std::vector<std::string> names;
    for (const std::string& request : server.Requests()) {
      std::string line = RequestLine(request);
      size_t name = line.find("?FITX=");
      if (name != std::string::npos)
        names.push_back(line.substr(name + 6, line.rfind(' ') - name - 6));
    }
    return names;
  }

  bool Untouched(const std::string& name) const {
    return ReadWholeFile(dest + "/" + name) == kOldContents &&
           syncing::GetFileStamp(dest + "/" + name) == kOldStamp;
  }
  bool MarkerWritten() const { return FileExists(work + "/marker.txt"); }
};

// Of the release only the file served as signed replaces its old copy, with
// the signed instant as its time; the line outside the release is not even
// requested.
TEST_P(SignedRunTest, KeyedProgramTakesOnlyTheFileServedAsSigned) {
  ScriptedServer server([list = ListWithUnsignedLine(SignedRelease())](const std::string& r) {
    return Answer(r, list);
  });

  ScreenResult run = Run(server, /*keyed=*/true);

  EXPECT_EQ(RequestedNames(server), (std::vector<std::string>{"changed.dat", "good.dat"}));
  EXPECT_EQ(ReadWholeFile(dest + "/good.dat"), Body("good.dat"));
  int64_t instant = 0;
  EXPECT_TRUE(syncing::GetFileInstant(dest + "/good.dat", instant));
  EXPECT_EQ(instant, kReleasedAt - 60);
  EXPECT_TRUE(Untouched("changed.dat"));
  EXPECT_TRUE(Untouched("unsigned.dat"));
  EXPECT_TRUE(MarkerWritten()) << "good.dat was replaced";
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dest))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left.size(), kNames.size() + 1) << "the release state, and no side file";
  EXPECT_TRUE(FileExists(dest + "/" + listing::kReleaseStateName));
  EXPECT_EQ(run.exitStatus, 0);

  // A refused file alone never makes the post-update command run.
  run = Run(server, /*keyed=*/true);
  EXPECT_EQ(RequestedNames(server).back(), "changed.dat");
  EXPECT_FALSE(MarkerWritten());
  EXPECT_EQ(run.Text(), "") << "the screen is cleared as after any failed fetch";
}

// Lists that a keyed program takes nothing from: no file is requested, no
// command runs, and the last line on the screen says why.
struct RefusedList {
  const char* name;
  ReleaseSpec (*spec)();
  std::string line;          // as the screen shows it
  bool badKey = false;       // the program whose built-in key does not parse
  uint64_t takenBefore = 0;  // the release the destination took earlier
};

const std::vector<RefusedList> kRefusedLists = {
    {"AnotherKey",
     [] {
       ReleaseSpec spec = SignedRelease();
       std::string otherPublic;
       TestKeyPair(1, spec.secret, otherPublic);
       return spec;
     },
     ">> La llista no és una versió signada per l'editor"},
    {"Expired", [] { return SignedRelease(1, kReleasedAt); },
     ">> La versió signada de la llista ha caducat"},
    {"OlderThanTheOneTaken", [] { return SignedRelease(4); },
     ">> La versió de la llista és anterior a la que ja s'havia aplicat", false, 5},
    {"KeyThatDoesNotParse", [] { return SignedRelease(); },
     ">> La clau de l'editor d'aquest programa no és vàlida", true},
};

TEST_P(SignedRunTest, RefusedListsFetchNothingAndSayWhy) {
  for (const RefusedList& c : kRefusedLists) {
    if (c.takenBefore > 0)
      WriteWholeFile(dest + "/" + listing::kReleaseStateName,
                     std::to_string(c.takenBefore) + "\r\n");
    ScriptedServer server(
        [list = ListWithUnsignedLine(c.spec())](const std::string& r) { return Answer(r, list); });

    ScreenResult run = Run(server, /*keyed=*/true, c.badKey);

    EXPECT_EQ(RequestedNames(server), std::vector<std::string>{}) << c.name;
    for (const std::string& name : kNames) EXPECT_TRUE(Untouched(name)) << c.name << " " << name;
    EXPECT_FALSE(MarkerWritten()) << c.name;
    EXPECT_NE(run.Text().find(c.line), std::string::npos) << c.name << "\n" << run.Text();
    EXPECT_EQ(run.exitStatus, 0);
    std::filesystem::remove(dest + "/" + listing::kReleaseStateName);
  }
}

// The program without a key ignores the release: every line is fetched by its
// local stamp, as before.
TEST_P(SignedRunTest, ProgramWithoutAKeyTakesEveryFile) {
  ScriptedServer server([list = ListWithUnsignedLine(SignedRelease())](const std::string& r) {
    return Answer(r, list);
  });

  Run(server, /*keyed=*/false);

  EXPECT_EQ(RequestedNames(server),
            (std::vector<std::string>{"changed.dat", "good.dat", "unsigned.dat"}));
  EXPECT_EQ(ReadWholeFile(dest + "/changed.dat"), "changed after signing");
  EXPECT_TRUE(MarkerWritten());
  EXPECT_FALSE(FileExists(dest + "/" + listing::kReleaseStateName));
}

INSTANTIATE_TEST_SUITE_P(Terminal, SignedRunTest, testing::ValuesIn(Backends()),
                         [](const auto& param) { return BackendName(param.param); });

}  // namespace
