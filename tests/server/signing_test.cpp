// The publisher's side of signed releases: key files, --sign and the manifest
// it keeps in the folder, and the release in the list that the server and the
// export give, judged by the keyed program's own check.
#include "server/signing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "server/command_line.h"
#include "server/export.h"
#include "server/publication.h"
#include "server/release_manifest.h"
#include "server/release_report.h"
#include "server/support/server_process.h"
#include "signature/signature.h"
#include "support/test_files.h"
#include "sync/signed_release.h"

namespace server {
namespace {

// 2024-01-05 10:30:00 UTC.
constexpr time_t kPublished = 1704450600;

void SetModified(const std::string& path, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
    std::filesystem::create_directories(work.Path("dest"));
    for (const auto& [name, contents] : files) {
      std::string path = folder + "/" + (name == "sub\\x.dat" ? "sub/x.dat" : name);
      WriteWholeFile(path, contents);
      SetModified(path, kPublished);
    }
    std::string publicText;
    ASSERT_EQ(WriteNewKey(keyFile, publicText).Problem(), "");
    ASSERT_TRUE(signature::ParseEd25519Text(publicText, signature::kPublicKeySize, publicKey))
        << publicText;
  }

  Publication PublicationNow() {
    Publication publication;
    EXPECT_TRUE(ReadPublication(folder, publication));
    return publication;
  }
  std::string ListNow() {
    Publication publication = PublicationNow();
    return UpdateList(publication.releaseLine, publication.files);
  }
  SignedRelease Sign(int days = kDefaultExpiryDays) {
    SignedRelease release;
    EXPECT_EQ(SignFolder(keyFile, folder, days, release).Problem(), "");
    return release;
  }

