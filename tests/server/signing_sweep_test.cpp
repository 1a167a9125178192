// Signing and the making of a key with each of their system calls failing in
// turn. The folder's manifest is always its old release or the whole new one,
// a key file is whole or absent, no draft is left behind, and a failure is
// said in words rather than passed over as a success.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "server/release_manifest.h"
#include "server/signing.h"
#include "support/failure_sweep.h"
#include "support/injected_calls.h"
#include "support/test_files.h"

namespace server {
namespace {

std::set<std::string> EntriesOf(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& item : std::filesystem::directory_iterator(folder))
    names.insert(item.path().filename().string());
  return names;
}

// A failure of these calls leaves nothing whole to succeed with.
bool FailureMatters(const SweptRun& run) {
  return run.failedEntry == "writeToFile" || run.failedEntry == "createNewFile";
}

class SigningSweepTest : public testing::Test {
 protected:
  TempFolder work;
  std::string folder = work.Path("pub");
  std::string keyFile = work.Path("publisher.key");
  std::string manifestPath = folder + "/" + kManifestName;
  std::string oldManifest;
  Release oldRelease;
  std::string problem;

  void SetUp() override {
    std::filesystem::create_directories(folder + "/sub");
    WriteWholeFile(folder + "/a.dat", "contents of a");
    WriteWholeFile(folder + "/big.dat", std::string(200000, 'b'));
    WriteWholeFile(folder + "/sub/c.dat", "in a subfolder");
    std::string publicText;
    ASSERT_EQ(WriteNewKey(keyFile, publicText).Problem(), "");
    SignedRelease release;
    ASSERT_EQ(SignFolder(keyFile, folder, kDefaultExpiryDays, release).Problem(), "");
    oldManifest = ReadWholeFile(manifestPath);
    ASSERT_EQ(ReadManifest(folder, oldRelease).Problem(), "");
  }
};

TEST_F(SigningSweepTest, ManifestIsTheOldReleaseOrTheWholeNewOne) {
  const std::set<std::string> entries = EntriesOf(folder);
  SignedRelease release;
  SweepFailures(
      {[&] {
         WriteWholeFile(manifestPath, oldManifest);
         problem.clear();
       },
       [&] { problem = SignFolder(keyFile, folder, kDefaultExpiryDays, release).Problem(); },
       [&](const SweptRun& run) {
         EXPECT_EQ(EntriesOf(folder), entries) << "a draft left behind";
         if (!problem.empty()) {
           EXPECT_NE(run.failedEntry, "") << problem;
           // The manifest that could not be written, or the key or a published
           // file that could not be read.
           EXPECT_TRUE(problem.find(kManifestName) != std::string::npos ||
                       problem.starts_with("cannot read the key file " + keyFile) ||
                       problem == "cannot read a.dat" || problem == "cannot read big.dat" ||
                       problem == "cannot read sub\\x5Cc.dat")
               << problem;
           EXPECT_EQ(ReadWholeFile(manifestPath), oldManifest);
           return;
         }
         EXPECT_FALSE(FailureMatters(run)) << "a failed write taken as a success";
         Release now;
         ASSERT_EQ(ReadManifest(folder, now).Problem(), "");
         EXPECT_EQ(now.facts.version, oldRelease.facts.version + 1);
         ASSERT_EQ(now.files.size(), oldRelease.files.size());
         for (size_t i = 0; i < now.files.size(); ++i)
           EXPECT_EQ(now.files[i].field, oldRelease.files[i].field) << now.files[i].name;
       }});
}

// The server reads the manifest when it starts and whenever it changes: a
// reading that fails is said as such, never taken for a manifest that is no
// release, and never gives part of the release.
TEST_F(SigningSweepTest, ManifestReadIsTheWholeReleaseOrAProblemOfReading) {
  Release read;
  std::string readProblem;
  size_t calls = SweepFailures(
      {[&] { readProblem.clear(); }, [&] { readProblem = ReadManifest(folder, read).Problem(); },
       [&](const SweptRun& run) {
         if (readProblem.empty()) {
           EXPECT_EQ(read.facts.version, oldRelease.facts.version);
           ASSERT_EQ(read.files.size(), oldRelease.files.size());
           for (size_t i = 0; i < read.files.size(); ++i)
             EXPECT_EQ(read.files[i].field, oldRelease.files[i].field);
           return;
         }
         EXPECT_EQ(run.failedEntry, "readFromFile") << readProblem;
         EXPECT_EQ(readProblem, std::string("the signature manifest ") + kManifestName +
                                    " cannot be read: " + std::strerror(EIO));
         EXPECT_TRUE(read.files.empty());
       }});
  EXPECT_GT(calls, 0u);
}

TEST_F(SigningSweepTest, NewKeyFileIsWholeOrAbsent) {
  std::string newKey = work.Path("keys/second.key");
  std::filesystem::create_directories(work.Path("keys"));
  std::string publicText;
  SweepFailures({[&] {
                   std::filesystem::remove(newKey);
                   publicText.clear();
                   problem.clear();
                 },
                 [&] { problem = WriteNewKey(newKey, publicText).Problem(); },
                 [&](const SweptRun& run) {
                   if (!problem.empty()) {
                     EXPECT_NE(run.failedEntry, "") << problem;
                     EXPECT_NE(problem.find(newKey), std::string::npos) << problem;
                     EXPECT_TRUE(EntriesOf(work.Path("keys")).empty()) << "a partial key left";
                     return;
                   }
                   EXPECT_FALSE(FailureMatters(run)) << "a failed write taken as a success";
                   EXPECT_EQ(EntriesOf(work.Path("keys")), std::set<std::string>{"second.key"});
                   struct stat info {};
                   ASSERT_EQ(stat(newKey.c_str(), &info), 0);
                   EXPECT_EQ(info.st_mode & 0777, 0600u);
                   std::string again;
                   EXPECT_EQ(PublicKeyOf(newKey, again).Problem(), "");
                   EXPECT_EQ(again, publicText);
                 }});
}

// A backslash in the server's paths is a byte of a name, not a separator: the
// manifest goes into the folder named, and a key file that could not be
// written is removed by its own name, never a file that the name would give
// with the backslash taken for a separator.
TEST_F(SigningSweepTest, BackslashInAPathIsPartOfTheName) {
  std::string odd = work.Path("pub\\lic");
  std::filesystem::create_directories(odd);
  WriteWholeFile(odd + "/a.dat", "contents of a");
  SignedRelease release;
  ASSERT_EQ(SignFolder(keyFile, odd, kDefaultExpiryDays, release).Problem(), "");
  Release taken;
  EXPECT_EQ(ReadManifest(odd, taken).Problem(), "");
  EXPECT_EQ(taken.files.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(work.Path("pub/lic")));

  std::string bystander = work.Path("keys/k.key");
  std::filesystem::create_directories(work.Path("keys"));
  WriteWholeFile(bystander, "someone else's file");
  std::string publicText;
  {
    InjectedCalls guard;
    platform::systemCalls.writeToFile = injected::WriteHalfThenFail;
    EXPECT_NE(WriteNewKey(work.Path("keys\\k.key"), publicText).Problem(), "");
  }
  EXPECT_EQ(ReadWholeFile(bystander), "someone else's file");
  EXPECT_FALSE(FileExists(work.Path("keys\\k.key"))) << "a partial key left";
}

}  // namespace
}  // namespace server
