// The publisher's side of signed publications: key files, the signature
// manifest, and the signatures in the list that the server and the export give.
#include "server/signing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/command_line.h"
#include "server/export.h"
#include "server/publication.h"
#include "server/support/server_process.h"
#include "signature/signature.h"
#include "support/test_files.h"

namespace {

// 2024-01-05 10:30:00 UTC.
constexpr time_t kPublished = 1704450600;

void SetModified(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Name to the fields after it, for each CR LF line of a list.
std::map<std::string, std::vector<std::string>> ListFields(const std::string& list) {
  std::map<std::string, std::vector<std::string>> lines;
  size_t start = 0;
  while (start < list.size()) {
    size_t end = list.find("\r\n", start);
    std::string line = list.substr(start, end - start);
    start = end == std::string::npos ? list.size() : end + 2;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    std::string name = fields.front();
    fields.erase(fields.begin());
    lines[name] = fields;
  }
  return lines;
}

// Whether the field is the publisher's signature over the file as it is now
// under the name and stamp.
bool Verifies(const std::string& publicKey, const std::string& field, const std::string& name,
              const std::string& stamp, const std::string& contents) {
  std::string signature;
  if (!ParseSignatureField(field, signature)) return false;
  Sha256 digest;
  digest.Add(contents.data(), contents.size());
  return VerifySignature(publicKey, SignedMessage(name, stamp, contents.size(), digest.Finish()),
                         signature);
}

class SigningTest : public testing::Test {
 protected:
  TempFolder work;
  std::string folder = work.Path("pub");
  std::string keyFile = work.Path("publisher.key");
  std::string publicKey;  // raw
  std::map<std::string, std::string> files = {
      {"a.dat", "contents of a"}, {"b c.dat", std::string(70000, 'b')}, {"sub\\x.dat", "x"}};

  void SetUp() override {
    std::filesystem::create_directories(folder + "/sub");
    for (const auto& [name, contents] : files) {
      std::string path = folder + "/" + (name == "sub\\x.dat" ? "sub/x.dat" : name);
      WriteWholeFile(path, contents);
      SetModified(path, kPublished);
    }
    std::string publicText;
    ASSERT_EQ(WriteNewKey(keyFile, publicText), "");
    ASSERT_TRUE(ParseEd25519Text(publicText, kPublicKeySize, publicKey)) << publicText;
  }

  std::string ListNow() {
    Publication publication;
    EXPECT_TRUE(ReadPublication(folder, publication));
    return UpdateList(publication.files);
  }
};

TEST_F(SigningTest, NewKeyIsTheOwnersAloneAndNeverReplaced) {
  struct stat info {};
  ASSERT_EQ(stat(keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string secret;
  EXPECT_TRUE(ParsePrivateKeyFile(ReadWholeFile(keyFile), secret));

  std::string before = ReadWholeFile(keyFile), publicText;
  EXPECT_NE(WriteNewKey(keyFile, publicText), "") << "an existing key file is kept";
  EXPECT_EQ(ReadWholeFile(keyFile), before);
  EXPECT_NE(WriteNewKey(work.Path("missing/key"), publicText), "");
}

// Every file of the folder signed under its listed name and stamp; the list
// carries each signature in field 3, and the manifest itself is no file of it.
TEST_F(SigningTest, SignedListCarriesAVerifyingSignaturePerFile) {
  std::string unsignedList = ListNow();
  size_t count = 0;
  ASSERT_EQ(SignFolder(keyFile, folder, count), "");
  EXPECT_EQ(count, files.size());
  EXPECT_TRUE(FileExists(folder + "/" + kManifestName));

  std::map<std::string, std::vector<std::string>> before = ListFields(unsignedList);
  std::map<std::string, std::vector<std::string>> after = ListFields(ListNow());
  ASSERT_EQ(after.size(), files.size()) << "the manifest is not listed";
  for (const auto& [name, contents] : files) {
    ASSERT_EQ(after[name].size(), 2u) << name;
    EXPECT_EQ(after[name][0], before[name][0]) << "the stamp stays";
    EXPECT_TRUE(Verifies(publicKey, after[name][1], name, after[name][0], contents)) << name;
  }
}

// After signing: a changed file keeps its old signature, which no longer
// verifies; a new file has none; signing again covers both.
TEST_F(SigningTest, ChangedFileKeepsItsOldSignatureUntilSignedAgain) {
  size_t count = 0;
  ASSERT_EQ(SignFolder(keyFile, folder, count), "");
  std::string oldField = ListFields(ListNow())["a.dat"][1];

  WriteWholeFile(folder + "/a.dat", "changed");
  SetModified(folder + "/a.dat", kPublished + 60);
  WriteWholeFile(folder + "/new.dat", "new");
  std::map<std::string, std::vector<std::string>> lines = ListFields(ListNow());
  ASSERT_EQ(lines["a.dat"].size(), 2u);
  EXPECT_EQ(lines["a.dat"][1], oldField);
  EXPECT_FALSE(Verifies(publicKey, lines["a.dat"][1], "a.dat", lines["a.dat"][0], "changed"));
  EXPECT_EQ(lines["new.dat"].size(), 1u) << "no signature, no third field";

  ASSERT_EQ(SignFolder(keyFile, folder, count), "");
  lines = ListFields(ListNow());
  EXPECT_TRUE(Verifies(publicKey, lines["a.dat"][1], "a.dat", lines["a.dat"][0], "changed"));
  EXPECT_TRUE(Verifies(publicKey, lines["new.dat"][1], "new.dat", lines["new.dat"][0], "new"));
}

TEST_F(SigningTest, SigningNeedsAPrivateKeyFile) {
  size_t count = 0;
  WriteWholeFile(work.Path("public.key"), Ed25519Text(std::string(kPublicKeySize, 'p')) + "\n");
  for (const std::string& key : {work.Path("public.key"), work.Path("missing.key"), folder})
    EXPECT_NE(SignFolder(key, folder, count), "") << key;
  EXPECT_FALSE(FileExists(folder + "/" + kManifestName));
}

// Lines of a manifest edited by hand or cut short: only well-formed
// signatures are taken.
TEST_F(SigningTest, ManifestLinesWithoutAWellFormedSignatureArePassedOver) {
  std::string good = Ed25519Text(std::string(kSignatureSize, 's'));
  WriteWholeFile(folder + "/" + kManifestName,
                 "a.dat\t20240105103000\t" + good +
                     "\r\nb c.dat\t20240105103000\ted25519:AAAA\r\n" + "sub\\x.dat\t" + good +
                     "\r\nnew.dat\t20240105103000\t" + good.substr(0, 50));
  std::map<std::string, std::string> manifest;
  EXPECT_EQ(ReadManifest(folder, manifest), "");
  EXPECT_EQ(manifest, (std::map<std::string, std::string>{{"a.dat", good}}));
}

// The export for nginx writes the same list, signatures included; the server
// answers the list with them and never serves the manifest.
TEST_F(SigningTest, ServerAndExportGiveTheSignedList) {
  size_t count = 0;
  ASSERT_EQ(SignFolder(keyFile, folder, count), "");
  std::string list = ListNow();

  ExportResult exported = ExportPublication(folder, "/llista", work.Path("out"));
  ASSERT_EQ(exported.problem, "");
  std::map<std::string, std::vector<std::string>> exportedLines =
      ListFields(ReadWholeFile(work.Path("out/list.txt")));
  for (const auto& [name, fields] : exportedLines)
    EXPECT_EQ(fields, ListFields(list)[name]) << name;
  EXPECT_FALSE(exportedLines.empty());

  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body, list);
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(),
                                 ProgramRequest(std::string("/llista?FITX=") + kManifestName)))
                .statusLine,
            "HTTP/1.0 404 Not Found");
  EXPECT_EQ(server.Stop(), 0);
}