  // What a program built with the publisher's key makes of the list.
  syncing::ListRefusal KeyedCheck(const std::string& list) {
    std::string listFile = work.Path("list.tmp");
    WriteWholeFile(listFile, list);
    platform::FileHandle file = platform::OpenFileRead(listFile);
    syncing::ListRefusal refusal =
        syncing::TakeListRelease(file, publicKey, work.Path("dest"), Now());
    platform::CloseFile(file);
    return refusal;
  }
};

TEST_F(SigningTest, NewKeyIsTheOwnersAloneAndNeverReplaced) {
  struct stat info {};
  ASSERT_EQ(stat(keyFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string secret;
  EXPECT_TRUE(signature::ParsePrivateKeyFile(ReadWholeFile(keyFile), secret));
  std::string printed;
  ASSERT_EQ(PublicKeyOf(keyFile, printed).Problem(), "");
  EXPECT_EQ(printed, signature::Ed25519Text(publicKey))
      << "--public-key prints what --new-key printed";

  std::string before = ReadWholeFile(keyFile), publicText;
  EXPECT_NE(WriteNewKey(keyFile, publicText).Problem(), "") << "an existing key file is kept";
  EXPECT_EQ(ReadWholeFile(keyFile), before);
  EXPECT_NE(WriteNewKey(work.Path("missing/key"), publicText).Problem(), "");

  // Nor inside a folder that is signed, and so published.
  Sign();
  for (const std::string& inside : {folder + "/new.key", folder + "/sub/new.key"}) {
    EXPECT_NE(WriteNewKey(inside, publicText).Problem().find("inside the signed folder"),
              std::string::npos)
        << inside;
    EXPECT_FALSE(FileExists(inside)) << inside;
  }
}

// Every file of the folder in one release that the keyed program takes; the
// list keeps each file's local stamp in field 2 for programs without a key,
// and the manifest itself is no file of it.
TEST_F(SigningTest, SignedListIsOneReleaseThatVerifies) {
  std::string unsignedList = ListNow();
  EXPECT_EQ(KeyedCheck(unsignedList), syncing::ListRefusal::NotSigned);
  SignedRelease release = Sign();
  EXPECT_EQ(release.files, files.size());
  EXPECT_EQ(release.version, 1u);
  EXPECT_NEAR(static_cast<double>(release.expiry), static_cast<double>(Now() + 30 * 86400), 10);
  EXPECT_EQ(release.warning, "");
  EXPECT_TRUE(FileExists(folder + "/" + kManifestName));

  std::string list = ListNow();
  EXPECT_EQ(KeyedCheck(list), syncing::ListRefusal::None);
  std::map<std::string, std::vector<std::string>> before = ListFields(unsignedList);
  std::map<std::string, std::vector<std::string>> after = ListFields(list);
  ASSERT_EQ(after.size(), files.size() + 1) << "the files and the release line";
  EXPECT_EQ(after[""][0], "farnolix-release-v1");
  for (const auto& [name, contents] : files) {
    ASSERT_EQ(after[name].size(), 2u) << name;
    EXPECT_EQ(after[name][0], before[name][0]) << "the stamp stays";
    signature::SignedFileFacts facts;
    ASSERT_TRUE(signature::ParseFileField(after[name][1], facts)) << name;
    EXPECT_EQ(facts.instant, kPublished) << name;
    EXPECT_EQ(facts.length, contents.size()) << name;
  }

  // Each signing is the next release, and DAYS sets its expiry.
  release = Sign(2);
  EXPECT_EQ(release.version, 2u);
  EXPECT_NEAR(static_cast<double>(release.expiry), static_cast<double>(Now() + 2 * 86400), 10);
}

// After signing: a changed file and a file that is gone stay in the list as
// signed, so the release still verifies, but are not served; a new file goes
// out without a third field. Signing again covers them all.
TEST_F(SigningTest, ChangedFilesStayListedAsSignedButAreNotServed) {
  Sign();
  std::map<std::string, std::vector<std::string>> signedLines = ListFields(ListNow());

  WriteWholeFile(folder + "/a.dat", "changed");  // another length, same time
  SetModified(folder + "/a.dat", kPublished);
  SetModified(folder + "/sub/x.dat", kPublished + 60);  // only the time
  std::filesystem::remove(folder + "/b c.dat");
  WriteWholeFile(folder + "/new.dat", "new");
  Publication publication = PublicationNow();
  std::string list = UpdateList(publication.releaseLine, publication.files);
  EXPECT_EQ(KeyedCheck(list), syncing::ListRefusal::None);
  std::map<std::string, std::vector<std::string>> lines = ListFields(list);
  for (const char* name : {"a.dat", "b c.dat", "sub\\x.dat"})
    EXPECT_EQ(lines[name], signedLines[name]) << name << " is listed as signed";
  EXPECT_EQ(lines["new.dat"].size(), 1u) << "no release covers it";

  std::map<std::string, bool> servable;
  for (const PublishedFile& file : publication.files) servable[file.name] = IsServable(file);
  EXPECT_EQ(servable,
            (std::map<std::string, bool>{
                {"a.dat", false}, {"b c.dat", false}, {"new.dat", true}, {"sub\\x.dat", false}}));
  const ReleaseState& state = publication.release;
  EXPECT_EQ(state.changedFiles, (std::vector<std::string>{"a.dat", "sub\\x.dat"}));
  EXPECT_EQ(state.missingFiles, std::vector<std::string>{"b c.dat"});
  EXPECT_EQ(state.unsignedFiles, std::vector<std::string>{"new.dat"});

  EXPECT_EQ(Sign().files, 3u);
  publication = PublicationNow();
  for (const PublishedFile& file : publication.files) EXPECT_TRUE(IsServable(file)) << file.name;
  EXPECT_EQ(KeyedCheck(UpdateList(publication.releaseLine, publication.files)),
            syncing::ListRefusal::None);
}

// What --sign refuses to sign with, and a key that others may read.
TEST_F(SigningTest, SigningNeedsAPrivateKeyKeptOutsideTheFolder) {
  WriteWholeFile(work.Path("public.key"),
                 signature::Ed25519Text(std::string(signature::kPublicKeySize, 'p')) + "\n");
  std::filesystem::copy_file(keyFile, folder + "/sub/publisher.key");
  std::filesystem::create_symlink(folder, work.Path("link"));
  for (const std::string& key :
       {work.Path("public.key"), work.Path("missing.key"), folder, folder + "/sub/publisher.key",
        work.Path("link/sub/publisher.key"), folder + "/../pub/sub/publisher.key"}) {
    SignedRelease release;
    EXPECT_NE(SignFolder(key, folder, kDefaultExpiryDays, release).Problem(), "") << key;
  }
  EXPECT_FALSE(FileExists(folder + "/" + kManifestName));

  chmod(keyFile.c_str(), 0644);
  SignedRelease release = Sign();
  EXPECT_NE(release.warning.find("may be read by others"), std::string::npos) << release.warning;
}

// A manifest that is not a release of --sign is not taken: the list goes out
// without a release, and the problem is told.
TEST_F(SigningTest, ManifestThatIsNoReleaseIsRefused) {
  Sign();
  const std::string manifest = ReadWholeFile(folder + "/" + kManifestName);
  const std::string releaseLine = manifest.substr(0, manifest.find("\r\n") + 2);
  const std::string fileLines = manifest.substr(releaseLine.size());
  for (const std::string& edited : std::vector<std::string>{
           fileLines,                                    // no release line
           manifest + releaseLine,                       // two
           manifest + "new.dat\t\t20240105103000Z\r\n",  // a field cut short
           manifest + "new.dat\t20240105103000\t" + fileLines.substr(fileLines.find("\t\t") + 2),
           "garbage",
       }) {
    WriteWholeFile(folder + "/" + kManifestName, edited);
    Release release;
    std::string problem = ReadManifest(folder, release).Problem();
    EXPECT_EQ(release.line, "") << edited;
    EXPECT_NE(problem.find("not a release"), std::string::npos) << problem;
    Publication publication = PublicationNow();
    EXPECT_EQ(publication.releaseLine, "");
    EXPECT_EQ(publication.manifestProblem, problem);
  }
}

// A private key put into the folder by mistake is never listed, served or
// exported, and the reason says so.
TEST_F(SigningTest, PrivateKeyInTheFolderIsNeverPublished) {
  std::filesystem::copy_file(keyFile, folder + "/sub/publisher.key");
  WriteWholeFile(folder + "/key-without-line-end", ReadWholeFile(keyFile).substr(0, 60));
  Publication publication = PublicationNow();
  std::map<std::string, std::string> leftOut;
  for (const LeftOutFile& file : publication.leftOut) leftOut[file.name] = file.reason;
  for (const char* name : {"sub\\publisher.key", "key-without-line-end"}) {
    EXPECT_EQ(leftOut[name], "a private key, which is never published") << name;
    EXPECT_EQ(ListFields(ListNow()).count(name), 0u) << name;
  }

  ExportResult exported = ExportPublication(folder, "/llista", work.Path("out"));
  ASSERT_EQ(exported.outcome.Problem(), "");
  EXPECT_EQ(ReadWholeFile(work.Path("out/list.txt")).find("publisher.key"), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(work.Path("out"))) {
    if (entry.is_regular_file()) {
      EXPECT_FALSE(signature::LooksLikePrivateKey(ReadWholeFile(entry.path().string())))
          << entry.path();
    }
  }

  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=sub\\publisher.key")))
                .statusLine,
            "HTTP/1.0 404 Not Found");
  EXPECT_NE(server.Stop(), -1);
  EXPECT_NE(server.Log().find("sub\\x5Cpublisher.key (a private key, which is never published)"),
            std::string::npos)
      << server.Log();
}

// The export for nginx writes the same list, the release included; the
// server answers the list with it, and serves neither the manifest nor a file
// changed since signing.
TEST_F(SigningTest, ServerAndExportGiveTheSignedList) {
  Sign();
  WriteWholeFile(folder + "/a.dat", "changed after signing");
  std::string list = ListNow();
  EXPECT_EQ(KeyedCheck(list), syncing::ListRefusal::None);

  ExportResult exported = ExportPublication(folder, "/llista", work.Path("out"));
  ASSERT_EQ(exported.outcome.Problem(), "");
  EXPECT_EQ(ReadWholeFile(work.Path("out/list.txt")), list)
      << "the blank name and the changed file are listed, though not exported";

  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body, list);
  for (const std::string& name : {std::string(kManifestName), std::string("a.dat")})
    EXPECT_EQ(
        SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=" + name))).statusLine,
        "HTTP/1.0 404 Not Found")
        << name;
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=sub\\x.dat"))).body,
            "x");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Log().find("release 1, taken until "), std::string::npos) << server.Log();
  EXPECT_NE(server.Log().find("changed since signing, not served until signed again: a.dat"),
            std::string::npos)
      << server.Log();
}

