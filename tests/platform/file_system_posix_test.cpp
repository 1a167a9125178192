// Replacing a file on Linux: the old file is held by a handle across the
// rename and let go on a thread of its own, so that the file system frees it
// beside the next file's work. Whatever the target is, the replacement must
// not block or follow it, and no handle may stay behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_system.h"
#include "support/test_files.h"

namespace {

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// The handles of replaced files are closed as the thread gets to them; this
// waits for that, and gives up after a long time (a handle that stays).
bool DescriptorsBackTo(size_t count) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (OpenDescriptors() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What stands under the target's name before the replacement.
enum class Target { Missing, PlainFile, Fifo, LinkToFile, LinkToNothing };

struct TargetCase {
  const char* what;
  Target target;
};

class MoveOverTargetTest : public testing::TestWithParam<TargetCase> {};

// A fifo is held without being opened (opening it would wait for a writer),
// and a link is replaced itself: the file it leads to keeps its contents.
TEST_P(MoveOverTargetTest, ReplacesTheNameAndNothingBehindIt) {
  TempFolder folder;
  std::string target = folder.Path("list.txt");
  std::string elsewhere = folder.Path("elsewhere.txt");
  WriteWholeFile(elsewhere, "not to be touched");
  switch (GetParam().target) {
    case Target::Missing:
      break;
    case Target::PlainFile:
      WriteWholeFile(target, "old");
      break;
    case Target::Fifo:
      ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
      break;
    case Target::LinkToFile:
      std::filesystem::create_symlink(elsewhere, target);
      break;
    case Target::LinkToNothing:
      std::filesystem::create_symlink(folder.Path("gone.txt"), target);
      break;
  }
  WriteWholeFile(folder.Path("new.part"), "new contents");
  size_t before = OpenDescriptors();

  ASSERT_TRUE(platform::MoveOver(folder.Path("new.part"), target));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(target)));
  EXPECT_EQ(ReadWholeFile(target), "new contents");
  EXPECT_EQ(ReadWholeFile(elsewhere), "not to be touched");
  EXPECT_FALSE(FileExists(folder.Path("gone.txt")));
  EXPECT_TRUE(DescriptorsBackTo(before));
}

INSTANTIATE_TEST_SUITE_P(Targets, MoveOverTargetTest,
                         testing::Values(TargetCase{"Missing", Target::Missing},
                                         TargetCase{"PlainFile", Target::PlainFile},
                                         TargetCase{"Fifo", Target::Fifo},
                                         TargetCase{"LinkToFile", Target::LinkToFile},
                                         TargetCase{"LinkToNothing", Target::LinkToNothing}),
                         [](const testing::TestParamInfo<TargetCase>& param) {
                           return std::string(param.param.what);
                         });

// A link is judged by what it leads to, as before any handle was held: one
// that leads to a read-only file is not replaced, and neither is that file.
TEST(MoveOverTest, LinkToAReadOnlyFileIsNotReplaced) {
  TempFolder folder;
  std::string target = folder.Path("list.txt");
  std::string fixed = folder.Path("fixed.txt");
  WriteWholeFile(fixed, "kept");
  chmod(fixed.c_str(), 0444);
  std::filesystem::create_symlink(fixed, target);
  WriteWholeFile(folder.Path("new.part"), "new contents");
  size_t before = OpenDescriptors();

  EXPECT_FALSE(platform::MoveOver(folder.Path("new.part"), target));
  EXPECT_TRUE(std::filesystem::is_symlink(target));
  EXPECT_EQ(ReadWholeFile(fixed), "kept");
  EXPECT_EQ(OpenDescriptors(), before);
  chmod(fixed.c_str(), 0644);  // so that the folder can go
}

// Many replacements in a row, faster than the thread may close: the handles
// held at any moment stay few, and every one is closed in the end.
TEST(MoveOverTest, ManyReplacementsHoldFewHandlesAndLeaveNone) {
  TempFolder folder;
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) WriteWholeFile(folder.Path("f" + std::to_string(i)), "old");
  size_t before = OpenDescriptors();
  size_t most = before;
  for (int i = 0; i < kFiles; ++i) {
    std::string side = folder.Path("side.part");
    WriteWholeFile(side, "new " + std::to_string(i));
    ASSERT_TRUE(platform::MoveOver(side, folder.Path("f" + std::to_string(i))));
    most = std::max(most, OpenDescriptors());
  }
  EXPECT_LE(most, before + 128) << "replaced files wait for their release in a bounded queue";
  EXPECT_TRUE(DescriptorsBackTo(before));
  for (int i = 0; i < kFiles; i += 37)
    EXPECT_EQ(ReadWholeFile(folder.Path("f" + std::to_string(i))), "new " + std::to_string(i));
}

// The signals each thread of the process blocks, other than the caller's.
std::vector<uint64_t> OtherThreadsBlocked() {
  std::vector<uint64_t> blocked;
  std::string own = std::to_string(gettid());
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == own) continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0)
        blocked.push_back(std::stoull(line.substr(7), nullptr, 16));
  }
  return blocked;
}

// The thread that lets replaced files go takes none of the signals that end
// the program or tell of a resized window: their handlers paint the screen.
TEST(MoveOverTest, ThreadThatLetsFilesGoTakesNoSignal) {
  TempFolder folder;
  WriteWholeFile(folder.Path("f"), "old");
  WriteWholeFile(folder.Path("side.part"), "new");
  size_t before = OpenDescriptors();
  ASSERT_TRUE(platform::MoveOver(folder.Path("side.part"), folder.Path("f")));
  // Once it has closed the handle, the thread runs with its own mask.
  ASSERT_TRUE(DescriptorsBackTo(before));
  std::vector<uint64_t> blocked = OtherThreadsBlocked();
  ASSERT_FALSE(blocked.empty()) << "no thread lets the replaced file go";
  for (uint64_t mask : blocked)
    for (int signalNumber : {SIGTERM, SIGHUP, SIGQUIT, SIGINT, SIGWINCH})
      EXPECT_TRUE(mask & (uint64_t{1} << (signalNumber - 1))) << "signal " << signalNumber;
}

}  // namespace