// The two signing modes on the command line, and what does not go with them.
TEST(SigningCommandLine, TakesTheKeyFileAndOnlyWhatEachModeNeeds) {
  struct Case {
    std::vector<std::string> arguments;
    ServerMode mode;  // when sound
    bool sound;
  };
  const std::vector<Case> cases = {
      {{"--new-key", "k"}, ServerMode::NewKey, true},
      {{"--sign", "k", "pub"}, ServerMode::Sign, true},
      {{"pub", "--sign", "k"}, ServerMode::Sign, true},
      {{"--new-key"}, ServerMode::NewKey, false},
      {{"--new-key", "k", "pub"}, ServerMode::NewKey, false},
      {{"--sign", "k"}, ServerMode::Sign, false},
      {{"--sign", "k", "pub", "other"}, ServerMode::Sign, false},
      {{"--sign", "k", "--listen", "127.0.0.1:0", "pub"}, ServerMode::Sign, false},
      {{"--sign", "k", "--page", "/p", "pub"}, ServerMode::Sign, false},
      {{"--sign", "k", "--export", "out", "pub"}, ServerMode::Sign, false},
      {{"--new-key", "k", "--sign", "k", "pub"}, ServerMode::Sign, false},
  };
  for (const Case& c : cases) {
    ServerCommand command;
    std::string mistake = ParseServerCommand(c.arguments, command);
    std::string shown;
    for (const std::string& argument : c.arguments) shown += argument + " ";
    EXPECT_EQ(mistake.empty(), c.sound) << shown << "-> " << mistake;
    if (c.sound) {
      EXPECT_EQ(command.mode, c.mode) << shown;
      EXPECT_EQ(command.keyFile, "k") << shown;
      EXPECT_EQ(command.folder, c.mode == ServerMode::Sign ? "pub" : "") << shown;
    }
  }
}

}  // namespace
