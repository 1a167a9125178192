#include "server/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "list/listed_name.h"
#include "stamp/stamp_text.h"

namespace server {

namespace {

constexpr uint32_t kChangeEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// The local time's offset and the folder's identity are looked at this often.
constexpr auto kTick = std::chrono::seconds(1);
// A reading cut off part way is tried again after this, doubled up to the most.
constexpr int kFirstRetryMs = 50;
constexpr int kLongestRetryMs = 5000;
// A request never waits longer than this for a reading.
// The program gives up a wait after 3 seconds: the last whole list goes out
// well before that (it was whole when it was made; the next run sees the
// change).
constexpr auto kLongestWait = std::chrono::seconds(1);
// Reported paths up to this many are read one by one; more, and the whole
// folder is read once.
constexpr size_t kMostPathsRead = 2000;

// A stamp that shows the local time's offset in force: the list is read again
// when the offset changes (a change of daylight saving time).
std::string OffsetMark() {
  return stamp::FileTimeToStamp(125911584000000000ull);  // 2000-01-01 00:00 UTC
}

// The folder is watched through its open descriptor: whatever its path (a
// link, or longer than the system takes), it is the folder that was read.
int WatchOpenFolder(int notifyFd, int folderFd, uint32_t events) {
  std::string path = "/proc/self/fd/" + std::to_string(folderFd);
  return inotify_add_watch(notifyFd, path.c_str(), events | IN_ONLYDIR);
}

// File systems whose changes made elsewhere are never reported here.
bool IsNetworkFolder(int fd) {
  struct statfs info {};
  if (fstatfs(fd, &info) != 0) return false;
  constexpr uint64_t kNetworkTypes[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x65735546,  // FUSE
      0x01021997,  // 9P
      0x5346414F,  // AFS
      0x00C36400,  // Ceph
      0x73757245,  // Coda
  };
  uint64_t type = static_cast<uint64_t>(info.f_type) & 0xFFFFFFFFu;
  return std::find(std::begin(kNetworkTypes), std::end(kNetworkTypes), type) !=
         std::end(kNetworkTypes);
}

int MillisecondsUntil(std::chrono::steady_clock::time_point moment) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      moment - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60000));
}

}  // namespace

FolderWatcher::FolderWatcher(WatchSettings settings)
    : settings_(std::move(settings)),
      notify_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      wake_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (!settings_.addWatch) settings_.addWatch = WatchOpenFolder;
}

FolderWatcher::~FolderWatcher() {
  Stop();
}

bool FolderWatcher::Start() {
  // The files found at the start are listed as they are: the wait for quiet
  // files holds for the changes seen while serving. Each answer still checks
  // that its file is the version listed.
  retry_ = !ReadOnce(0);
  try {
    thread_ = std::thread(&FolderWatcher::Run, this);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void FolderWatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  readingDone_.notify_all();
  Wake();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const KeptList> FolderWatcher::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_;
}

std::shared_ptr<const KeptList> FolderWatcher::Fresh() {
  Ticket ticket = TicketForFresh();
  std::unique_lock<std::mutex> lock(mutex_);
  readingDone_.wait_until(lock, ticket.givenUp,
                          [&] { return attempted_ >= ticket.reading || stopping_; });
  return list_;
}

FolderWatcher::Ticket FolderWatcher::TicketForFresh() {
  // A folder replaced by another (or a link pointed elsewhere) reports nothing
  // through the watches of the old one.
  Identity now = IdentityOf(settings_.folder);
  std::lock_guard<std::mutex> lock(mutex_);
  int queued = 0;
  bool reported = notify_.Get() >= 0 && ioctl(notify_.Get(), FIONREAD, &queued) == 0 && queued > 0;
  if (reported || now != identity_) {
    ++wanted_;
    Wake();
  }
  return {wanted_, Clock::now() + kLongestWait};
}

std::shared_ptr<const KeptList> FolderWatcher::ListFor(const Ticket& ticket) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (attempted_ >= ticket.reading || stopping_ || Clock::now() >= ticket.givenUp) return list_;
  return nullptr;
}

void FolderWatcher::ReadAgain() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wanted_;
    wholeAsked_ = true;
  }
  Wake();
}