// Names listed in the clients' code page are signed as listed: the same
// --names for signing, checking and serving gives a release that verifies,
// with the non-ASCII file in it and served.
TEST_F(SigningTest, NamesInACodePageAreSignedAsListed) {
  const std::string utf8 = "Notes de versi\xC3\xB3.txt";
  const std::string listed = "Notes de versi\xF3.txt";
  WriteWholeFile(folder + "/" + utf8, "notes");
  SetModified(folder + "/" + utf8, kPublished);
  ASSERT_EQ(RunServer({"--sign", keyFile, "--names", "windows-1252", folder}).status, 0);
  ServerRun check = RunServer({"--check", "--names", "windows-1252", folder});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("not signed"), std::string::npos) << check.out;

  ServerProcess server({"--names", "windows-1252", folder});
  ASSERT_TRUE(server.Started());
  std::string list = SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista"))).body;
  EXPECT_EQ(KeyedCheck(list), syncing::ListRefusal::None) << list;
  std::map<std::string, std::vector<std::string>> lines = ListFields(list);
  ASSERT_EQ(lines.count(listed), 1u) << list;
  EXPECT_EQ(lines[listed].size(), 2u) << "signed: a third field";
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=" + listed))).body,
            "notes");
  EXPECT_EQ(server.Stop(), 0);
}

