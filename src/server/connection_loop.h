// The connections' loops: one per processor, each taking connections from the
// one listener and answering them itself from start to end (reading the head,
// sending the answer, dropping what the client still sends), never blocking,
// so that no connection goes from one thread to another and an idle or slow
// client costs a little memory and no thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/listen.h"
#include "server/answer_sending.h"
#include "server/folder_watcher.h"
#include "server/log_output.h"
#include "server/request.h"
#include "server/request_log.h"

namespace server {

using Clock = std::chrono::steady_clock;

// The time limits of the connections, from the one --timeout.
struct TimeLimits {
  Clock::duration head;        // a client's whole request head, from its connection's taking
  Clock::duration stopGrace;   // the answers under way when a stop comes
  Clock::duration rateWindow;  // the window over which a client must take 1 KiB a second
};

// What the loops share with each other and with the process. Each lock here
// is taken alone, and nothing is called with one held that could take
// another.
struct LoopsShared {
  std::string folder;
  std::string page;
  LogFormat logFormat = LogFormat::Farnolix;
  TimeLimits limits;
  std::atomic<bool> stopping{false};

  // Keeps the list; each answer takes the list in force without a copy.
  FolderWatcher* watcher = nullptr;
  LogOutput* log = nullptr;

  // The loops' poll sets, woken when a reading of the folder ends, for their
  // requests that wait for the list. Held only to wake them (a write to each
  // set's wake descriptor, which takes no lock).
  std::mutex loopsMutex;
  std::vector<platform::PollSet*> loops;

  // The limits on connections, and the connections that count against them.
  int maxConnections = 0;
  int maxPerAddress = 0;
  std::atomic<int> open{0};
  std::atomic<int> peakOpen{0};  // since the memory was last handed back
  // While a flood ebbs: the connections open at the last handing back.
  std::mutex trimMutex;
  bool ebbing = false;
  int openAtTrim = 0;
  Clock::time_point trimmedAt;
  std::atomic<int> headWaiting{0};  // open connections whose head is not complete
  // Connections past the limit that have taken a place: each is owed the
  // closing of a connection that waits for its head, by whichever loop has one.
  std::atomic<int> evictionsOwed{0};
  std::mutex addressMutex;
  std::unordered_map<std::string, int> perAddress;  // open connections by client address
  std::atomic<uint64_t> refusedFull{0};
  std::atomic<uint64_t> refusedAddress{0};
  std::atomic<int64_t> lastRefusalReportMs{0};
};

// Wakes every loop's wait (a reading of the folder ended, or a stop).
void WakeLoops(LoopsShared& shared);

enum class Phase {
  Head,         // reading the request head
  WaitingList,  // a request for the list, waiting for a reading of the folder
  Sending,      // the answer goes out
  Draining      // answered: what the client still sends is dropped until it closes
};

struct Connection {
  platform::OwnedSocket socket;
  std::string peer;
  Clock::time_point acceptedAt;
  std::chrono::system_clock::time_point acceptedWallClock;
  Phase phase = Phase::Head;
  bool watched = false;  // in the poll set
  std::string received;

  // The request and its answer.
  std::string method;
  std::string target;
  FolderWatcher::Ticket ticket;  // while it waits for the list
  RequestLine request;           // for the log's further fields
  AnswerSending sending;
  bool logged = false;  // the request's line is written

  // The client's rate of taking the answer, over the current window: it is
  // measured from the first byte that the system did not take at once.
  bool windowStarted = false;
  Clock::time_point windowStart;
  uint64_t sentAtWindowStart = 0;

  size_t drained = 0;

  // The limits' bookkeeping: the client's address, and the connection's
  // place among those that wait for their head, in the order they came.
  std::string address;
  bool waitsForHead = false;
  std::list<platform::SocketHandle>::iterator headEntry;
  // The connection's next time limit, in the loop's deadlines; none: max.
  Clock::time_point deadline = Clock::time_point::max();
};

enum class Progress { Blocked, Finished, Failed };

class ConnectionLoop {
 public:
  ConnectionLoop(LoopsShared& shared, platform::SocketHandle listener);
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  bool Usable() const { return poll_.Usable(); }
  platform::PollSet& Poll() { return poll_; }

  // Serves until a stop and the answers in progress are over; false when the
  // wait for the sockets failed. `leftListener` is counted down once, when
  // this loop waits on the listener no more.
  bool Run(std::latch& leftListener);

 private:
  void Guarded(platform::SocketHandle socket, const char* what, auto&& step);
  void AcceptSome();
  void Take(platform::OwnedSocket&& socket, const std::string& peer, const std::string& address);
  void HeadDone(Connection& connection);
  void MakeRoom();
  void ReportRefusals(Clock::time_point now);
  void HandBackMemory(Clock::time_point now);
  void Receive(Connection& connection);
  void AnswerHead(Connection& connection, const std::string& head);
  void AnswerWaitingLists();
  void StartReply(Connection& connection, Reply reply);
  void SendMore(Connection& connection);
  Progress SendPart(Connection& connection);
  void Finish(Connection& connection);
  void Drain(Connection& connection);
  // Puts the connection's next time limit among the loop's deadlines.
  void SetDeadline(Connection& connection, Clock::time_point deadline);
  void LookAtLimits();
  void LimitReached(Connection& connection, Clock::time_point now);
  void BeginStop();
  void LeaveListener();
  void Close(Connection& connection, bool reset);
  void Watch(Connection& connection, bool forReading, bool forWriting);
  void LogCutOff(const Connection& connection);
  // The log line of the connection's request, as far as it went: `answered`
  // when its answer (whole or cut short) was under way.
  void LogRequest(const Connection& connection, bool answered);

  LoopsShared& shared_;
  platform::SocketHandle listener_;
  LogOutput::Buffer& log_;
  std::latch* leftListener_ = nullptr;
  platform::PollSet poll_;
  std::unordered_map<platform::SocketHandle, std::unique_ptr<Connection>> connections_;
  // The connections' time limits, soonest first.
  std::set<std::pair<Clock::time_point, platform::SocketHandle>> deadlines_;
  std::vector<platform::SocketHandle> waitingLists_;  // connections in Phase::WaitingList
  std::list<platform::SocketHandle> heads_;           // connections in Phase::Head, oldest first
  bool listening_ = false;                            // the listener is in the poll set
  bool acceptPaused_ = false;
  Clock::time_point acceptAgainAt_;
  bool stopSeen_ = false;
  Clock::time_point stopDeadline_;
  Clock::time_point lastLook_;
};

}  // namespace server
