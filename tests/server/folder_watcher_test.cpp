// The kept update list following its folder: changes seen at once where the
// system reports them, on the rescan timer where it does not, the folder
// itself switched for another, entries that may not be read, the server's own
// log inside the folder, and what the watcher tells the log.
#include "server/folder_watcher.h"
#include "server/escaped_bytes.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "server/request.h"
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

// The list a request for the list gets: it waits, as the server's loop does,
// until the watcher has read the changes reported before it.
std::shared_ptr<const KeptList> FreshList(FolderWatcher& watcher) {
  FolderWatcher::Ticket ticket = watcher.TicketForFresh();
  for (;;) {
    std::shared_ptr<const KeptList> list = watcher.ListFor(ticket);
    if (list != nullptr) return list;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The file's contents as an answer would send them: opened through the
// list's own folder, and only in the version listed.
std::string ServedContents(const std::shared_ptr<const KeptList>& list, const std::string& name) {
  std::vector<std::string> components;
  FileState listed;
  if (list == nullptr || !list->Find(name, components, listed)) return "(not listed)";
  FileState state;
  platform::Descriptor file = OpenFileInFolder(list->folder, components, state);
  if (!file || !(state == listed)) return "(404)";
  std::string contents;
  if (!ReadRestOfOpenFile(file.Get(), 1 << 20, contents)) return "(unreadable)";
  return contents;
}

// The lines the watcher tells the log, taken on its thread.
class ToldLines {
 public:
  std::function<void(const std::string&)> Taker() {
    return [this](const std::string& lines) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_ += lines;
    };
  }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // How many lines hold the text.
  size_t Count(const std::string& part) {
    std::string lines = Lines();
    size_t count = 0;
    for (size_t at = lines.find(part); at != std::string::npos; at = lines.find(part, at + 1))
      ++count;
    return count;
  }

 private:
  std::mutex mutex_;
  std::string lines_;
};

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

  ToldLines told;

  WatchSettings Settings(const std::string& published) {
    WatchSettings settings;
    settings.folder = published;
    settings.rescanSeconds = 60;
    settings.quietNs = 0;  // the files here are all written a moment before
    settings.tell = told.Taker();
    return settings;
  }
};

