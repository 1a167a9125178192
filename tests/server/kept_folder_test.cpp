// The kept entries of a folder, brought up to date path by path, give the
// list that a whole reading of the folder gives; the manifest is read again
// only when it changed; and a listed file costs about its line twice.
#include "server/kept_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "server/signing.h"
#include "support/test_files.h"

namespace server {
namespace {

std::string LeftOutText(const Publication& publication) {
  std::string text;
  for (const LeftOutFile& file : publication.leftOut) text += file.name + ": " + file.reason + "\n";
  return text;
}

class KeptFolderTest : public testing::Test {
 protected:
  TempFolder work;
  std::string folder = work.Path("pub");
  std::string keyFile = work.Path("publisher.key");

  void SetUp() override {
    std::filesystem::create_directories(folder + "/sub/deeper");
    WriteWholeFile(folder + "/a.dat", "a");
    WriteWholeFile(folder + "/b.dat", "b");
    WriteWholeFile(folder + "/sub/c.dat", "c");
    WriteWholeFile(folder + "/sub/deeper/d.dat", "d");
    std::string publicText;
    ASSERT_EQ(WriteNewKey(keyFile, publicText).Problem(), "");
  }

  void Sign() {
    SignedRelease release;
    ASSERT_EQ(SignFolder(keyFile, folder, 30, release).Problem(), "");
  }

  // The kept list must be the list and the report of a whole reading.
  void ExpectLikeWholeReading(KeptFolder& kept, const CodePage* names, const char* what) {
    Publication report;
    std::shared_ptr<const KeptList> list = kept.MakeList(report);
    Publication whole;
    ASSERT_TRUE(ReadPublication(folder, whole, {}, names));
    EXPECT_EQ(list->text, UpdateList(whole.releaseLine, whole.files)) << what;
    EXPECT_EQ(LeftOutText(report), LeftOutText(whole)) << what;
    EXPECT_EQ(report.release.changedFiles, whole.release.changedFiles) << what;
    EXPECT_EQ(report.release.missingFiles, whole.release.missingFiles) << what;
    EXPECT_EQ(report.release.unsignedFiles, whole.release.unsignedFiles) << what;
    EXPECT_EQ(report.manifestProblem, whole.manifestProblem) << what;
    for (const PublishedFile& file : whole.files) {
      std::vector<std::string> components;
      FileState state;
      EXPECT_EQ(list->Find(file.name, components, state), IsServable(file)) << what << file.name;
      if (IsServable(file)) {
        EXPECT_EQ(components, file.components) << what;
        EXPECT_EQ(state, file.state) << what;
      }
    }
  }
};

// Each change, applied to the entries through the paths the system names,
// leaves them as a whole reading finds the folder.
TEST_F(KeptFolderTest, ChangedPathsGiveTheWholeReadingsList) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> change;
    std::vector<std::string> paths;  // as the system names them
  } cases[] = {
      {"a file added",
       [](const std::string& f) { WriteWholeFile(f + "/sub/new.dat", "n"); },
       {"sub/new.dat"}},
      {"a file written again",
       [](const std::string& f) { WriteWholeFile(f + "/a.dat", "longer now"); },
       {"a.dat"}},
      {"a file removed",
       [](const std::string& f) { std::filesystem::remove(f + "/b.dat"); },
       {"b.dat"}},
      {"a folder with files moved in",
       [](const std::string& f) {
         std::filesystem::create_directories(f + "/../outside/inner");
         WriteWholeFile(f + "/../outside/inner/e.dat", "e");
         std::filesystem::rename(f + "/../outside", f + "/moved");
       },
       {"moved"}},
      {"a folder renamed inside",
       [](const std::string& f) { std::filesystem::rename(f + "/sub", f + "/Sub2"); },
       {"sub", "Sub2"}},
      {"a folder removed",
       [](const std::string& f) { std::filesystem::remove_all(f + "/Sub2"); },
       {"Sub2"}},
      {"a name that clashes in letter case, listed first",
       [](const std::string& f) { WriteWholeFile(f + "/A.dat", "A"); },
       {"A.dat"}},
      {"a file whose folder clashes with it",
       [](const std::string& f) {
         std::filesystem::create_directories(f + "/b.DAT");
         WriteWholeFile(f + "/b.DAT/x.dat", "x");
       },
       {"b.DAT"}},
      {"a link and a name with a backslash",
       [](const std::string& f) {
         std::filesystem::create_symlink(f + "/a.dat", f + "/link.dat");
         WriteWholeFile(f + "/back\\slash.dat", "s");
       },
       {"link.dat", "back\\slash.dat"}},
      {"the clashing name gone",
       [](const std::string& f) { std::filesystem::remove(f + "/A.dat"); },
       {"A.dat"}},
  };
  KeptFolder kept(OpenFolder::Open(folder), nullptr);
  ASSERT_EQ(kept.ReadWhole(0, {}), FolderRead::Complete);
  ExpectLikeWholeReading(kept, nullptr, "the first reading");
  for (const Case& c : cases) {
    c.change(folder);
    for (const std::string& path : c.paths) kept.Forget(path);
    for (const std::string& path : c.paths)
      EXPECT_EQ(kept.ReadPath(path, 0, {}), FolderRead::Complete);
    ExpectLikeWholeReading(kept, nullptr, c.what);
  }
}

