#include "server/folder_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

#include "list/listed_name.h"
#include "server/escaped_bytes.h"
#include "server/request.h"
#include "stamp/stamp_text.h"

namespace server {

namespace {

constexpr uint32_t kChangeEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
// What a file's writer causes: for the server's own log, nothing to read.
constexpr uint32_t kWrites = IN_MODIFY | IN_CLOSE_WRITE;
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
// A folder switched in waits at most this many settling times for its files.
constexpr int64_t kLongestSwitchQuiets = 10;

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

int OpenChangeReports() {
  return inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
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

// Each report in the bytes read from the system, with the name it carries
// (empty for the watched folder itself).
template <typename Visit>
void ForEachReport(std::string_view bytes, Visit visit) {
  size_t at = 0;
  while (at + sizeof(struct inotify_event) <= bytes.size()) {
    struct inotify_event report {};
    std::memcpy(&report, bytes.data() + at, sizeof report);
    std::string_view name = bytes.substr(at + sizeof report, report.len);
    visit(report, name.substr(0, name.find('\0')));
    at += sizeof report + report.len;
  }
}

// Failures to open the published folder that stay until someone acts: the
// path names nothing, no folder, or one that may not be read.
bool IsLastingOpenFailure(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG ||
         error == EACCES || error == EPERM;
}

}  // namespace

FolderWatcher::FolderWatcher(WatchSettings settings) : settings_(std::move(settings)) {
  if (!settings_.addWatch) settings_.addWatch = WatchOpenFolder;
  if (!settings_.openReports) settings_.openReports = OpenChangeReports;
}

FolderWatcher::~FolderWatcher() {
  Stop();
}

Outcome FolderWatcher::Start() {
  notify_.Reset(settings_.openReports());
  if (!notify_)
    return Outcome::Failed(std::string("cannot follow the changes of the folder: ") +
                           std::strerror(errno));
  wake_.Reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake_)
    return Outcome::Failed(std::string("cannot follow the changes of the folder: ") +
                           std::strerror(errno));
  ownLog_ = IdentityOfOpen(settings_.ownLogFd);
  // The files found at the start are listed as they are: the wait for quiet
  // files holds for the changes seen while serving. Each answer still checks
  // that its file is the version listed.
  retry_ = !ReadOnce(0);
  try {
    thread_ = std::thread(&FolderWatcher::Run, this);
  } catch (const std::system_error& failure) {
    return Outcome::Failed(std::string("cannot start the thread that follows the folder: ") +
                           failure.code().message());
  }
  return Outcome::Done();
}

void FolderWatcher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<const KeptList> FolderWatcher::Current() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_;
}