// --check: what needs signing again, and an exit status that says whether
// keyed programs take the release.
TEST_F(SigningTest, CheckTellsWhetherTheReleaseIsTaken) {
  ServerRun run = RunServer({"--check", folder});
  EXPECT_EQ(run.status, 1) << "no release";
  EXPECT_NE(run.out.find("no signed release"), std::string::npos) << run.out;

  Sign();
  WriteWholeFile(folder + "/new.dat", "new");
  run = RunServer({"--check", folder});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("release 1, taken until "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("not signed, left alone by keyed programs: new.dat"), std::string::npos)
      << run.out;

  // An expired release: the manifest of a release whose expiry has passed.
  Release release;
  ASSERT_EQ(ReadManifest(folder, release).Problem(), "");
  ASSERT_NE(release.line, "");
  release.facts.expiry = Now() - 1;
  WriteWholeFile(folder + "/" + kManifestName, ManifestText(release.facts, release.files));
  run = RunServer({"--check", folder});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("release 1, expired at "), std::string::npos) << run.out;

  WriteWholeFile(folder + "/" + kManifestName, "garbage");
  EXPECT_EQ(RunServer({"--check", folder}).status, 1);
}

// The server's word on the release (--check's status and report) holds at
// the expiry second exactly as a keyed program's check does: taken the second
// before, expired from the expiry second on.
TEST_F(SigningTest, ServerAndKeyedProgramAgreeAtTheExpirySecond) {
  Sign();
  Publication publication = PublicationNow();
  ASSERT_TRUE(publication.release.present);
  int64_t expiry = publication.release.expiry;
  std::string listFile = work.Path("list.tmp");
  WriteWholeFile(listFile, UpdateList(publication.releaseLine, publication.files));
  struct Case {
    int64_t now;
    bool taken;
  } cases[] = {{expiry - 1, true}, {expiry, false}, {expiry + 1, false}};
  for (const auto& [now, taken] : cases) {
    SCOPED_TRACE(now - expiry);
    platform::FileHandle list = platform::OpenFileRead(listFile);
    ASSERT_NE(list, platform::kNoFile);
    EXPECT_EQ(syncing::TakeListRelease(list, publicKey, work.Path("dest"), now),
              taken ? syncing::ListRefusal::None : syncing::ListRefusal::Expired);
    platform::CloseFile(list);
    EXPECT_EQ(ReleaseWouldBeTaken(publication, now), taken);
    std::string report = ReleaseReport(publication, now);
    EXPECT_EQ(report.rfind(taken ? "release 1, taken until " : "release 1, expired at ", 0), 0u)
        << report;
  }
}

