// The kept update list following its folder: changes seen at once where the
// system reports them, on the rescan timer where it does not, and the folder
// itself replaced, renamed over or given as a link.
#include "server/folder_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_files.h"

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

std::string ListOf(const std::shared_ptr<const KeptList>& list) {
  return list == nullptr ? "(none)" : list->text;
}

bool Lists(const std::shared_ptr<const KeptList>& list, const std::string& name) {
  return list != nullptr && list->Lists(name);
}

// Whether the condition holds within the time, looked at every 20 ms.
bool Within(std::chrono::milliseconds limit, const std::function<bool()>& condition) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The path the open descriptor names.
std::string PathOfDescriptor(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
}

// The system's watch, refused for every folder named "unwatched", as the
// system refuses folders past its limit of watches.
int WatchAllButUnwatched(int notifyFd, int folderFd, uint32_t events) {
  if (PathOfDescriptor(folderFd).ends_with("/unwatched")) return -1;
  std::string path = "/proc/self/fd/" + std::to_string(folderFd);
  return inotify_add_watch(notifyFd, path.c_str(), events | IN_ONLYDIR);
}

class WatchedFolder : public testing::Test {
 protected:
  TempFolder parent;
  std::string folder = parent.Path("pub");

  void SetUp() override { std::filesystem::create_directories(folder + "/sub"); }

  WatchSettings Settings(const std::string& published) {
    WatchSettings settings;
    settings.folder = published;
    settings.rescanSeconds = 60;
    settings.quietNs = 0;  // the files here are all written a moment before
    return settings;
  }
};

// Files made, changed and removed, and new folders: each list asked for
// afterwards holds the change, without a rescan.
TEST_F(WatchedFolder, ChangesAreInTheListAskedForAfterThem) {
  WriteWholeFile(folder + "/a.dat", "a");
  FolderWatcher watcher(Settings(folder));
  ASSERT_TRUE(watcher.Start());
  EXPECT_TRUE(Lists(watcher.Current(), "a.dat")) << ListOf(watcher.Current());

  WriteWholeFile(folder + "/sub/b.dat", "b");
  EXPECT_TRUE(Lists(watcher.Fresh(), "sub\\b.dat")) << ListOf(watcher.Current());
  std::filesystem::create_directories(folder + "/new/deep");
  WriteWholeFile(folder + "/new/deep/c.dat", "c");
  EXPECT_TRUE(Lists(watcher.Fresh(), "new\\deep\\c.dat")) << ListOf(watcher.Current());
  // The new folder is watched too.
  WriteWholeFile(folder + "/new/deep/d.dat", "d");
  EXPECT_TRUE(Lists(watcher.Fresh(), "new\\deep\\d.dat")) << ListOf(watcher.Current());
  std::filesystem::remove(folder + "/a.dat");
  EXPECT_FALSE(Lists(watcher.Fresh(), "a.dat")) << ListOf(watcher.Current());
  // Without being asked, too: the watcher reads on its own.
  WriteWholeFile(folder + "/sub/e.dat", "e");
  EXPECT_TRUE(
      Within(std::chrono::seconds(2), [&] { return Lists(watcher.Current(), "sub\\e.dat"); }));
}

// The time of the file's last change of contents or attributes, as the
// watcher judges its quiet by.
int64_t ChangedNs(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return static_cast<int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
}

int64_t RealNowNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Files changed while the folder is watched are left out until each has been
// quiet for the settling time, and are then listed by the watcher on its own:
// nothing else changes by then, and the list is only looked at (Current never
// asks for a reading), never asked for fresh; the rescan timer is far off.
// Two files that settle at different moments are each listed at their own.
TEST_F(WatchedFolder, ChangedFilesAreListedOnTheirOwnOnceQuiet) {
  constexpr int64_t kQuietNs = 1000000000;
  WriteWholeFile(folder + "/a.dat", "a");
  WatchSettings settings = Settings(folder);
  settings.quietNs = kQuietNs;
  FolderWatcher watcher(settings);
  ASSERT_TRUE(watcher.Start());
  ASSERT_TRUE(Lists(watcher.Current(), "a.dat")) << "the files found at the start are listed";

  WriteWholeFile(folder + "/new.dat", "new");
  int64_t newChanged = ChangedNs(folder + "/new.dat");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  WriteWholeFile(folder + "/a.dat", "a, second edition");
  int64_t aChanged = ChangedNs(folder + "/a.dat");

  // When each was first seen listed in its new version (real clock), the
  // list looked at every 20 ms.
  int64_t newListedAt = 0, changedListedAt = 0;
  EXPECT_TRUE(Within(std::chrono::seconds(3),
                     [&] {
                       auto list = watcher.Current();
                       std::vector<std::string> components;
                       FileState state;
                       if (newListedAt == 0 && Lists(list, "new.dat")) newListedAt = RealNowNs();
                       if (changedListedAt == 0 && list != nullptr &&
                           list->Find("a.dat", components, state) && state.length > 1)
                         changedListedAt = RealNowNs();
                       return newListedAt != 0 && changedListedAt != 0;
                     }))
      << "never listed: " << ListOf(watcher.Current());
  EXPECT_GE(newListedAt, newChanged + kQuietNs) << "listed before it was quiet";
  EXPECT_GE(changedListedAt, aChanged + kQuietNs) << "listed before it was quiet";
  EXPECT_LT(newListedAt, changedListedAt) << "new.dat waited for a.dat to settle";
}

