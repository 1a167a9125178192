// The update list of the published folder, kept current by a thread of its
// own: it takes the system's reports of changes, reads again, after a short
// settling delay, the entries they name (the whole folder at the start, after
// the system lost reports, on the rescan timer and when asked), and swaps the
// new list in whole. A request only takes the list in force, so that no
// request waits behind a reading made for another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/posix/descriptors.h"
#include "server/kept_folder.h"
#include "server/publication.h"

namespace server {

struct WatchSettings {
  std::string folder;
  const CodePage* names = nullptr;  // the code page names are listed in; none: as stored
  // The publication's state: the time each version is listed under (none:
  // its last-write time). Used on the watcher's thread only.
  PublicationState* stamps = nullptr;
  // Changes are gathered this long before the folder is read again, so that a
  // burst of changes costs one reading.
  int settleMs = 100;
  // A file changed less than this long ago is left out of the list until it
  // has been quiet that long: a copy or a change of its time may be under way.
  int64_t quietNs = 2000000000;
  // Folders the system does not report changes of (it refused to watch them,
  // or they live on a network file system) are read again this often.
  int rescanSeconds = 60;
  // Told, after each reading that was not cut off, what it found besides the
  // files (those left out, the unsettled ones, the release), on the watcher's
  // thread.
  std::function<void(const Publication&)> onRead;
  // Told after each reading, whole or not, on the watcher's thread.
  std::function<void()> onReadingDone;
  // Asks the system to report the events of the open folder: the watch's
  // number, or -1. The system's call when empty.
  std::function<int(int notifyFd, int folderFd, uint32_t events)> addWatch;
};

class FolderWatcher {
 public:
  explicit FolderWatcher(WatchSettings settings);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Reads the first list and starts the thread; false when no thread can be
  // had.
  bool Start();
  void Stop();

  // The list in force, without any wait: for a file, which the client names
  // from a list it has already had.
  std::shared_ptr<const KeptList> Current();
  // What a request for the list must wait for: the list with every change
  // reported before the call is in force once Reading() reaches ticket.
  struct Ticket {
    uint64_t reading = 0;
    std::chrono::steady_clock::time_point givenUp;  // the list in force is taken then
  };
  Ticket TicketForFresh();
  // The list that the ticket waits for, or none yet.
  std::shared_ptr<const KeptList> ListFor(const Ticket& ticket);
  // The list with every change reported before this call: waits, when such
  // changes are still being gathered or read, for the reading that takes them
  // in (at most the settling delay and one reading, and never longer than a
  // second); the last whole list when that reading fails or takes longer.
  std::shared_ptr<const KeptList> Fresh();
  // Reads the folder again soon, changed or not.
  void ReadAgain();

 private:
  using Clock = std::chrono::steady_clock;
  struct Identity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const Identity&) const = default;
  };

  static Identity IdentityOf(const std::string& folder);
  void Run();
  void Wake();
  void TakeChanges();  // with mutex_ held
  bool NeedsReading();
  // One reading: of the paths reported changed, or of the whole folder when
  // that is due; the files changed less than quietNs ago are left out. False
  // when it was cut off part way.
  bool ReadOnce(int64_t quietNs);
  bool ReadWhole(int64_t quietNs);
  bool ReadChanged(int64_t quietNs, const std::set<std::string>& paths);
  // Watches the open folder, at the path (joined by slashes) below the top.
  void WatchFolder(int fd, const std::vector<std::string>& components);
  // Makes the list from the kept entries and puts it in force.
  void Publish(bool whole, uint64_t reading);

  WatchSettings settings_;
  platform::Descriptor notify_;  // the system's change reports
  platform::Descriptor wake_;    // wakes the thread for a stop or a wish to read

  // Guards the members below up to the thread's own. Lock order: taken alone, never while the
  // caller holds another lock of the server, and released before onRead and
  // onReadingDone are called, so that they may take the server's own locks.
  std::mutex mutex_;
  std::condition_variable readingDone_;
  uint64_t wanted_ = 0;     // raised by each cause to read the folder again
  uint64_t attempted_ = 0;  // the wanted_ that the last reading began with
  bool stopping_ = false;
  std::shared_ptr<const KeptList> list_;
  Identity identity_;        // of the folder at the last whole reading
  bool wholeAsked_ = false;  // ReadAgain: the whole folder

  // The thread's own.
  std::thread thread_;
  std::unique_ptr<KeptFolder> kept_;
  std::unordered_map<int, std::string> watches_;  // each watch's folder, joined by slashes
  std::unordered_set<int> watched_;               // every watch held
  std::unordered_set<int> seen_;                  // the watches a whole reading met
  bool unwatched_ = false;                        // a folder met was not watched
  Identity readIdentity_;                         // of the folder the whole reading met
  bool readable_ = false;                         // the folder could be read
  std::set<std::string> changed_;                 // paths reported changed
  bool wholeDue_ = true;                          // reports were lost, or the folder moved
  bool someUnwatched_ = false;                    // read again on the rescan timer
  bool retry_ = false;                            // the last reading was cut off
  std::string offsetMark_;
  Clock::time_point settlesAt_;  // a reading for unsettled files is due then
  bool unsettled_ = false;
};

}  // namespace server
