// The export for nginx with each of its system calls failing in turn. An
// export that reports no problem is whole: its list names exactly the files
// it copied, each copy is its file's bytes, and a file that could not be
// copied is left out and said so; an export that reports a problem leaves
// the folder empty, as it was found. The published folder never changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server/export.h"
#include "support/failure_sweep.h"
#include "support/test_files.h"

namespace server {
namespace {

// name in the list -> path below the published folder, and its bytes
const std::map<std::string, std::pair<std::string, std::string>> kSources = {
    {"a.dat", {"a.dat", "small"}},
    {"big.dat", {"big.dat", std::string(200000, 'b') + "end"}},
    {"sub\\c.dat", {"sub/c.dat", "in a subfolder"}},
};

std::vector<std::string> ListedNames(const std::string& list) {
  std::vector<std::string> names;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a list line without its end: " << list.substr(start);
      break;
    }
    std::string line = list.substr(start, end - start);
    names.push_back(line.substr(0, line.find('\t')));
    start = end + 2;
  }
  return names;
}

// The copy that the maps give for a listed name.
std::string CopyOf(const std::string& maps, const std::string& name) {
  std::string quoted;
  for (char c : name) quoted += c == '\\' ? std::string("\\\\") : std::string(1, c);
  size_t key = maps.find("\"/llista?FITX=" + quoted + "\" \"");
  if (key == std::string::npos) return "";
  size_t start = maps.find(" \"", key + 2) + 2;
  return maps.substr(start, maps.find('"', start) - start);
}

size_t EntriesIn(const std::string& folder) {
  if (!std::filesystem::exists(folder)) return 0;
  size_t count = 0;
  for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

class ExportSweepTest : public testing::Test {
 protected:
  TempFolder work;
  std::string folder = work.Path("pub");
  std::string out = work.Path("out");
  ExportResult result;
  std::map<std::string, std::string> wholeSnippets;  // of the export without a failure

  void SetUp() override {
    std::filesystem::create_directories(folder + "/sub");
    for (const auto& [name, source] : kSources)
      WriteWholeFile(folder + "/" + source.first, source.second);
  }

  void Prepare() {
    std::filesystem::remove_all(out);
    result = {};
  }

  void Check(const SweptRun& run) {
    for (const auto& [name, source] : kSources)
      EXPECT_EQ(ReadWholeFile(folder + "/" + source.first), source.second) << "the source changed";
    if (!result.outcome.Problem().empty()) {
      EXPECT_NE(run.failedEntry, "") << result.outcome.Problem();
      EXPECT_EQ(EntriesIn(out), 0u) << "a failed export left files behind";
      return;
    }
    std::vector<std::string> exported;
    for (const PublishedFile& file : result.files) exported.push_back(file.name);
    EXPECT_EQ(ListedNames(ReadWholeFile(out + "/list.txt")), exported);
    std::string maps = ReadWholeFile(out + "/" + kNginxMapsSnippet);
    for (const std::string& name : exported) {
      std::string copy = CopyOf(maps, name);
      ASSERT_NE(copy, "") << name;
      EXPECT_EQ(ReadWholeFile(out + copy), kSources.at(name).second) << name;
    }
    EXPECT_EQ(EntriesIn(out + "/files"), exported.size()) << "a copy that is not listed";
    for (const LeftOutFile& file : result.leftOut) {
      EXPECT_NE(run.failedEntry, "") << file.name << " left out";
      EXPECT_EQ(file.reason, "could not be copied");
    }
    EXPECT_EQ(exported.size() + result.leftOut.size(), kSources.size());
    for (const char* snippet : {kNginxHttpSnippet, kNginxServerSnippet, kNginxMapsSnippet}) {
      std::string text = ReadWholeFile(out + "/" + snippet);
      if (run.failingCall == 0) wholeSnippets[snippet] = text;
      if (result.leftOut.empty()) {
        EXPECT_EQ(text, wholeSnippets[snippet]) << snippet;
      }
    }
  }
};

TEST_F(ExportSweepTest, EveryFailingCallLeavesAWholeExportOrNone) {
  size_t calls = SweepFailures({[&] { Prepare(); },
                                [&] { result = ExportPublication(folder, "/llista", out); },
                                [&](const SweptRun& run) { Check(run); }});
  EXPECT_GT(calls, 0u);
}

}  // namespace
}  // namespace server