// Files made, changed and removed, and new folders: each list asked for
// afterwards holds the change, without a rescan.
TEST_F(WatchedFolder, ChangesAreInTheListAskedForAfterThem) {
  WriteWholeFile(folder + "/a.dat", "a");
  FolderWatcher watcher(Settings(folder));
  ASSERT_TRUE(watcher.Start().Succeeded());
  EXPECT_TRUE(Lists(watcher.Current(), "a.dat")) << ListOf(watcher.Current());

  WriteWholeFile(folder + "/sub/b.dat", "b");
  EXPECT_TRUE(Lists(FreshList(watcher), "sub\\b.dat")) << ListOf(watcher.Current());
  std::filesystem::create_directories(folder + "/new/deep");
  WriteWholeFile(folder + "/new/deep/c.dat", "c");
  EXPECT_TRUE(Lists(FreshList(watcher), "new\\deep\\c.dat")) << ListOf(watcher.Current());
  // The new folder is watched too.
  WriteWholeFile(folder + "/new/deep/d.dat", "d");
  EXPECT_TRUE(Lists(FreshList(watcher), "new\\deep\\d.dat")) << ListOf(watcher.Current());
  std::filesystem::remove(folder + "/a.dat");
  EXPECT_FALSE(Lists(FreshList(watcher), "a.dat")) << ListOf(watcher.Current());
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
  ASSERT_TRUE(watcher.Start().Succeeded());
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

// A folder switched in (a link pointed at it, a folder renamed over the old
// one, or put in place of one removed) whose files were written a moment
// before: the old list stays in force, serving its own folder whole, until
// the new files have settled; then the new list goes in force whole, told in
// one line, and the new folder is followed from then on.
TEST_F(WatchedFolder, AFolderSwitchedInGoesInForceOnceSettled) {
  constexpr int64_t kQuietNs = 400000000;
  struct Case {
    const char* what;
    bool link;            // the published path is a link
    bool oldFolderStays;  // the old folder is still there to serve from
    std::function<void(const std::string& published, const std::string& next)> change;
  } cases[] = {
      {"a link switched", true, true,
       [](const std::string& published, const std::string& next) {
         std::filesystem::create_directory_symlink(next, published + ".new");
         std::filesystem::rename(published + ".new", published);
       }},
      {"renamed over", false, true,
       [](const std::string& published, const std::string& next) {
         std::filesystem::rename(published, published + ".old");
         std::filesystem::rename(next, published);
       }},
      {"removed and made again", false, false,
       [](const std::string& published, const std::string& next) {
         std::filesystem::remove_all(published);
         std::filesystem::rename(next, published);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string old = parent.Path("old");
    std::string published = c.link ? parent.Path("current") : old;
    std::string next = parent.Path("next");
    std::filesystem::remove_all(published);
    std::filesystem::remove_all(next);
    std::filesystem::remove_all(old);
    std::filesystem::remove_all(old + ".old");
    std::filesystem::create_directories(old);
    WriteWholeFile(old + "/old.dat", "old");
    WriteWholeFile(old + "/both.dat", "old version");
    if (c.link) std::filesystem::create_directory_symlink(old, published);
    ToldLines switchTold;
    WatchSettings settings = Settings(published);
    settings.quietNs = kQuietNs;
    settings.tell = switchTold.Taker();
    FolderWatcher watcher(settings);
    ASSERT_TRUE(watcher.Start().Succeeded());
    ASSERT_TRUE(Lists(watcher.Current(), "old.dat"));

    std::filesystem::create_directories(next);
    WriteWholeFile(next + "/new.dat", "new");
    WriteWholeFile(next + "/both.dat", "new version");
    c.change(published, next);
    std::shared_ptr<const KeptList> during = FreshList(watcher);
    bool settled = RealNowNs() >= ChangedNs(published + "/new.dat") + kQuietNs;
    if (!settled) {
      EXPECT_TRUE(Lists(during, "old.dat") && !Lists(during, "new.dat")) << ListOf(during);
      if (c.oldFolderStays) {
        EXPECT_EQ(ServedContents(during, "old.dat"), "old");
        EXPECT_EQ(ServedContents(during, "both.dat"), "old version");
      }
      EXPECT_EQ(switchTold.Count("new folder"), 0u) << switchTold.Lines();
    }
    EXPECT_TRUE(Within(std::chrono::seconds(5), [&] {
      return Lists(watcher.Current(), "new.dat") && !Lists(watcher.Current(), "old.dat");
    })) << ListOf(watcher.Current());
    EXPECT_EQ(ServedContents(watcher.Current(), "both.dat"), "new version");
    EXPECT_EQ(switchTold.Count("farnolix-server: a new folder is in force at "), 1u)
        << switchTold.Lines();
    EXPECT_EQ(switchTold.Count(": 2 files listed\n"), 1u) << switchTold.Lines();
    // Followed from then on, unasked.
    WriteWholeFile(published + "/later.dat", "later");
    EXPECT_TRUE(Within(std::chrono::seconds(3), [&] {
      return Lists(watcher.Current(), "later.dat");
    })) << ListOf(watcher.Current());
    EXPECT_EQ(switchTold.Count("new folder"), 1u) << switchTold.Lines();
  }
}

// A folder switched in that holds a file which never stops changing (a log,
// say) still goes in force, after ten settling times, with that file left
// out until it settles.
TEST_F(WatchedFolder, AFolderSwitchedInWithAFileThatKeepsChangingGoesInForce) {
  constexpr int64_t kQuietNs = 100000000;
  WriteWholeFile(folder + "/old.dat", "old");
  std::string link = parent.Path("current");
  std::filesystem::create_directory_symlink(folder, link);
  WatchSettings settings = Settings(link);
  settings.quietNs = kQuietNs;
  FolderWatcher watcher(settings);
  ASSERT_TRUE(watcher.Start().Succeeded());

  std::string next = parent.Path("next");
  std::filesystem::create_directories(next);
  WriteWholeFile(next + "/new.dat", "new");
  std::atomic<bool> done{false};
  std::thread churn([&] {
    int fd = open((next + "/growing.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    while (!done) {
      if (write(fd, "a line\n", 7) != 7) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    close(fd);
  });
  std::filesystem::create_directory_symlink(next, link + ".new");
  std::filesystem::rename(link + ".new", link);
  EXPECT_TRUE(Within(std::chrono::seconds(10), [&] { return Lists(watcher.Current(), "new.dat"); }))
      << ListOf(watcher.Current());
  done = true;
  churn.join();
  EXPECT_FALSE(Lists(watcher.Current(), "old.dat")) << ListOf(watcher.Current());
  EXPECT_EQ(told.Count(": 1 files listed, 1 still changing\n"), 1u) << told.Lines();
}

// A published path that names nothing (a link to a folder that does not
// exist): the last list stays in force and keeps serving its folder; the
// problem is told at once and again on the rescan interval, not on every
// look; a link to a folder again puts that folder in force.
TEST_F(WatchedFolder, ALinkToNothingKeepsTheLastList) {
  WriteWholeFile(folder + "/first.dat", "1");
  std::string link = parent.Path("current");
  std::filesystem::create_directory_symlink(folder, link);
  WatchSettings settings = Settings(link);
  settings.rescanSeconds = 2;
  FolderWatcher watcher(settings);
  ASSERT_TRUE(watcher.Start().Succeeded());

  std::filesystem::create_directory_symlink(parent.Path("missing"), parent.Path("current.new"));
  std::filesystem::rename(parent.Path("current.new"), link);
  std::shared_ptr<const KeptList> list = FreshList(watcher);
  auto pointedAway = Clock::now();
  EXPECT_EQ(ServedContents(list, "first.dat"), "1") << ListOf(list);
  const std::string problem = "farnolix-server: cannot read the folder " + link +
                              ": No such file or directory; the last list read stays in force\n";
  EXPECT_TRUE(Within(std::chrono::seconds(2), [&] { return told.Count(problem) >= 1; }))
      << told.Lines();
  EXPECT_TRUE(Within(std::chrono::seconds(6), [&] { return told.Count(problem) >= 2; }))
      << told.Lines();
  EXPECT_GE(Clock::now() - pointedAway, std::chrono::seconds(2)) << "told again before its time";
  // Meanwhile its folder is still followed.
  WriteWholeFile(folder + "/second.dat", "2");
  EXPECT_TRUE(Within(std::chrono::seconds(3), [&] {
    return ServedContents(watcher.Current(), "second.dat") == "2";
  })) << ListOf(watcher.Current());

  std::string other = parent.Path("other");
  std::filesystem::create_directories(other);
  WriteWholeFile(other + "/third.dat", "3");
  std::filesystem::create_directory_symlink(other, parent.Path("current.new"));
  std::filesystem::rename(parent.Path("current.new"), link);
  list = FreshList(watcher);
  EXPECT_EQ(ServedContents(list, "third.dat"), "3") << ListOf(list);
  EXPECT_FALSE(Lists(list, "first.dat")) << ListOf(list);
  EXPECT_EQ(told.Count("a new folder is in force at " + link + " (" + other + "): 1 files listed"),
            1u)
      << told.Lines();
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
  ASSERT_TRUE(watcher.Start().Succeeded());
  ASSERT_TRUE(Lists(watcher.Current(), "first.dat"));

  WriteWholeFile(folder + "/sub/changed.dat", "c");
  EXPECT_TRUE(
      Within(std::chrono::seconds(2), [&] { return Lists(watcher.Current(), "sub\\changed.dat"); }))
      << "no change reported through the link: " << ListOf(watcher.Current());

  // Replaced as a link is replaced: a new link renamed over the old one.
  std::filesystem::create_directory_symlink(other, parent.Path("current.new"));
  std::filesystem::rename(parent.Path("current.new"), link);
  EXPECT_TRUE(Lists(FreshList(watcher), "second.dat")) << ListOf(watcher.Current());
  EXPECT_TRUE(
      Within(std::chrono::seconds(3), [&] { return Lists(watcher.Current(), "second.dat"); }));
  WriteWholeFile(other + "/third.dat", "3");
  EXPECT_TRUE(Lists(FreshList(watcher), "third.dat")) << ListOf(watcher.Current());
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
  ASSERT_TRUE(watcher.Start().Succeeded());
  ASSERT_TRUE(Lists(watcher.Current(), "unwatched\\a.dat"));

  WriteWholeFile(folder + "/sub/watched.dat", "w");
  EXPECT_TRUE(Lists(FreshList(watcher), "sub\\watched.dat"));
  WriteWholeFile(folder + "/unwatched/b.dat", "b");
  EXPECT_TRUE(Within(std::chrono::milliseconds(2500), [&] {
    return Lists(watcher.Current(), "unwatched\\b.dat");
  })) << ListOf(watcher.Current());

  // With a long timer: only when asked to read again.
  settings.rescanSeconds = 60;
  FolderWatcher slow(settings);
  ASSERT_TRUE(slow.Start().Succeeded());
  WriteWholeFile(folder + "/unwatched/c.dat", "c");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(Lists(FreshList(slow), "unwatched\\c.dat"));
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
  ASSERT_TRUE(watcher.Start().Succeeded());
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
    EXPECT_EQ(Lists(FreshList(watcher), step.listed), step.listedAfter) << step.what;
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
  ASSERT_TRUE(watcher.Start().Succeeded());
  std::filesystem::create_directories(parent.Path("slow"));
  WriteWholeFile(parent.Path("slow/b.dat"), "b");
  std::filesystem::rename(parent.Path("slow"), folder + "/slow");
  std::shared_ptr<const KeptList> list = FreshList(watcher);
  EXPECT_TRUE(Lists(list, "a.dat")) << ListOf(list);
  EXPECT_FALSE(Lists(list, "slow\\b.dat")) << "waited for the slow reading";
  EXPECT_TRUE(
      Within(std::chrono::seconds(3), [&] { return Lists(watcher.Current(), "slow\\b.dat"); }));
}

// Folders 2,000 deep cost no more than the levels that can hold a listable
// name: the folder and the 99 levels below it where a file could still have a
// name of 200 bytes are opened, none deeper; the first folder too deep is told
// once.
TEST_F(WatchedFolder, DeepFoldersAreReadOnlyAsDeepAsANameCanReach) {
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
  std::filesystem::remove_all(folder + "/sub");
  static std::atomic<int> opened{0};
  opened = 0;
  WatchSettings settings = Settings(folder);
  settings.addWatch = [](int notifyFd, int folderFd, uint32_t events) {
    ++opened;
    std::string path = "/proc/self/fd/" + std::to_string(folderFd);
    return inotify_add_watch(notifyFd, path.c_str(), events | IN_ONLYDIR);
  };

  FolderWatcher watcher(settings);
  ASSERT_TRUE(watcher.Start().Succeeded());
  EXPECT_EQ(opened, 100);
  EXPECT_EQ(ListOf(watcher.Current()).find("d\\d\\shallow.dat\t"), 0u) << ListOf(watcher.Current());
  // The first folder whose files could not have a name of 200 bytes: 100
  // levels of "d" and the backslashes between them.
  std::string tooDeep;
  for (int level = 0; level < 100; ++level) tooDeep += level == 0 ? "d" : "\\d";
  EXPECT_EQ(told.Count("left out of the list: " + EscapeBytes(tooDeep) + " ("), 1u) << told.Lines();
  EXPECT_EQ(told.Count("left out of the list"), 1u) << told.Lines();
}

// What the watcher cannot start without (the system's change reports, here
// refused as past the limit of open files) ends its start with the cause.
TEST_F(WatchedFolder, AWatcherThatCannotFollowChangesDoesNotStart) {
  WatchSettings settings = Settings(folder);
  settings.openReports = [] {
    errno = EMFILE;
    return -1;
  };
  FolderWatcher watcher(settings);
  Outcome started = watcher.Start();
  EXPECT_EQ(started.Problem(), "cannot follow the changes of the folder: Too many open files");
}

// The server's own log written into the folder: never listed (told once), and
// however often it is written, no reading of the folder follows and a list
// request does not wait; a file written beside it is read as ever.
TEST_F(WatchedFolder, TheServersOwnLogIsNeitherListedNorRead) {
  WriteWholeFile(folder + "/a.dat", "a");
  int log = open((folder + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(log, 0);
  std::atomic<int> readings{0};
  WatchSettings settings = Settings(folder);
  settings.ownLogFd = log;
  settings.onReadingDone = [&] { ++readings; };
  FolderWatcher watcher(settings);
  ASSERT_TRUE(watcher.Start().Succeeded());
  EXPECT_TRUE(Lists(watcher.Current(), "a.dat"));
  EXPECT_FALSE(Lists(watcher.Current(), "server.log")) << ListOf(watcher.Current());
  EXPECT_EQ(told.Count("left out of the list: server.log (the server's own log)\n"), 1u)
      << told.Lines();

  int before = readings;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(write(log, "a request\n", 10), 10);
    FolderWatcher::Ticket ticket = watcher.TicketForFresh();
    EXPECT_NE(watcher.ListFor(ticket), nullptr) << "a list request waited for a reading";
  }
  // Time for a reading the writes would have caused: the gathering, twice.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(readings, before) << "the log's writes read the folder";

  WriteWholeFile(folder + "/b.dat", "b");
  EXPECT_TRUE(Lists(FreshList(watcher), "b.dat"));
  EXPECT_GT(readings, before);
  close(log);
  EXPECT_EQ(told.Count("server.log"), 1u) << told.Lines();
}

// Runs the body in a child process as the unprivileged user "nobody" (the
// tests run as root, whom no permission stops); what it returns is the
// child's account of what went wrong, empty when nothing did.
std::string AsUnprivilegedUser(const std::function<std::string()>& body) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return "no pipe";
  pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    std::string account;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      account = "cannot become nobody";
    else
      account = body();
    size_t written = 0;
    while (written < account.size()) {
      ssize_t got = write(pipeEnds[1], account.data() + written, account.size() - written);
      if (got <= 0) break;
      written += static_cast<size_t>(got);
    }
    _exit(0);
  }
  close(pipeEnds[1]);
  std::string account;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(pipeEnds[0], chunk, sizeof chunk)) > 0)
    account.append(chunk, static_cast<size_t>(got));
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) account += "the child did not end well";
  return account;
}

// Entries that the server's user may not read (a file of mode 000, a folder
// without search permission as after `chmod -R 644`, a folder that may not be
// listed) are left out, each told in one line, and told again when that
// changes; the rest of the folder is listed, and followed as ever; asked to
// read again (SIGHUP), nothing new is told.
TEST_F(WatchedFolder, EntriesThatMayNotBeReadAreLeftOutAndTold) {
  WriteWholeFile(folder + "/a.dat", "a");
  WriteWholeFile(folder + "/secret.dat", "s");
  std::filesystem::create_directories(folder + "/closed");
  WriteWholeFile(folder + "/closed/inside.dat", "i");
  std::filesystem::create_directories(folder + "/unlisted");
  WriteWholeFile(folder + "/unlisted/hidden.dat", "h");
  WriteWholeFile(folder + "/sub/b.dat", "b");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(parent.Path()))
    ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0) << entry.path();
  ASSERT_EQ(chmod((folder + "/secret.dat").c_str(), 0), 0);
  ASSERT_EQ(chmod((folder + "/closed").c_str(), 0644), 0);
  ASSERT_EQ(chmod((folder + "/unlisted").c_str(), 0311), 0);

  std::string account = AsUnprivilegedUser([&] {
    std::string wrong;
    auto check = [&](bool holds, const std::string& what) {
      if (!holds) wrong += what + "\n";
    };
    FolderWatcher watcher(Settings(folder));
    if (!watcher.Start().Succeeded()) return std::string("no start");
    std::string list = ListOf(watcher.Current());
    check(list.find("a.dat\t") == 0 && list.find("sub\\b.dat\t") != std::string::npos,
          "the readable files are not listed: " + list);
    check(list.find("secret") == std::string::npos && list.find("inside") == std::string::npos &&
              list.find("hidden") == std::string::npos,
          "an entry that may not be read is listed: " + list);
    const std::string secret =
        "farnolix-server: left out of the list: secret.dat (a file that may not be read)\n";
    const std::string closed =
        "farnolix-server: left out of the list: closed (a folder that may not be read)\n";
    const std::string unlisted =
        "farnolix-server: left out of the list: unlisted (a folder that may not be read)\n";
    check(told.Lines() == closed + secret + unlisted, "told at the start:\n" + told.Lines());

    // Changes around them are followed.
    WriteWholeFile(folder + "/sub/c.dat", "c");
    check(Lists(FreshList(watcher), "sub\\c.dat"), "a change beside them is not listed");
    // Made readable, then unreadable again: listed, then left out and told again.
    chmod((folder + "/secret.dat").c_str(), 0644);
    chmod((folder + "/closed").c_str(), 0755);
    std::shared_ptr<const KeptList> opened = FreshList(watcher);
    check(ServedContents(opened, "secret.dat") == "s" && Lists(opened, "closed\\inside.dat"),
          "not listed once readable: " + ListOf(opened));
    chmod((folder + "/secret.dat").c_str(), 0);
    check(!Lists(FreshList(watcher), "secret.dat"), "listed when unreadable again");
    check(told.Lines() == closed + secret + unlisted + secret,
          "told after the changes:\n" + told.Lines());
    watcher.ReadAgain();
    WriteWholeFile(folder + "/d.dat", "d");
    check(Lists(FreshList(watcher), "d.dat"), "not read again");
    check(told.Lines() == closed + secret + unlisted + secret,
          "told after reading again:\n" + told.Lines());
    return wrong;
  });
  EXPECT_EQ(account, "");
}

}  // namespace
}  // namespace server
