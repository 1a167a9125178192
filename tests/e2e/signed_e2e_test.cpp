// Whole update runs of the program built with a publisher key, against a
// publication signed with the tests' key: what arrives, what is refused, and
// when the post-update command runs. The program without a key reads the same
// publication as any list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "signature/signature.h"
#include "support/scripted_server.h"
#include "sync/file_stamp.h"

namespace {

const std::string kPage = "/llista";
const std::string kStamp = "20260715123456";
const std::string kOldStamp = "20200101000000";
const std::string kOldContents = "old contents";

std::string TestPublisherSecret() {
  std::string secret;
  EXPECT_TRUE(ParsePrivateKeyFile(
      ReadWholeFile(std::string(FARNOLIX_SOURCE_DIR) + "/tests/signature/test_publisher.key"),
      secret));
  return secret;
}

std::string SignatureField(const std::string& secret, const std::string& name,
                           const std::string& stamp, const std::string& body) {
  Sha256 digest;
  digest.Add(body.data(), body.size());
  std::string signature;
  EXPECT_TRUE(
      SignMessage(secret, SignedMessage(name, stamp, body.size(), digest.Finish()), signature));
  return Ed25519Text(signature);
}

std::string Body(const std::string& name) {
  return "new contents of " + name;
}

// The publication: one line per case, each file served with its new body.
// Only good.dat carries a signature that covers what the server sends.
std::string SignedList() {
  std::string secret = TestPublisherSecret();
  std::string otherSecret, otherPublic;
  EXPECT_TRUE(NewKeyPair(otherSecret, otherPublic));
  auto line = [](const std::string& name, const std::string& stamp, const std::string& field) {
    return name + "\t" + stamp + (field.empty() ? "" : "\t" + field) + "\r\n";
  };
  return line("good.dat", kStamp, SignatureField(secret, "good.dat", kStamp, Body("good.dat"))) +
         line("changed.dat", kStamp,
              SignatureField(secret, "changed.dat", kStamp, "contents before the change")) +
         line("otherkey.dat", kStamp,
              SignatureField(otherSecret, "otherkey.dat", kStamp, Body("otherkey.dat"))) +
         line("moved.dat", kStamp, SignatureField(secret, "good.dat", kStamp, Body("good.dat"))) +
         line("restamped.dat", "20260715123457",
              SignatureField(secret, "restamped.dat", kStamp, Body("restamped.dat"))) +
         line("unsigned.dat", kStamp, "") + line("malformed.dat", kStamp, "ed25519:AAAA");
}

const std::vector<std::string> kNames = {"good.dat",     "changed.dat",   "otherkey.dat",
                                         "moved.dat",    "restamped.dat", "unsigned.dat",
                                         "malformed.dat"};

std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}

ServerScript Answer(const std::string& request, const std::string& list) {
  std::string line = RequestLine(request);
  if (line == "GET " + kPage + " HTTP/1.0") return PageWithLength(list);
  size_t name = line.find("?FITX=");
  if (name == std::string::npos) return StatusPage(404);
  name += 6;
  return PageWithLength(Body(line.substr(name, line.rfind(' ') - name)));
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
      SetFileStamp(dest + "/" + name, kOldStamp);
    }
    WriteMarkingPostUpdateCommand(GetParam(), work);
  }

  ScreenResult Run(const ScriptedServer& server, bool keyed) {
    RunOptions options;
    options.workDir = work;
    options.environment = {{"TEMP", ProgramPath(GetParam(), temp)}};
    options.keyed = keyed;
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

  bool Replaced(const std::string& name) const {
    return ReadWholeFile(dest + "/" + name) == Body(name) &&
           GetFileStamp(dest + "/" + name) != kOldStamp;
  }
  bool Untouched(const std::string& name) const {
    return ReadWholeFile(dest + "/" + name) == kOldContents &&
           GetFileStamp(dest + "/" + name) == kOldStamp;
  }
};

// Of the whole publication only the rightly signed file replaces its old
// copy; the lines without a well-formed signature are not even requested.
TEST_P(SignedRunTest, KeyedProgramTakesOnlyTheSignedFile) {
  ScriptedServer server([list = SignedList()](const std::string& r) { return Answer(r, list); });

  ScreenResult run = Run(server, /*keyed=*/true);

  EXPECT_EQ(RequestedNames(server),
            (std::vector<std::string>{"good.dat", "changed.dat", "otherkey.dat", "moved.dat",
                                      "restamped.dat"}));
  EXPECT_TRUE(Replaced("good.dat"));
  for (const std::string& name : kNames)
    if (name != "good.dat") {
      EXPECT_TRUE(Untouched(name)) << name;
    }
  EXPECT_TRUE(FileExists(work + "/marker.txt")) << "good.dat was replaced";
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dest))
    left.push_back(entry.path().filename().string());
  EXPECT_EQ(left.size(), kNames.size()) << "no side file stays behind";
  EXPECT_EQ(run.exitStatus, 0);
}

// A refused file alone never makes the post-update command run.
TEST_P(SignedRunTest, RefusedFileAloneRunsNoCommand) {
  std::string secret = TestPublisherSecret();
  std::string list = "changed.dat\t" + kStamp + "\t" +
                     SignatureField(secret, "changed.dat", kStamp, "contents before the change") +
                     "\r\n";
  ScriptedServer server([list](const std::string& r) { return Answer(r, list); });

  ScreenResult run = Run(server, /*keyed=*/true);

  EXPECT_EQ(RequestedNames(server), std::vector<std::string>{"changed.dat"});
  EXPECT_TRUE(Untouched("changed.dat"));
  EXPECT_FALSE(FileExists(work + "/marker.txt"));
  EXPECT_EQ(run.Text(), "") << "the screen is cleared as after any failed fetch";
  EXPECT_EQ(run.exitStatus, 0);
}

// The program without a key ignores the signatures: every line is fetched as
// before.
TEST_P(SignedRunTest, ProgramWithoutAKeyTakesEveryFile) {
  ScriptedServer server([list = SignedList()](const std::string& r) { return Answer(r, list); });

  Run(server, /*keyed=*/false);

  EXPECT_EQ(RequestedNames(server), kNames);
  for (const std::string& name : kNames) EXPECT_TRUE(Replaced(name)) << name;
  EXPECT_TRUE(FileExists(work + "/marker.txt"));
}

INSTANTIATE_TEST_SUITE_P(Terminal, SignedRunTest, testing::ValuesIn(Backends()),
                         [](const auto& param) { return BackendName(param.param); });

}  // namespace