// The signing modes on the command line, and what does not go with them.
TEST(SigningCommandLine, TakesTheKeyFileAndOnlyWhatEachModeNeeds) {
  struct Case {
    std::vector<std::string> arguments;
    ServerMode mode;  // when sound
    bool sound;
    int days = 30;
  };
  const std::vector<Case> cases = {
      {{"--new-key", "k"}, ServerMode::NewKey, true},
      {{"--public-key", "k"}, ServerMode::PublicKey, true},
      {{"--sign", "k", "pub"}, ServerMode::Sign, true},
      {{"pub", "--sign", "k"}, ServerMode::Sign, true},
      {{"--sign", "k", "--expires", "7", "pub"}, ServerMode::Sign, true, 7},
      {{"--sign", "k", "--expires=3650", "pub"}, ServerMode::Sign, true, 3650},
      {{"--check", "pub"}, ServerMode::Check, true},
      {{"--sign", "k", "--names", "windows-1252", "pub"}, ServerMode::Sign, true},
      {{"--check", "--names", "850", "pub"}, ServerMode::Check, true},
      {{"--new-key"}, ServerMode::NewKey, false},
      {{"--new-key", "k", "pub"}, ServerMode::NewKey, false},
      {{"--public-key", "k", "pub"}, ServerMode::PublicKey, false},
      {{"--sign", "k"}, ServerMode::Sign, false},
      {{"--sign", "k", "pub", "other"}, ServerMode::Sign, false},
      {{"--sign", "k", "--listen", "127.0.0.1:0", "pub"}, ServerMode::Sign, false},
      {{"--sign", "k", "--page", "/p", "pub"}, ServerMode::Sign, false},
      {{"--sign", "k", "--export", "out", "pub"}, ServerMode::Sign, false},
      {{"--new-key", "k", "--sign", "k", "pub"}, ServerMode::Sign, false},
      {{"--sign", "k", "--expires", "0", "pub"}, ServerMode::Sign, false},
      {{"--sign", "k", "--expires", "3651", "pub"}, ServerMode::Sign, false},
      {{"--sign", "k", "--expires", "-1", "pub"}, ServerMode::Sign, false},
      {{"--expires", "7", "pub"}, ServerMode::Serve, false},
      {{"--check"}, ServerMode::Check, false},
      {{"--check=x", "pub"}, ServerMode::Check, false},
      {{"--check", "--sign", "k", "pub"}, ServerMode::Check, false},
  };
  for (const Case& c : cases) {
    ServerCommand command;
    std::string mistake = ParseServerCommand(c.arguments, command).Problem();
    std::string shown;
    for (const std::string& argument : c.arguments) shown += argument + " ";
    EXPECT_EQ(mistake.empty(), c.sound) << shown << "-> " << mistake;
    if (c.sound) {
      EXPECT_EQ(command.mode, c.mode) << shown;
      EXPECT_EQ(command.keyFile, c.mode == ServerMode::Check ? "" : "k") << shown;
      bool folder = c.mode == ServerMode::Sign || c.mode == ServerMode::Check;
      EXPECT_EQ(command.folder, folder ? "pub" : "") << shown;
      EXPECT_EQ(command.expiresDays, c.days) << shown;
    }
  }
}

}  // namespace
}  // namespace server
