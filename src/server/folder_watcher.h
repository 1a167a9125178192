// The update list of the published folder, kept current by a thread of its
// own: it takes the system's reports of changes, gathers them for a moment,
// reads again the entries they name (the whole folder at the start, after the
// system lost reports, on the rescan timer and when asked), and swaps the new
// list in whole. A request only takes the list in force, so that no request
// waits behind a reading made for another.
//
// The folder is followed through its open descriptor. When the published path
// names another folder (a link pointed elsewhere, a folder renamed into its
// place), that folder is read and followed, and its list goes in force once
// its files have settled; until then the list in force keeps serving its own
// folder, which it holds open. A path that names no readable folder keeps the
// last list in force.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/posix/descriptors.h"
#include "server/folder_walk.h"
#include "server/kept_folder.h"
#include "server/outcome.h"
#include "server/publication.h"

namespace server {

struct WatchSettings {
  std::string folder;
  const CodePage* names = nullptr;  // the code page names are listed in; none: as stored
  // The publication's state: the time each version is listed under (none:
  // its last-write time). Used on the watcher's thread only.
  PublicationState* stamps = nullptr;
  // Change reports are gathered this long before the folder is read again,
  // so that a burst of changes costs one reading.
  int gatherMs = 100;
  // The settling time: a file changed less than this long ago is left out of
  // the list until it has been quiet that long, since a copy or a change of
  // its time may be under way. A folder switched in goes in force once its
  // files have settled (after ten settling times at the latest, the files
  // still changing then left out until they settle).
  int64_t quietNs = 2000000000;
  // Folders the system does not report changes of (it refused to watch them,
  // or they live on a network file system) are read again this often; a
  // published path that names no readable folder is tried again, and told
  // again, this often.
  int rescanSeconds = 60;
  // The server's own log, written into its standard error: a file of the
  // folder that is this file is never listed, and its writes read nothing.
  int ownLogFd = 2;
  // Told, after each reading that puts a list in force, what it found besides
  // the files (those left out, the unsettled ones, the release), on the
  // watcher's thread.
  std::function<void(const Publication&)> onRead;
  // Told after each reading, whole or not, on the watcher's thread.
  std::function<void()> onReadingDone;
  // Lines for the server's log, each with its line end, on the watcher's
  // thread: each entry left out of the list and why (again when that
  // changes), a new folder in force, a published path that names no readable
  // folder.
  std::function<void(const std::string& lines)> tell;
  // Asks the system to report the events of the open folder: the watch's
  // number, or -1. The system's call when empty.
  std::function<int(int notifyFd, int folderFd, uint32_t events)> addWatch;
  // Opens the system's change reports: a descriptor, or -1 with the system's
  // reason in errno. The system's call when empty.
  std::function<int()> openReports;
};

class FolderWatcher {
 public:
  explicit FolderWatcher(WatchSettings settings);
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Reads the first list and starts the thread; the problem, in the
  // publisher's words, when the changes cannot be followed.
  Outcome Start();
  void Stop();

  // The list in force, without any wait: for a file, which the client names
  // from a list it has already had.
  std::shared_ptr<const KeptList> Current();
  // What a request for the list must wait for: the list with every change
  // reported before the call is in force once a reading reaches the ticket
  // (at most the gathering and one reading, never longer than a second).
  struct Ticket {
    uint64_t reading = 0;
    std::chrono::steady_clock::time_point givenUp;  // the list in force is taken then
  };
  Ticket TicketForFresh();
  // The list that the ticket waits for (the last whole list when that reading
  // failed), or none yet.
  std::shared_ptr<const KeptList> ListFor(const Ticket& ticket);
  // Reads the folder again soon, changed or not.
  void ReadAgain();

 private:
  using Clock = std::chrono::steady_clock;

  void Run();
  void Wake();
  // With mutex_ held: reads the reports queued into reports_, leaving out
  // the writes to the server's own log; whether a change was among them.
  bool ReadReports();
  // With mutex_ held: the reports taken into the paths to read again.
  void TakeChanges();
  bool NeedsReading();
  // One reading: of the paths reported changed, or of the whole folder when
  // that is due; the files changed less than quietNs ago are left out. False
  // when it was cut off part way.
  bool ReadOnce(int64_t quietNs);
  bool ReadWhole(int64_t quietNs);
  bool ReadChanged(int64_t quietNs, const std::set<std::string>& paths);
  // Watches the open folder, at the path (joined by slashes) below the top.
  void WatchFolder(int fd, const std::vector<std::string>& components);
  // Makes the list from the kept entries and puts it in force, unless it is
  // of a folder switched in whose files have not settled yet.
  void Publish(bool whole, uint64_t reading);
  // The published path names no folder that can be read: told at once, and
  // again each rescan interval while it lasts.
  void NoteProblem(const std::string& problem);
  void ProblemOver(const OpenFolder& folder);
  // The lines for the entries left out that were not told, or told with
  // another reason.
  std::string LeftOutLines(const Publication& report);
  // Where the server's own log lies among the watched folders, for ReadReports.
  void FindOwnLog();

  WatchSettings settings_;
  platform::Descriptor notify_;  // the system's change reports
  platform::Descriptor wake_;    // wakes the thread for a stop or a wish to read
  FileIdentity ownLog_;

  // Guards the members below up to the thread's own. Lock order: taken alone,
  // never while the caller holds another lock of the server, and released
  // before onRead, onReadingDone and tell are called, so that they may take
  // the server's own locks.
  std::mutex mutex_;
  uint64_t wanted_ = 0;     // raised by each cause to read the folder again
  uint64_t attempted_ = 0;  // the wanted_ that the last reading began with
  bool stopping_ = false;
  std::shared_ptr<const KeptList> list_;
  FileIdentity seenAtPath_;  // what the published path named at the last whole reading
  bool wholeAsked_ = false;  // ReadAgain: the whole folder
  std::string reports_;      // reports read, not yet taken
  int ownLogWatch_ = -1;     // the watch of the own log's folder, and its name there
  std::string ownLogName_;

  // The thread's own.
  std::thread thread_;
  std::unique_ptr<KeptFolder> kept_;              // the folder followed
  std::unordered_map<int, std::string> watches_;  // each watch's folder, joined by slashes
  std::unordered_set<int> watched_;               // every watch held
  std::unordered_set<int> seen_;                  // the watches a whole reading met
  bool unwatched_ = false;                        // a folder met was not watched
  std::set<std::string> changed_;                 // paths reported changed
  bool wholeDue_ = true;                          // reports were lost, or the folder moved
  bool someUnwatched_ = false;                    // read again on the rescan timer
  bool retry_ = false;                            // the last reading was cut off
  std::string offsetMark_;
  Clock::time_point settlesAt_;  // a reading for unsettled files is due then
  bool unsettled_ = false;
  FileIdentity inForce_;      // the folder whose list is in force
  FileIdentity switchingTo_;  // a folder followed, not yet in force
  Clock::time_point switchSeenAt_;
  std::string problem_;  // why the published path cannot be read; empty when it can
  Clock::time_point problemToldAt_;
  std::map<std::string, std::string> told_;  // entries left out, and why, as told
  std::string ownLogPath_;                   // as last looked for
};

}  // namespace server
