// What an export for nginx holds, and where it refuses to write.
#include "server/export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_files.h"

namespace server {
namespace {

class ExportTest : public testing::Test {
 protected:
  TempFolder work;
  std::string folder = work.Path("pub");
  std::string out = work.Path("out");

  void SetUp() override {
    std::filesystem::create_directories(folder + "/sub");
    for (const char* name : {"a.dat", "A.DAT", "b c.dat", "sub/x.dat", "Sub.dat", "trail."})
      WriteWholeFile(folder + "/" + name, std::string("contents of ") + name);
  }
};

// A blank, which nginx refuses in a request, and names that nginx's maps do
// not tell apart from an earlier one; the list and the copies agree.
TEST_F(ExportTest, ExportsWhatNginxCanAnswerExactly) {
  ExportResult result = ExportPublication(folder, "/llista", out);
  ASSERT_EQ(result.outcome.Problem(), "");

  std::vector<std::string> exported;
  for (const PublishedFile& file : result.files) exported.push_back(file.name);
  EXPECT_EQ(exported, (std::vector<std::string>{"A.DAT", "Sub.dat", "sub\\x.dat"}));
  std::vector<std::string> leftOut;
  for (const LeftOutFile& file : result.leftOut) leftOut.push_back(file.name);
  EXPECT_EQ(leftOut, (std::vector<std::string>{"a.dat", "b c.dat", "trail."}));

  std::string list = ReadWholeFile(out + "/list.txt");
  EXPECT_EQ(list.find("a.dat"), std::string::npos);
  EXPECT_EQ(list.find("b c.dat"), std::string::npos);
  EXPECT_EQ(list.rfind("A.DAT\t", 0), 0u) << list;
  // Each listed name maps to the copy that holds its contents.
  std::string map = ReadWholeFile(out + "/nginx-maps.conf");
  for (std::string local : {"A.DAT", "Sub.dat", "sub/x.dat"}) {
    std::string quotedName = local == "sub/x.dat" ? "sub\\\\x.dat" : local;
    size_t key = map.find("\"/llista?FITX=" + quotedName + "\" \"");
    ASSERT_NE(key, std::string::npos) << local << "\n" << map;
    size_t start = map.find(" \"", key + 2) + 2;
    std::string copy = map.substr(start, map.find('"', start) - start);
    EXPECT_EQ(ReadWholeFile(out + copy), "contents of " + local) << local;
  }
}

TEST_F(ExportTest, WritesOnlyIntoANewOrEmptyFolder) {
  std::filesystem::create_directory(out);
  EXPECT_EQ(ExportPublication(folder, "/llista", out).outcome.Problem(), "")
      << "an empty folder is taken";

  ExportResult again = ExportPublication(folder, "/llista", out);
  EXPECT_NE(again.outcome.Problem(), "") << "an earlier export is never overwritten";

  EXPECT_NE(ExportPublication(work.Path("missing"), "/llista", work.Path("out2")).outcome.Problem(),
            "");
  EXPECT_FALSE(FileExists(work.Path("out2/list.txt")));
}

// An export inside the published folder would be published by its server (the
// list, the copies, a configuration naming the machine's paths); one around it
// would read itself. Neither is written, whatever path or link names it.
TEST_F(ExportTest, NeverIntoThePublishedFolder) {
  std::filesystem::create_directory_symlink(folder + "/sub", work.Path("into-sub"));
  std::filesystem::create_directory(work.Path("around"));
  std::filesystem::create_directory(work.Path("around/pub"));
  WriteWholeFile(work.Path("around/pub/a.dat"), "a");
  struct Case {
    std::string folder, out, problem;
  } cases[] = {
      {folder, folder, "lies inside the published folder"},
      {folder, folder + "/out", "lies inside the published folder"},
      {folder, folder + "/sub/../new/deeper", "lies inside the published folder"},
      {folder, work.Path("into-sub/out"), "lies inside the published folder"},
      {folder + "/", work.Path("pub/./out"), "lies inside the published folder"},
      {work.Path("around/pub"), work.Path("around"), "lies inside the export folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " into " + c.out);
    ExportResult result = ExportPublication(c.folder, "/llista", c.out, nullptr, 0);
    EXPECT_NE(result.outcome.Problem().find(c.problem), std::string::npos)
        << result.outcome.Problem();
  }
  EXPECT_FALSE(std::filesystem::exists(folder + "/out"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/new"));
  EXPECT_FALSE(std::filesystem::exists(folder + "/sub/out"));
  EXPECT_FALSE(std::filesystem::exists(work.Path("around/list.txt")));
  // Beside the folder, under a name that begins alike, is fine.
  EXPECT_EQ(ExportPublication(folder, "/llista", folder + "-out", nullptr, 0).outcome.Problem(),
            "");
}

// Each copy is one whole version of its file with that version's time (which
// nginx answers as Last-Modified); a file that keeps changing while the export
// waits for it to be quiet is left out, not copied as it stood half way.
TEST_F(ExportTest, CopiesOneVersionOfEachFileWithItsTime) {
  std::string busy = folder + "/busy.dat";
  WriteWholeFile(busy, "first");
  std::atomic<bool> exporting{true};
  std::thread writer([&] {
    for (int version = 0; exporting; ++version) {
      WriteWholeFile(busy, std::string(100000 + version, 'v'));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto started = std::chrono::steady_clock::now();
  ExportResult result = ExportPublication(folder, "/llista", out, nullptr, /*settleSeconds=*/1);
  exporting = false;
  writer.join();
  ASSERT_EQ(result.outcome.Problem(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1))
      << "the export waited for the files written a moment ago";

  std::vector<std::string> leftOut;
  for (const LeftOutFile& file : result.leftOut)
    if (file.name == "busy.dat") leftOut.push_back(file.reason);
  EXPECT_EQ(leftOut, std::vector<std::string>{"still changing"});
  EXPECT_EQ(ReadWholeFile(out + "/list.txt").find("busy.dat"), std::string::npos);
  ASSERT_FALSE(result.files.empty());
  for (size_t i = 0; i < result.files.size(); ++i) {
    std::string copy = out + "/files/" + std::to_string(i + 1);
    std::string source = folder;
    for (const std::string& component : result.files[i].components) source += "/" + component;
    EXPECT_EQ(ReadWholeFile(copy), ReadWholeFile(source)) << copy;
    EXPECT_EQ(std::filesystem::last_write_time(copy), std::filesystem::last_write_time(source))
        << result.files[i].name;
  }
}

}  // namespace
}  // namespace server