FolderWatcher::Identity FolderWatcher::IdentityOf(const std::string& folder) {
  struct stat info {};
  if (stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return {};
  return {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

void FolderWatcher::Wake() {
  uint64_t one = 1;
  // A full counter wakes the thread as well.
  if (write(wake_.Get(), &one, sizeof one) < 0) return;
}

void FolderWatcher::TakeChanges() {
  uint64_t count = 0;
  if (read(wake_.Get(), &count, sizeof count) < 0) count = 0;  // nothing to wake for
  if (notify_.Get() < 0) return;
  alignas(struct inotify_event) char events[16384];
  bool changed = false;
  for (;;) {
    ssize_t got = read(notify_.Get(), events, sizeof events);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Reports were lost: only the whole folder tells what changed.
        wholeDue_ = true;
        changed = true;
        continue;
      }
      // A watch ends when its folder is gone (reported by its parent as well)
      // or when the watch was taken away because the folder left the tree.
      if (event->mask & IN_IGNORED) {
        watched_.erase(event->wd);
        watches_.erase(event->wd);
        continue;
      }
      changed = true;
      auto folder = watches_.find(event->wd);
      // A folder that left the tree: its watch goes at the next whole reading.
      if (folder == watches_.end()) continue;
      std::string_view name(event->len > 0 ? event->name : "");
      name = name.substr(0, name.find('\0'));
      if (!name.empty())
        changed_.insert(listing::NameBelow(folder->second, name, '/'));
      else if (!folder->second.empty())
        changed_.insert(folder->second);  // the folder itself: its permissions, or it went
      else
        wholeDue_ = true;  // the top folder itself
    }
  }
  if (changed) ++wanted_;
}

bool FolderWatcher::NeedsReading() {
  std::lock_guard<std::mutex> lock(mutex_);
  return retry_ || wanted_ > attempted_;
}

void FolderWatcher::Run() {
  auto settle = std::chrono::milliseconds(settings_.settleMs);
  auto rescan = std::chrono::seconds(settings_.rescanSeconds);
  auto nextTick = Clock::now() + kTick;
  auto rescanAt = Clock::now() + rescan;
  auto retryAt = Clock::now();
  int retryMs = 0;
  bool pending = false;  // a cause to read the folder has been seen at pendingSince
  Clock::time_point pendingSince = Clock::now();
  for (;;) {
    Clock::time_point until = nextTick;
    if (pending) until = std::min(until, std::max(pendingSince + settle, retryAt));
    if (someUnwatched_) until = std::min(until, rescanAt);
    if (unsettled_) until = std::min(until, settlesAt_);
    struct pollfd waits[2] = {{notify_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
    poll(waits, 2, MillisecondsUntil(until));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      TakeChanges();
    }
    auto now = Clock::now();
    bool timed = false;
    if (now >= nextTick) {
      nextTick = now + kTick;
      if (OffsetMark() != offsetMark_ || IdentityOf(settings_.folder) != identity_)
        timed = wholeDue_ = true;
    }
    if (someUnwatched_ && now >= rescanAt) timed = wholeDue_ = true;
    if (unsettled_ && now >= settlesAt_) {
      unsettled_ = false;
      timed = true;
      if (kept_ != nullptr)
        for (std::string& path : kept_->UnsettledPaths()) changed_.insert(std::move(path));
    }
    if (timed) {
      std::lock_guard<std::mutex> lock(mutex_);
      ++wanted_;
    }
    if (!NeedsReading()) {
      pending = false;
      continue;
    }
    if (!pending) pendingSince = now;
    pending = true;
    if (now < pendingSince + settle || now < retryAt) continue;
    pending = false;
    retry_ = !ReadOnce(settings_.quietNs);
    retryMs = retry_ ? std::clamp(retryMs * 2, kFirstRetryMs, kLongestRetryMs) : 0;
    retryAt = Clock::now() + std::chrono::milliseconds(retryMs);
    rescanAt = Clock::now() + rescan;
  }
}

bool FolderWatcher::ReadOnce(int64_t quietNs) {
  uint64_t reading = 0;
  bool whole = false;
  std::set<std::string> paths;
  // A folder put in the place of the one read reports nothing through the
  // watches of the old one.
  Identity now = IdentityOf(settings_.folder);
  {
    // The reports taken before the folder is read: a change made during the
    // reading stays reported for the next one.
    std::lock_guard<std::mutex> lock(mutex_);
    TakeChanges();
    reading = wanted_;
    whole = wholeAsked_ || wholeDue_ || retry_ || kept_ == nullptr ||
            changed_.size() > kMostPathsRead || now != identity_;
    wholeAsked_ = false;
  }
  paths.swap(changed_);
  if (whole) {
    wholeDue_ = false;
    bool done = ReadWhole(quietNs);
    Publish(true, reading);
    return done;
  }
  if (ReadChanged(quietNs, paths)) {
    Publish(false, reading);
    return true;
  }
  // A reading cut off part way is never kept: the entries are read whole
  // again (after the retry delay) and the last whole list stays meanwhile.
  wholeDue_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    attempted_ = std::max(attempted_, reading);
  }
  readingDone_.notify_all();
  if (settings_.onReadingDone) settings_.onReadingDone();
  return false;
}

void FolderWatcher::WatchFolder(int fd, const std::vector<std::string>& components) {
  if (components.empty()) {
    struct stat info {};
    if (fstat(fd, &info) == 0)
      readIdentity_ = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
  }
  int id = notify_.Get() >= 0 ? settings_.addWatch(notify_.Get(), fd, kChangeEvents) : -1;
  if (id >= 0) {
    watches_[id] = listing::JoinedName(components, '/');
    watched_.insert(id);
    seen_.insert(id);
  }
  if (id < 0 || IsNetworkFolder(fd)) unwatched_ = true;
}

bool FolderWatcher::ReadWhole(int64_t quietNs) {
  std::string offsetMark = OffsetMark();
  seen_.clear();
  unwatched_ = false;
  readIdentity_ = {};
  // Each folder is watched as it is opened, before its entries are read, so
  // that no change made after its reading goes unreported.
  auto kept = std::make_unique<KeptFolder>(settings_.folder, settings_.names);
  FolderRead read = kept->ReadWhole(
      quietNs,
      [this](int fd, const std::vector<std::string>& components) { WatchFolder(fd, components); });
  bool readable = read != FolderRead::Unreadable;
  bool whole = read != FolderRead::Interrupted;
  if (whole) {
    // Folders that left the tree are watched no more.
    for (int id : watched_)
      if (seen_.count(id) == 0) {
        inotify_rm_watch(notify_.Get(), id);
        watches_.erase(id);
      }
    watched_ = seen_;
    someUnwatched_ = unwatched_ || !readable;
    offsetMark_ = offsetMark;
    kept_ = std::move(kept);
    readable_ = readable;
    std::lock_guard<std::mutex> lock(mutex_);
    identity_ = readIdentity_;
  } else if (kept_ == nullptr) {
    // A reading cut off part way is never kept, unless there is nothing yet.
    kept_ = std::move(kept);
    readable_ = true;
  }
  return whole;
}

bool FolderWatcher::ReadChanged(int64_t quietNs, const std::set<std::string>& paths) {
  // A path below another that is read again is read with it.
  std::vector<std::string> read;
  for (const std::string& path : paths) {
    bool covered = false;
    for (size_t cut = path.find('/'); !covered && cut != std::string::npos;
         cut = path.find('/', cut + 1))
      covered = paths.count(path.substr(0, cut)) > 0;
    if (!covered) read.push_back(path);
  }
  for (const std::string& path : read) {
    kept_->Forget(path);
    // Its folders are watched again as they are read; a folder renamed away
    // keeps its watch until the next whole reading, unheard.
    for (auto it = watches_.begin(); it != watches_.end();) {
      if (it->second == path || (it->second.size() > path.size() && it->second.starts_with(path) &&
                                 it->second[path.size()] == '/'))
        it = watches_.erase(it);
      else
        ++it;
    }
  }
  bool whole = true;
  auto watch = [this](int fd, const std::vector<std::string>& components) {
    WatchFolder(fd, components);
  };
  for (const std::string& path : read) {
    FolderRead outcome = kept_->ReadPath(path, quietNs, watch);
    if (outcome == FolderRead::Interrupted) whole = false;
    if (outcome == FolderRead::Unreadable) {
      // The top folder is gone or may not be read: the whole reading tells.
      std::lock_guard<std::mutex> lock(mutex_);
      wholeDue_ = true;
      ++wanted_;
    }
  }
  if (unwatched_) someUnwatched_ = true;
  return whole;
}

void FolderWatcher::Publish(bool whole, uint64_t reading) {
  Publication report;
  std::shared_ptr<const KeptList> list = kept_->MakeList(report);
  if (!readable_) list = std::make_shared<KeptList>();
  // The files left out as unsettled are listed by a reading once they are
  // quiet (a little later, so that the clock has certainly passed).
  unsettled_ = report.unsettled > 0;
  if (unsettled_) {
    int64_t left = report.settlesAtNs - RealTimeNs();
    settlesAt_ = Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(left, 0)) +
                 std::chrono::milliseconds(10);
  }
  if (readable_ && settings_.onRead) settings_.onRead(report);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = std::move(list);
    attempted_ = std::max(attempted_, reading);
  }
  // A whole reading leaves the memory of its walk behind: it goes back to the
  // system.
  if (whole) malloc_trim(0);
  readingDone_.notify_all();
  if (settings_.onReadingDone) settings_.onReadingDone();
}

}  // namespace server