// The folder renamed away and another renamed into its place, or removed and
// made again: the new folder is served, and followed from then on.
TEST_F(WatchedFolder, FollowsAFolderPutInItsPlace) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder, const std::string& next)> replace;
  } cases[] = {
      {"renamed over",
       [](const std::string& published, const std::string& next) {
         std::filesystem::rename(published, published + ".old");
         std::filesystem::rename(next, published);
       }},
      {"removed and made again",
       [](const std::string& published, const std::string& next) {
         std::filesystem::remove_all(published);
         std::filesystem::rename(next, published);
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(folder + ".old");
    std::filesystem::create_directories(folder);
    WriteWholeFile(folder + "/old.dat", "old");
    FolderWatcher watcher(Settings(folder));
    ASSERT_TRUE(watcher.Start());
    ASSERT_TRUE(Lists(watcher.Current(), "old.dat"));

    std::string next = parent.Path("next");
    std::filesystem::create_directories(next);
    WriteWholeFile(next + "/new.dat", "new");
    c.replace(folder, next);
    auto list = watcher.Fresh();
    EXPECT_TRUE(Lists(list, "new.dat") && !Lists(list, "old.dat"))
        << c.what << ": " << ListOf(list);
    // Both unasked and asked: the new folder's changes are reported.
    WriteWholeFile(folder + "/later.dat", "later");
    EXPECT_TRUE(
        Within(std::chrono::seconds(2), [&] { return Lists(watcher.Current(), "later.dat"); }))
        << c.what << ": " << ListOf(watcher.Current());
  }
}

// A folder given as a link is watched like any other, and a link pointed at
// another folder serves that folder.
TEST_F(WatchedFolder, FollowsALinkToTheFolder) {
  std::string other = parent.Path("other");
  std::filesystem::create_directories(other);
  WriteWholeFile(folder + "/first.dat", "1");
  WriteWholeFile(other + "/second.dat", "2");
  std::string link = parent.Path("current");
  std::filesystem::create_directory_symlink(folder, link);
  FolderWatcher watcher(Settings(link));
  ASSERT_TRUE(watcher.Start());
  ASSERT_TRUE(Lists(watcher.Current(), "first.dat"));

  WriteWholeFile(folder + "/sub/changed.dat", "c");
  EXPECT_TRUE(
      Within(std::chrono::seconds(2), [&] { return Lists(watcher.Current(), "sub\\changed.dat"); }))
      << "no change reported through the link: " << ListOf(watcher.Current());

  // Replaced as a link is replaced: a new link renamed over the old one.
  std::filesystem::create_directory_symlink(other, parent.Path("current.new"));
  std::filesystem::rename(parent.Path("current.new"), link);
  EXPECT_TRUE(Lists(watcher.Fresh(), "second.dat")) << ListOf(watcher.Current());
  EXPECT_TRUE(
      Within(std::chrono::seconds(3), [&] { return Lists(watcher.Current(), "second.dat"); }));
  WriteWholeFile(other + "/third.dat", "3");
  EXPECT_TRUE(Lists(watcher.Fresh(), "third.dat")) << ListOf(watcher.Current());
}

// A folder the system will not watch is read again on the rescan timer, or
// when asked; the folders around it are still watched.
TEST_F(WatchedFolder, AFolderThatCannotBeWatchedIsReadOnTheTimer) {
  std::filesystem::create_directories(folder + "/unwatched");
  WriteWholeFile(folder + "/unwatched/a.dat", "a");
  WatchSettings settings = Settings(folder);
  settings.addWatch = WatchAllButUnwatched;
  settings.rescanSeconds = 1;
  FolderWatcher watcher(settings);
  ASSERT_TRUE(watcher.Start());
  ASSERT_TRUE(Lists(watcher.Current(), "unwatched\\a.dat"));

  WriteWholeFile(folder + "/sub/watched.dat", "w");
  EXPECT_TRUE(Lists(watcher.Fresh(), "sub\\watched.dat"));
  WriteWholeFile(folder + "/unwatched/b.dat", "b");
  EXPECT_TRUE(Within(std::chrono::milliseconds(2500), [&] {
    return Lists(watcher.Current(), "unwatched\\b.dat");
  })) << ListOf(watcher.Current());

  // With a long timer: only when asked to read again.
  settings.rescanSeconds = 60;
  FolderWatcher slow(settings);
  ASSERT_TRUE(slow.Start());
  WriteWholeFile(folder + "/unwatched/c.dat", "c");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Lists(slow.Fresh(), "unwatched\\c.dat"));
  slow.ReadAgain();
  EXPECT_TRUE(
      Within(std::chrono::seconds(2), [&] { return Lists(slow.Current(), "unwatched\\c.dat"); }));
}

