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
#include <thread>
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

// Whether every line of a tool's report begins with the program's name.
bool EveryLineNamesTheProgram(const std::string& report) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with("farnolix-server: ")) return false;
  return true;
}

class SigningTest : public testing::Test {
 protected:
  TempFolder work;
  std::string folder = work.Path("pub");
  std::string keyFile = work.Path("publisher.key");
  std::string publicKey;  // raw
  std::map<std::string, std::string> files = {
      {"a.dat", "contents of a"}, {"b+c.dat", std::string(70000, 'b')}, {"sub\\x.dat", "x"}};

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
  // Each thread of a test names a list file of its own.
  syncing::ListRefusal KeyedCheck(const std::string& list,
                                  const std::string& listName = "list.tmp") {
    std::string listFile = work.Path(listName);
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
  EXPECT_EQ(release.warnings, std::vector<std::string>{});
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
  std::filesystem::remove(folder + "/b+c.dat");
  WriteWholeFile(folder + "/new.dat", "new");
  Publication publication = PublicationNow();
  std::string list = UpdateList(publication.releaseLine, publication.files);
  EXPECT_EQ(KeyedCheck(list), syncing::ListRefusal::None);
  std::map<std::string, std::vector<std::string>> lines = ListFields(list);
  for (const char* name : {"a.dat", "b+c.dat", "sub\\x.dat"})
    EXPECT_EQ(lines[name], signedLines[name]) << name << " is listed as signed";
  EXPECT_EQ(lines["new.dat"].size(), 1u) << "no release covers it";

  std::map<std::string, bool> servable;
  for (const PublishedFile& file : publication.files) servable[file.name] = IsServable(file);
  EXPECT_EQ(servable,
            (std::map<std::string, bool>{
                {"a.dat", false}, {"b+c.dat", false}, {"new.dat", true}, {"sub\\x.dat", false}}));
  const ReleaseState& state = publication.release;
  EXPECT_EQ(state.changedFiles, (std::vector<std::string>{"a.dat", "sub\\x.dat"}));
  EXPECT_EQ(state.missingFiles, std::vector<std::string>{"b+c.dat"});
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
  ASSERT_FALSE(release.warnings.empty());
  EXPECT_NE(release.warnings[0].find("may be read by others"), std::string::npos)
      << release.warnings[0];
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
  const std::string utf8 = "Notes-de-versi\xC3\xB3.txt";
  const std::string listed = "Notes-de-versi\xF3.txt";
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
  run = RunServer({"--check", folder});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("release 1, taken until "), std::string::npos) << run.out;
  WriteWholeFile(folder + "/new.dat", "new");
  run = RunServer({"--check", folder});
  EXPECT_EQ(run.status, 1) << "a file that keyed programs leave alone";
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

// Every kind of name through --sign, --check and --export of a folder listed in
// windows-1252: a list never names a file that what lists it cannot deliver,
// and each tool says which name to rename.
TEST_F(SigningTest, EveryKindOfNameThroughSignCheckAndExport) {
  struct Case {
    const char* what;
    std::string stored;  // the name in the folder, UTF-8
    int sign, check, signedExport;
    std::string signLine, checkLine, exportLine;  // a part of a line each tool writes
  };
  const std::vector<Case> cases = {
      {"plain", "plain.dat", 0, 0, 0, "", "", ""},
      {"blank", "a b.dat", 0, 1, 1,
       "warning: a b.dat cannot go out through an nginx export (a blank",
       "not exportable for nginx: a b.dat (a blank", "a b.dat (a blank"},
      {"control byte", "ctl\x01.dat", 0, 1, 0,
       "warning: not signed, left out of the list: ctl\\x01.dat (a name that the program skips)",
       "left out of the list: ctl\\x01.dat", "left out of the export: ctl\\x01.dat"},
      {"DEL", "del\x7F.dat", 0, 1, 1, "warning: del\\x7F.dat cannot go out through an nginx export",
       "not exportable for nginx: del\\x7F.dat (a control byte or DEL",
       "del\\x7F.dat (a control byte or DEL"},
      {"outside windows-1252", "\xCE\xA9.txt", 1, 1, 0,
       "names that windows-1252 cannot hold, which no customer would get: \\xCE\\xA9.txt",
       "no signed release", "left out of the export: \\xCE\\xA9.txt"},
      {"inside windows-1252", "C\xC3\xA0lcul.dat", 0, 0, 0, "", "", ""},
  };
  // Each case in a folder of its own, all at once.
  auto run = [&](const Case& c) {
    SCOPED_TRACE(c.what);
    std::string names = work.Path(std::string("names-") + std::to_string(&c - cases.data()));
    std::filesystem::create_directories(names);
    WriteWholeFile(names + "/plain.dat", "plain");
    WriteWholeFile(names + "/" + c.stored, "named");
    auto tool = [&](std::vector<std::string> arguments) {
      arguments.insert(arguments.end(), {"--zone", "UTC", "--names", "windows-1252", names});
      return RunServer(arguments);
    };

    // Unsigned, the export lists exactly the files it exported.
    ServerRun exported = tool({"--export", names + "-unsigned", "--settle", "0"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    std::map<std::string, std::vector<std::string>> listed =
        ListFields(ReadWholeFile(names + "-unsigned/list.txt"));
    size_t copies = std::distance(std::filesystem::directory_iterator(names + "-unsigned/files"),
                                  std::filesystem::directory_iterator());
    EXPECT_EQ(listed.size(), copies);

    ServerRun signing = tool({"--sign", keyFile});
    EXPECT_EQ(signing.status, c.sign) << signing.err;
    if (c.signLine.empty()) {
      // The zone's line alone: every mode says which zone it lists in.
      EXPECT_EQ(signing.err,
                "farnolix-server: stamps in the zone UTC (--zone); no state folder (--state) "
                "records it for the publication's other runs\n");
    } else {
      EXPECT_NE(signing.err.find("farnolix-server: " + c.signLine), std::string::npos)
          << signing.err;
    }
    EXPECT_EQ(FileExists(names + "/" + kManifestName), c.sign == 0);

    ServerRun check = tool({"--check"});
    EXPECT_EQ(check.status, c.check) << check.out;
    for (const std::string& report : {exported.err, signing.err, check.out, check.err})
      EXPECT_TRUE(EveryLineNamesTheProgram(report)) << report;
    if (!c.checkLine.empty()) {
      EXPECT_NE(check.out.find(c.checkLine), std::string::npos) << check.out;
    }

    ServerRun signedExport = tool({"--export", names + "-out", "--settle", "0"});
    EXPECT_EQ(signedExport.status, c.signedExport) << signedExport.err;
    if (!c.exportLine.empty()) {
      EXPECT_NE(signedExport.err.find(c.exportLine), std::string::npos) << signedExport.err;
    }
    if (c.signedExport != 0) {
      EXPECT_NE(signedExport.err.find("farnolix-server: cannot export into "), std::string::npos);
      EXPECT_FALSE(FileExists(names + "-out/list.txt")) << "nothing exported";
      return;
    }
    // What the export lists, it delivers: every listed name has its copy,
    // and a keyed program takes the list whenever the folder was signed.
    std::string list = ReadWholeFile(names + "-out/list.txt");
    EXPECT_EQ(
        ListFields(list).size() - (c.sign == 0 ? 1 : 0),
        static_cast<size_t>(std::distance(std::filesystem::directory_iterator(names + "-out/files"),
                                          std::filesystem::directory_iterator())))
        << list;
    if (c.sign == 0) {
      EXPECT_EQ(KeyedCheck(list, "list-" + std::to_string(&c - cases.data())),
                syncing::ListRefusal::None)
          << list;
    }
  };
  std::vector<std::thread> runs;
  for (const Case& c : cases) runs.emplace_back(run, std::cref(c));
  for (std::thread& thread : runs) thread.join();
}

// A release signed with one --names cannot go out in a list of another: its
// files would be listed twice, signed under names nobody serves. The server,
// --check and --export refuse it and say what to do; an ASCII release goes
// out under any.
TEST_F(SigningTest, ReleaseGoesOutOnlyInTheCodePageItWasSignedIn) {
  const std::string advice = "use the --names it was signed with, or sign again with this one";
  struct Case {
    std::vector<std::string> signedWith, servedWith;
    bool refused;
  } cases[] = {
      {{}, {"--names", "windows-1252"}, true},
      {{"--names", "windows-1252"}, {}, true},
      {{"--names", "850"}, {"--names", "windows-1252"}, true},
      {{"--names", "windows-1252"}, {"--names", "cp1252"}, false},
      {{}, {}, false},
  };
  // Each case in a folder of its own, all at once.
  auto run = [&](const Case& c) {
    std::string at = std::to_string(&c - cases);
    std::string signedFolder = work.Path("pub-" + at);
    std::filesystem::create_directory(signedFolder);
    WriteWholeFile(signedFolder + "/a.dat", "a");
    WriteWholeFile(signedFolder + "/C\xC3\xA0lcul.dat", "calcul");
    std::vector<std::string> sign = {"--sign", keyFile};
    sign.insert(sign.end(), c.signedWith.begin(), c.signedWith.end());
    sign.push_back(signedFolder);
    ASSERT_EQ(RunServer(sign).status, 0);
    SCOPED_TRACE(sign.size() > 3 ? sign[3] : "no --names");

    std::vector<std::string> check = {"--check"};
    check.insert(check.end(), c.servedWith.begin(), c.servedWith.end());
    check.push_back(signedFolder);
    ServerRun checked = RunServer(check);
    EXPECT_EQ(checked.status, c.refused ? 1 : 0) << checked.out;
    EXPECT_EQ(checked.out.find(advice) != std::string::npos, c.refused) << checked.out;
    EXPECT_EQ(checked.out.find("signed but gone"), std::string::npos) << checked.out;

    std::vector<std::string> serve = c.servedWith;
    serve.insert(serve.end(), {"--listen", "127.0.0.1:0", signedFolder});
    if (c.refused) {
      ServerRun started = RunServer(serve);
      EXPECT_EQ(started.status, 2);
      EXPECT_NE(started.err.find(advice), std::string::npos) << started.err;
    }
    std::vector<std::string> exporting = {"--export", work.Path("out-" + at), "--settle", "0"};
    exporting.insert(exporting.end(), c.servedWith.begin(), c.servedWith.end());
    exporting.push_back(signedFolder);
    ServerRun exported = RunServer(exporting);
    EXPECT_EQ(exported.status, c.refused ? 1 : 0) << exported.err;
    EXPECT_EQ(exported.err.find(advice) != std::string::npos, c.refused) << exported.err;
  };
  std::vector<std::thread> runs;
  for (const Case& c : cases) runs.emplace_back(run, std::cref(c));
  for (std::thread& thread : runs) thread.join();

  // Only ASCII names signed: every code page spells them alike.
  ASSERT_EQ(RunServer({"--sign", keyFile, folder}).status, 0);
  EXPECT_EQ(RunServer({"--check", "--names", "windows-1252", folder}).status, 0);
}

// A signed file written again and given its old length and time back is
// another version: --check and the server find it by its change time and
// identity. A copy of the folder (another machine, another folder) is checked
// by length and time, which a copy keeps; so is a manifest that does not
// record the files' identities.
TEST_F(SigningTest, ChangeKeepingLengthAndTimeIsNoticed) {
  Sign();
  std::string copy = work.Path("copy");
  std::filesystem::copy(folder, copy, std::filesystem::copy_options::recursive);
  for (const auto& [name, contents] : files)
    SetModified(copy + "/" + (name == "sub\\x.dat" ? "sub/x.dat" : name), kPublished);
  std::string manifest = ReadWholeFile(folder + "/" + kManifestName);

  WriteWholeFile(folder + "/a.dat", "CONTENTS OF A");  // the same length
  SetModified(folder + "/a.dat", kPublished);
  Publication publication = PublicationNow();
  EXPECT_EQ(publication.release.changedFiles, std::vector<std::string>{"a.dat"});
  for (const PublishedFile& file : publication.files)
    EXPECT_EQ(IsServable(file), file.name != "a.dat") << file.name;
  EXPECT_EQ(KeyedCheck(UpdateList(publication.releaseLine, publication.files)),
            syncing::ListRefusal::None);

  ServerRun check = RunServer({"--check", folder});
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("changed since signing, not served until signed again: a.dat\n"),
            std::string::npos)
      << check.out;

  ServerProcess server({folder});
  ASSERT_TRUE(server.Started());
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=a.dat"))).statusLine,
            "HTTP/1.0 404 Not Found");
  EXPECT_EQ(SplitAnswer(Exchange(server.Port(), ProgramRequest("/llista?FITX=b+c.dat"))).body,
            files["b+c.dat"]);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_NE(server.Log().find("changed since signing, not served until signed again: a.dat"),
            std::string::npos)
      << server.Log();

  // The copy's files are other files, with other change times, but the
  // release's versions: taken whole.
  ServerRun copied = RunServer({"--check", copy});
  EXPECT_EQ(copied.status, 0) << copied.out;

  // A manifest without the identities still reads, and checks by length and time.
  Release release;
  ASSERT_EQ(ReadManifest(folder, release).Problem(), "");
  for (SignedEntry& entry : release.files) {
    EXPECT_TRUE(entry.version.known) << entry.name;
    entry.version = {};
  }
  WriteWholeFile(folder + "/" + kManifestName, ManifestText(release.facts, release.files));
  publication = PublicationNow();
  EXPECT_EQ(publication.manifestProblem, "");
  EXPECT_EQ(publication.release.changedFiles, std::vector<std::string>{});
  WriteWholeFile(folder + "/a.dat", "longer contents of a");
  SetModified(folder + "/a.dat", kPublished);
  EXPECT_EQ(PublicationNow().release.changedFiles, std::vector<std::string>{"a.dat"});
}

// A file that changes while --sign hashes it is hashed again, so the release
// signs a version that existed; one that changes every time fails the
// signing, naming it, and the folder's manifest stays as it was.
TEST_F(SigningTest, FileRewrittenWhileSigningIsHashedAgain) {
  const std::string path = folder + "/b+c.dat";
  const std::string rewritten(files["b+c.dat"].size(), 'B');  // the same length
  int rewrites = 0;
  auto rewrite = [&](const std::string& name) {
    if (name != "b+c.dat" || rewrites >= 1) return;
    ++rewrites;
    WriteWholeFile(path, rewritten);
    SetModified(path, kPublished);
  };
  SignedRelease release;
  ASSERT_EQ(SignFolder(keyFile, folder, kDefaultExpiryDays, release, nullptr, rewrite).Problem(),
            "");
  EXPECT_EQ(rewrites, 1);
  Release signedRelease;
  ASSERT_EQ(ReadManifest(folder, signedRelease).Problem(), "");
  signature::Sha256 digest;
  digest.Add(rewritten.data(), rewritten.size());
  std::string expected = digest.Finish();
  for (const SignedEntry& entry : signedRelease.files)
    if (entry.name == "b+c.dat") {
      EXPECT_EQ(entry.facts.digest, expected) << "the version written";
    }
  Publication publication = PublicationNow();
  EXPECT_EQ(publication.release.changedFiles, std::vector<std::string>{});
  EXPECT_EQ(KeyedCheck(UpdateList(publication.releaseLine, publication.files)),
            syncing::ListRefusal::None);

  const std::string manifest = ReadWholeFile(folder + "/" + kManifestName);
  int hashings = 0;
  auto always = [&](const std::string& name) {
    if (name != "b+c.dat") return;
    ++hashings;
    WriteWholeFile(path, std::string(rewritten.size(), static_cast<char>('0' + hashings)));
    SetModified(path, kPublished);
  };
  std::string problem =
      SignFolder(keyFile, folder, kDefaultExpiryDays, release, nullptr, always).Problem();
  EXPECT_EQ(problem.rfind("b+c.dat changed each of the 3 times it was read", 0), 0u) << problem;
  EXPECT_EQ(hashings, kMostHashings);
  EXPECT_EQ(ReadWholeFile(folder + "/" + kManifestName), manifest);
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