FolderWatcher::Ticket FolderWatcher::TicketForFresh() {
  // A folder replaced by another (or a link pointed elsewhere) reports nothing
  // through the watches of the old one.
  FileIdentity now = IdentityAt(settings_.folder);
  std::lock_guard<std::mutex> lock(mutex_);
  // A change reported but not yet taken by the thread counts as well; the
  // server's own log, written for each request, does not.
  if (ReadReports() || now != seenAtPath_) {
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

void FolderWatcher::Wake() {
  uint64_t one = 1;
  // A full counter wakes the thread as well.
  if (write(wake_.Get(), &one, sizeof one) < 0) return;
}

bool FolderWatcher::ReadReports() {
  if (!notify_) return false;
  int queued = 0;
  if (ioctl(notify_.Get(), FIONREAD, &queued) != 0 || queued <= 0) return false;
  alignas(struct inotify_event) char bytes[16384];
  bool changed = false;
  for (;;) {
    ssize_t got = read(notify_.Get(), bytes, sizeof bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    ForEachReport(
        std::string_view(bytes, static_cast<size_t>(got)),
        [&](const struct inotify_event& report, std::string_view name) {
          if (report.wd == ownLogWatch_ && name == ownLogName_ && (report.mask & ~kWrites) == 0)
            return;
          if ((report.mask & IN_IGNORED) == 0) changed = true;
          struct inotify_event kept = report;
          kept.len = name.empty() ? 0 : static_cast<uint32_t>(name.size() + 1);
          reports_.append(reinterpret_cast<const char*>(&kept), sizeof kept);
          if (kept.len > 0) {
            reports_.append(name);
            reports_.push_back('\0');
          }
        });
  }
  return changed;
}

void FolderWatcher::TakeChanges() {
  uint64_t count = 0;
  if (read(wake_.Get(), &count, sizeof count) < 0) count = 0;  // nothing to wake for
  ReadReports();
  bool changed = false;
  std::string reports;
  reports.swap(reports_);
  ForEachReport(reports, [&](const struct inotify_event& report, std::string_view name) {
    if (report.mask & IN_Q_OVERFLOW) {
      // Reports were lost: only the whole folder tells what changed.
      wholeDue_ = true;
      changed = true;
      return;
    }
    // A watch ends when its folder is gone (reported by its parent as well)
    // or when the watch was taken away because the folder left the tree.
    if (report.mask & IN_IGNORED) {
      watched_.erase(report.wd);
      watches_.erase(report.wd);
      return;
    }
    changed = true;
    auto folder = watches_.find(report.wd);
    // A folder that left the tree: its watch goes at the next whole reading.
    if (folder == watches_.end()) return;
    if (!name.empty())
      changed_.insert(listing::NameBelow(folder->second, name, '/'));
    else if (!folder->second.empty())
      changed_.insert(folder->second);  // the folder itself: its permissions, or it went
    else
      wholeDue_ = true;  // the top folder itself
  });
  if (changed) ++wanted_;
}

bool FolderWatcher::NeedsReading() {
  std::lock_guard<std::mutex> lock(mutex_);
  return retry_ || wanted_ > attempted_;
}

void FolderWatcher::Run() {
  auto gather = std::chrono::milliseconds(settings_.gatherMs);
  auto rescan = std::chrono::seconds(settings_.rescanSeconds);
  auto nextTick = Clock::now() + kTick;
  auto rescanAt = Clock::now() + rescan;
  auto retryAt = Clock::now();
  int retryMs = 0;
  bool pending = false;  // a cause to read the folder has been seen at pendingSince
  Clock::time_point pendingSince = Clock::now();
  for (;;) {
    Clock::time_point until = nextTick;
    if (pending) until = std::min(until, std::max(pendingSince + gather, retryAt));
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
      FileIdentity atPath = IdentityAt(settings_.folder);
      bool moved = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        moved = atPath != seenAtPath_;
      }
      if (OffsetMark() != offsetMark_ || moved) timed = wholeDue_ = true;
      // A path that names no readable folder is tried again (and told
      // again) on the rescan interval.
      if (!problem_.empty() && now >= problemToldAt_ + rescan) timed = wholeDue_ = true;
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
    if (now < pendingSince + gather || now < retryAt) continue;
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
  FileIdentity atPath = IdentityAt(settings_.folder);
  {
    // The reports taken before the folder is read: a change made during the
    // reading stays reported for the next one.
    std::lock_guard<std::mutex> lock(mutex_);
    TakeChanges();
    reading = wanted_;
    whole = wholeAsked_ || wholeDue_ || retry_ || kept_ == nullptr ||
            changed_.size() > kMostPathsRead || atPath != seenAtPath_;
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
  if (settings_.onReadingDone) settings_.onReadingDone();
  return false;
}

void FolderWatcher::WatchFolder(int fd, const std::vector<std::string>& components) {
  int id = notify_ ? settings_.addWatch(notify_.Get(), fd, kChangeEvents) : -1;
  if (id >= 0) {
    watches_[id] = listing::JoinedName(components, '/');
    watched_.insert(id);
    seen_.insert(id);
  }
  if (id < 0 || IsNetworkFolder(fd)) unwatched_ = true;
}

void FolderWatcher::NoteProblem(const std::string& problem) {
  auto now = Clock::now();
  bool tellAgain = now >= problemToldAt_ + std::chrono::seconds(settings_.rescanSeconds);
  if (problem == problem_ && !tellAgain) return;
  problem_ = problem;
  problemToldAt_ = now;
  if (settings_.tell)
    settings_.tell("farnolix-server: cannot read the folder " + EscapeBytes(settings_.folder) +
                   ": " + problem +
                   (kept_ != nullptr ? "; the last list read stays in force\n"
                                     : "; nothing is listed until it can be read\n"));
}

void FolderWatcher::ProblemOver(const OpenFolder& folder) {
  if (problem_.empty()) return;
  problem_.clear();
  // A folder switched in says so when it goes in force.
  if (kept_ != nullptr && folder.Identity() != inForce_) return;
  if (settings_.tell)
    settings_.tell("farnolix-server: the folder " + EscapeBytes(settings_.folder) +
                   " can be read again\n");
}

bool FolderWatcher::ReadWhole(int64_t quietNs) {
  std::string offsetMark = OffsetMark();
  std::shared_ptr<const OpenFolder> top = OpenFolder::Open(settings_.folder);
  int error = errno;
  FileIdentity atPath = top != nullptr ? top->Identity() : IdentityAt(settings_.folder);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seenAtPath_ = atPath;
  }
  if (top == nullptr) {
    // Out of descriptors or memory: tried again.
    if (!IsLastingOpenFailure(error)) return false;
    // The folder followed so far stays, and its list in force; the changes
    // reported in it are still read through its own descriptor.
    NoteProblem(std::strerror(error));
    return true;
  }
  seen_.clear();
  unwatched_ = false;
  // Each folder is watched as it is opened, before its entries are read, so
  // that no change made after its reading goes unreported.
  auto kept = std::make_unique<KeptFolder>(top, settings_.names, ownLog_, settings_.stamps);
  FolderRead read = kept->ReadWhole(
      quietNs,
      [this](int fd, const std::vector<std::string>& components) { WatchFolder(fd, components); });
  if (read == FolderRead::Unreadable) {
    // Opened, but its entries may not be looked at: the last list read stays.
    NoteProblem(std::strerror(EACCES));
    return true;
  }
  if (top->Identity() == atPath) ProblemOver(*top);
  if (read == FolderRead::Interrupted) {
    // A reading cut off part way is never kept, unless there is nothing yet.
    if (kept_ == nullptr) kept_ = std::move(kept);
    return false;
  }
  // Folders that left the tree are watched no more.
  for (int id : watched_)
    if (seen_.count(id) == 0) {
      inotify_rm_watch(notify_.Get(), id);
      watches_.erase(id);
    }
  watched_ = seen_;
  someUnwatched_ = unwatched_;
  offsetMark_ = offsetMark;
  kept_ = std::move(kept);
  return true;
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

std::string FolderWatcher::LeftOutLines(const Publication& report) {
  std::map<std::string, std::string> now;
  std::string lines;
  for (const LeftOutFile& file : report.leftOut) {
    auto told = told_.find(file.name);
    if (told == told_.end() || told->second != file.reason)
      lines += "farnolix-server: left out of the list: " + EscapeBytes(file.name) + " (" +
               file.reason + ")\n";
    now.emplace(file.name, file.reason);
  }
  told_.swap(now);
  return lines;
}

void FolderWatcher::FindOwnLog() {
  std::string path = kept_ != nullptr ? kept_->OwnLogPath() : "";
  if (path.empty() && ownLogPath_.empty()) return;
  size_t cut = path.rfind('/');
  std::string folder = cut == std::string::npos ? "" : path.substr(0, cut);
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  // Its folder's watch: the one found before, while it still watches there.
  auto known = watches_.find(ownLogWatch_);
  if (path == ownLogPath_ && known != watches_.end() && known->second == folder) return;
  ownLogPath_ = path;
  int watch = -1;
  if (!path.empty())
    for (const auto& [id, watched] : watches_)
      if (watched == folder) watch = id;
  std::lock_guard<std::mutex> lock(mutex_);
  ownLogWatch_ = watch;
  ownLogName_ = name;
}

void FolderWatcher::Publish(bool whole, uint64_t reading) {
  Publication report;
  std::shared_ptr<const KeptList> list =
      kept_ != nullptr ? kept_->MakeList(report) : std::make_shared<KeptList>();
  FindOwnLog();
  // The files left out as unsettled are listed by a reading once they are
  // quiet (a little later, so that the clock has certainly passed).
  unsettled_ = report.unsettled > 0;
  if (unsettled_) {
    int64_t left = report.settlesAtNs - RealTimeNs();
    settlesAt_ = Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(left, 0)) +
                 std::chrono::milliseconds(10);
  }
  // A folder switched in goes in force once its files have settled: until
  // then the list in force serves its own folder, whole.
  FileIdentity followed = kept_ != nullptr ? kept_->Folder()->Identity() : FileIdentity{};
  bool switching = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    switching = list_ != nullptr && list_->readable && followed != inForce_;
  }
  if (switching && followed != switchingTo_) {
    switchingTo_ = followed;
    switchSeenAt_ = Clock::now();
  }
  auto longest = std::chrono::nanoseconds(kLongestSwitchQuiets * settings_.quietNs);
  bool waiting = switching && report.unsettled > 0 && Clock::now() < switchSeenAt_ + longest;
  if (!waiting) {
    std::string lines;
    if (switching && list->readable) {
      std::string location = kept_->Folder()->Location();
      lines += "farnolix-server: a new folder is in force at " + EscapeBytes(settings_.folder) +
               (location != settings_.folder ? " (" + EscapeBytes(location) + ")" : "") + ": " +
               std::to_string(list->served.size()) + " files listed";
      if (report.unsettled > 0)
        lines += ", " + std::to_string(report.unsettled) + " still changing";
      lines += "\n";
    }
    if (list->readable) lines += LeftOutLines(report);
    if (!lines.empty() && settings_.tell) settings_.tell(lines);
    if (list->readable && settings_.onRead) settings_.onRead(report);
    inForce_ = followed;
    switchingTo_ = {};
    std::lock_guard<std::mutex> lock(mutex_);
    list_ = std::move(list);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    attempted_ = std::max(attempted_, reading);
  }
  // A whole reading leaves the memory of its walk behind: it goes back to the
  // system.
  if (whole) malloc_trim(0);
  if (settings_.onReadingDone) settings_.onReadingDone();
}

}  // namespace server