// A signed folder: files changed since signing, gone or added show as a
// whole reading shows them, and names listed in a code page keep their
// stored paths.
TEST_F(KeptFolderTest, SignedFolderAndCodePageNames) {
  WriteWholeFile(folder + "/caf\xc3\xa9.dat", "cafe");
  Sign();
  const CodePage* names = FindCodePage("windows-1252");
  KeptFolder kept(OpenFolder::Open(folder), names);
  ASSERT_EQ(kept.ReadWhole(0, {}), FolderRead::Complete);
  ExpectLikeWholeReading(kept, names, "signed");

  WriteWholeFile(folder + "/a.dat", "changed since signing");
  std::filesystem::remove(folder + "/sub/c.dat");
  WriteWholeFile(folder + "/unsigned.dat", "u");
  WriteWholeFile(folder + "/caf\xc3\xa9.dat", "changed too");
  for (const char* path : {"a.dat", "sub/c.dat", "unsigned.dat", "caf\xc3\xa9.dat"}) {
    kept.Forget(path);
    EXPECT_EQ(kept.ReadPath(path, 0, {}), FolderRead::Complete);
  }
  ExpectLikeWholeReading(kept, names, "after the changes");
  // Signed again: the manifest's new version is taken. Signing moves on the
  // time of a file whose content changed within the second that the last
  // release signed, which the system reports as a change of those files.
  Sign();
  for (const char* path : {"a.dat", "caf\xc3\xa9.dat"}) {
    kept.Forget(path);
    EXPECT_EQ(kept.ReadPath(path, 0, {}), FolderRead::Complete);
  }
  ExpectLikeWholeReading(kept, names, "signed again");
}

// The manifest is read when it is new, changed or gone, not at each look.
TEST_F(KeptFolderTest, TheManifestIsReadOnlyWhenItChanged) {
  std::string manifest = folder + "/" + kManifestName;
  struct Step {
    const char* what;
    std::function<void()> change;
    bool read;
  } steps[] = {
      {"no manifest at first", [] {}, true},
      {"still none", [] {}, false},
      {"signed", [&] { Sign(); }, true},
      {"unchanged", [] {}, false},
      {"written again with the same bytes",
       [&] { WriteWholeFile(manifest, ReadWholeFile(manifest)); }, true},
      {"unchanged again", [] {}, false},
      {"made no release", [&] { WriteWholeFile(manifest, std::string(4096, '\0')); }, true},
      {"the broken one unchanged", [] {}, false},
      {"removed", [&] { std::filesystem::remove(manifest); }, true},
  };
  KeptRelease kept;
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(ReadManifestIfChanged(folder, kept), step.read) << step.what;
    Release whole;
    Outcome outcome = ReadManifest(folder, whole);
    EXPECT_EQ(kept.outcome.Problem(), outcome.Problem()) << step.what;
    EXPECT_EQ(kept.release.line, whole.line) << step.what;
  }
}

// Each listed file costs the server its list line twice (the kept entry and
// the list that goes out) and a little more, not a string or a node of its
// own per name.
TEST_F(KeptFolderTest, AListedFileCostsAboutItsLineTwice) {
  constexpr int kFiles = 2000;
  std::string many = work.Path("many");
  std::filesystem::create_directories(many + "/a-folder-whose-name-is-long-as-folders-often-are");
  std::string name;
  for (int i = 0; i < kFiles; ++i) {
    name = "a-folder-whose-name-is-long-as-folders-often-are/a-file-with-a-long-name-" +
           std::string(60, 'x') + std::to_string(100000 + i) + ".dat";
    close(open((many + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644));
  }
  malloc_trim(0);
  struct mallinfo2 before = mallinfo2();
  auto kept = std::make_unique<KeptFolder>(OpenFolder::Open(many), nullptr);
  ASSERT_EQ(kept->ReadWhole(0, {}), FolderRead::Complete);
  Publication report;
  std::shared_ptr<const KeptList> list = kept->MakeList(report);
  malloc_trim(0);
  struct mallinfo2 after = mallinfo2();
  size_t taken = (after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd);
  size_t line = list->text.size() / kFiles;
  ASSERT_GT(line, name.size());  // the name, a TAB, the stamp, CR LF
  EXPECT_LE(taken / kFiles, 2 * line + 160) << "bytes per listed file; its line: " << line;
}

}  // namespace
}  // namespace server