// A change reported by the system costs what it names: a file written again
// or a folder removed opens no folder, a folder made opens that one; only a
// wish to read again reads the whole tree.
TEST_F(WatchedFolder, AChangeReadsOnlyWhatItNames) {
  constexpr int kFolders = 40;
  for (int i = 0; i < kFolders; ++i) {
    std::filesystem::create_directories(folder + "/f" + std::to_string(i));
    WriteWholeFile(folder + "/f" + std::to_string(i) + "/x.dat", "x");
  }
  static std::atomic<int> opened{0};
  opened = 0;
  WatchSettings settings = Settings(folder);
  settings.addWatch = [](int notifyFd, int folderFd, uint32_t events) {
    ++opened;
    std::string path = "/proc/self/fd/" + std::to_string(folderFd);
    return inotify_add_watch(notifyFd, path.c_str(), events | IN_ONLYDIR);
  };
  FolderWatcher watcher(settings);
  ASSERT_TRUE(watcher.Start());
  ASSERT_EQ(opened, kFolders + 2);  // the folder, sub and the f folders

  struct Step {
    const char* what;
    std::function<void()> change;
    int folders;  // opened by the reading
    const char* listed;
    bool listedAfter;
  } steps[] = {
      {"a file written again", [&] { WriteWholeFile(folder + "/f7/x.dat", "longer"); }, 0,
       "f7\\x.dat", true},
      {"a file added", [&] { WriteWholeFile(folder + "/f8/y.dat", "y"); }, 0, "f8\\y.dat", true},
      {"a folder made",
       [&] {
         std::filesystem::create_directories(folder + "/g");
         WriteWholeFile(folder + "/g/z.dat", "z");
       },
       1, "g\\z.dat", true},
      {"a folder removed", [&] { std::filesystem::remove_all(folder + "/f9"); }, 0, "f9\\x.dat",
       false},
      {"asked to read again", [&] { watcher.ReadAgain(); }, kFolders + 2, "f1\\x.dat", true},
  };
  for (const Step& step : steps) {
    int before = opened;
    step.change();
    EXPECT_EQ(Lists(watcher.Fresh(), step.listed), step.listedAfter) << step.what;
    EXPECT_EQ(opened - before, step.folders) << step.what;
  }
}

// A reading that takes longer than a list request may wait: the request gets
// the last whole list, without the change, and the change is listed once its
// reading is done.
TEST_F(WatchedFolder, AListRequestGetsTheLastWholeListWhenAReadingIsSlow) {
  WriteWholeFile(folder + "/a.dat", "a");
  WatchSettings settings = Settings(folder);
  settings.addWatch = [](int notifyFd, int folderFd, uint32_t events) {
    if (PathOfDescriptor(folderFd).ends_with("/slow"))
      std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    std::string path = "/proc/self/fd/" + std::to_string(folderFd);
    return inotify_add_watch(notifyFd, path.c_str(), events | IN_ONLYDIR);
  };
  FolderWatcher watcher(settings);
  ASSERT_TRUE(watcher.Start());
  std::filesystem::create_directories(parent.Path("slow"));
  WriteWholeFile(parent.Path("slow/b.dat"), "b");
  std::filesystem::rename(parent.Path("slow"), folder + "/slow");
  std::shared_ptr<const KeptList> list = watcher.Fresh();
  EXPECT_TRUE(Lists(list, "a.dat")) << ListOf(list);
  EXPECT_FALSE(Lists(list, "slow\\b.dat")) << "waited for the slow reading";
  EXPECT_TRUE(
      Within(std::chrono::seconds(3), [&] { return Lists(watcher.Current(), "slow\\b.dat"); }));
}

// Folders 2,000 deep cost no more than the levels that can hold a listable
// name; each name left out is reported once.
TEST_F(WatchedFolder, DeepFoldersAreReadQuickly) {
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < 2000; ++level) {
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << level;
    if (level == 2) close(openat(fd, "shallow.dat", O_WRONLY | O_CREAT, 0644));
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  close(fd);
  std::vector<std::string> reported;
  WatchSettings settings = Settings(folder);
  settings.onRead = [&](const Publication& publication) {
    for (const LeftOutFile& file : publication.leftOut) reported.push_back(file.name);
  };

  auto start = Clock::now();
  FolderWatcher watcher(settings);
  ASSERT_TRUE(watcher.Start());
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(ListOf(watcher.Current()).find("d\\d\\shallow.dat\t"), 0u) << ListOf(watcher.Current());
  ASSERT_EQ(reported.size(), 1u);
  // The first folder whose files could not have a name of 200 bytes.
  EXPECT_EQ(reported[0].size(), 199u);
}

}  // namespace
}  // namespace server
