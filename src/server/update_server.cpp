#include "server/update_server.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <latch>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/listen.h"
#include "platform/owned.h"
#include "server/command_line.h"
#include "server/file_reading.h"
#include "server/folder_watcher.h"
#include "server/log_output.h"
#include "server/publication.h"
#include "server/release_report.h"
#include "server/request.h"
#include "server/request_log.h"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// How often the connections' time limits are looked at.
constexpr int kTickMs = 100;
// The connections' loops: one per processor, each taking connections from the
// one listener and answering them itself from start to end, so that no
// connection goes from one thread to another.
constexpr unsigned kMostLoops = 64;
// A client must take its answer at this rate on average, over windows of
// kRateWindowLimits head time limits (30 seconds by default), or it is cut off.
constexpr uint64_t kSlowestBytesPerSecond = 1024;
constexpr int kRateWindowLimits = 3;
// After its answer, what a client still sends is read and dropped for this
// long at most (and up to kMostDrained bytes), so that closing does not reset
// the connection before the client has read the answer.
constexpr int kDrainMs = 2000;
constexpr size_t kMostDrained = 65536;
// Connections taken at a time, so that the open ones get their turn between.
constexpr int kAcceptBatch = 64;
// A failed accept (out of descriptors, for instance) pauses the accepting.
constexpr int kAcceptPauseMs = 100;
// Bytes handed to one client at a time before the others get their turn.
constexpr size_t kSendTurn = 262144;
// A file up to this length is read whole with its request and goes out with
// its head; of a longer one, its last bytes are read and checked this way.
constexpr size_t kFileTail = 65536;
// The kernel's buffer for what a connection has been handed and its client
// has not yet taken (the system doubles it for its bookkeeping): a thousand
// clients that stop reading hold at most a quarter of a gigabyte of it.
constexpr int kSendBufferBytes = 128 * 1024;
// Open files kept for the server's own needs beside its connections (the
// folder's watches and readings, the log): the default limit of connections
// leaves them, and one more for each connection that sends a file.
constexpr int kReservedFiles = 64;
// Once the connections open have fallen to half of a peak of at least this
// many, the memory that the peak took is handed back to the system, and
// again every kTrimAgainMs while their number goes on falling.
constexpr int kTrimAfterPeak = 256;
constexpr int kTrimAgainMs = 250;
// Connections refused are told in the log at most this often.
constexpr int kRefusalReportMs = 1000;
// What a stop gives the log's output to take the lines still waiting.
constexpr int kLogStopMs = 2000;

// What the loops and the watcher's thread share. Lock order: each of the
// server's locks (logMutex and loopsMutex here, the watcher's own) is taken
// alone, and nothing is called with one held that could take another: the
// watcher calls onRead and onReadingDone with its lock released, and the log's
// lines are composed under logMutex without asking the watcher for anything.
struct Shared {
  const ServeSettings* settings = nullptr;
  std::atomic<bool> stopping{false};

  // Keeps the list; each answer takes the list in force without a copy.
  FolderWatcher* watcher = nullptr;

  LogOutput* log = nullptr;
  std::mutex logMutex;
  std::set<std::string> reportedNames;  // manifest problems already told about
  std::string releaseReport;            // told at the start and again when it changes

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

void WakeLoops(Shared& shared) {
  std::lock_guard<std::mutex> lock(shared.loopsMutex);
  for (platform::PollSet* poll : shared.loops) poll->Wake();
}

// Now, as the request log shows times, for the lines that are no request's.
std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

// Hands the line to the log's output, which never keeps the caller waiting.
void LogLine(Shared& shared, const std::string& line) {
  shared.log->Write(line);
}

// The client's address without its port: "127.0.0.1:50123" is "127.0.0.1".
std::string AddressOf(const std::string& peer) {
  size_t colon = peer.rfind(':');
  if (colon == std::string::npos || peer.back() == ']') return peer;
  return peer.substr(0, colon);
}

enum class Admission { Taken, Full, AddressFull };

// Counts a new connection against the limits. Past the limit of open
// connections it is taken when some connection waits for its head, which
// then makes room for it.
Admission Admit(Shared& shared, const std::string& address) {
  {
    std::lock_guard<std::mutex> lock(shared.addressMutex);
    int& count = shared.perAddress[address];
    if (count >= shared.maxPerAddress) return Admission::AddressFull;
    ++count;
  }
  int open = ++shared.open;
  if (open > shared.maxConnections) {
    if (shared.headWaiting.load() - shared.evictionsOwed.load() <= 0) {
      --shared.open;
      std::lock_guard<std::mutex> lock(shared.addressMutex);
      if (--shared.perAddress[address] == 0) shared.perAddress.erase(address);
      return Admission::Full;
    }
    ++shared.evictionsOwed;
    WakeLoops(shared);
  }
  int peak = shared.peakOpen.load();
  while (open > peak && !shared.peakOpen.compare_exchange_weak(peak, open)) {
  }
  return Admission::Taken;
}

// A connection closed: its place is free again.
void Release(Shared& shared, const std::string& address) {
  --shared.open;
  std::lock_guard<std::mutex> lock(shared.addressMutex);
  auto found = shared.perAddress.find(address);
  if (found != shared.perAddress.end() && --found->second <= 0) shared.perAddress.erase(found);
}

// Answers 503 at once and closes: what the client sent is read first (as
// much as has come), so that the close does not reset the connection before
// the client has the answer.
void Refuse(platform::OwnedSocket socket) {
  static const std::string kBusy =
      "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nRetry-After: 1\r\n"
      "Connection: close\r\n\r\n";
  char sink[4096];
  size_t got = 0;
  platform::ReceiveSome(socket.Get(), sink, sizeof sink, got, 0);
  size_t sent = 0;
  platform::SendSome(socket.Get(), kBusy.data(), kBusy.size(), sent, 0);
  platform::ShutdownSending(socket.Get());
}

void ReportLeftOut(Shared& shared, const Publication& publication) {
  std::string report;
  {
    std::lock_guard<std::mutex> lock(shared.logMutex);
    if (!publication.manifestProblem.empty() &&
        shared.reportedNames.insert(publication.manifestProblem).second)
      report += EscapeControlBytes(publication.manifestProblem) +
                ": the list goes out without signatures\n";
    if (!publication.stateProblem.empty() &&
        shared.reportedNames.insert(publication.stateProblem).second)
      report += "farnolix-server: " + EscapeControlBytes(publication.stateProblem) +
                ": the stamps listed are not kept, and may go back after a restart\n";
    std::string release = ReleaseReport(publication, ServerUtcNow());
    if (release != shared.releaseReport) report += shared.releaseReport = release;
  }
  if (!report.empty()) LogLine(shared, report);
}

// Last-Modified for clients that keep their copies by time (the program
// itself goes by the list's stamps). Every answer ends its connection, and
// says so: a client that would keep it for another request (as HTTP/1.1
// clients do) learns at once that it cannot.
std::string Head(const std::string& status, uint64_t length, const char* type,
                 uint64_t lastWriteTime = 0) {
  std::string head = "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(length) +
                     "\r\nContent-Type: " + type + "\r\n";
  std::string date = lastWriteTime != 0 ? HttpDate(lastWriteTime) : "";
  if (!date.empty()) head += "Last-Modified: " + date + "\r\n";
  return head + "Connection: close\r\n\r\n";
}

std::string ShortAnswer(const std::string& status) {
  return "HTTP/1.0 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The first line of what was received, for the log of a request cut off.
std::string FirstLine(const std::string& received) {
  std::string line = received.substr(0, std::min(received.find('\n'), size_t{200}));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// An answer as it goes out: the head (with the whole body of a small file
// after it), then the rest of the body straight from the kept list (shared
// by every answer of that list) or from an open file.
struct Reply {
  int status = 0;  // for the log: 200, 404, 400
  std::string head;
  size_t headLength = 0;                 // of the head alone, without body bytes
  uint64_t announcedLength = 0;          // the body length that the head announces
  uint64_t bodyLength = 0;               // the body bytes to send: 0 for HEAD and short answers
  std::shared_ptr<const KeptList> list;  // the rest of the body is list->text, when set
  platform::Descriptor file;             // the rest of the body is in it, when open
  FileState fileState;                   // the version being sent
};

Reply ShortReply(int status, const std::string& statusLine) {
  Reply reply;
  reply.status = status;
  reply.head = ShortAnswer(statusLine);
  reply.headLength = reply.head.size();
  return reply;
}

Reply ListReply(std::shared_ptr<const KeptList> list, bool withBody) {
  if (!list->readable) return ShortReply(404, "404 Not Found");
  Reply reply;
  reply.status = 200;
  reply.head = Head("200 OK", list->text.size(), "text/plain");
  reply.headLength = reply.head.size();
  reply.announcedLength = list->text.size();
  if (withBody) {
    reply.bodyLength = list->text.size();
    reply.list = std::move(list);
  }
  return reply;
}

// Whether the open file is still the version it was when it was opened.
bool Unchanged(int fd, const FileState& opened) {
  FileState now;
  return StateOfOpenFile(fd, now) && now == opened;
}

Reply FileReply(Shared& shared, const std::string& name, bool withBody,
                const std::string& ifModifiedSince) {
  // Only what the list holds now, in the version it lists; the file is opened
  // (by the folder's own name of the listed one) without following a link. A
  // file changed since the list was read waits for the next reading, which
  // lists it once it has settled.
  std::shared_ptr<const KeptList> list = shared.watcher->Current();
  std::vector<std::string> components;
  FileState listed;
  if (!list->Find(name, components, listed)) return ShortReply(404, "404 Not Found");
  FileState state;
  platform::Descriptor file = OpenFileInFolder(list->folder, components, state);
  if (!file || !(state == listed)) return ShortReply(404, "404 Not Found");
  uint64_t lastWriteTime = LastWriteFileTime(state);
  Reply reply;
  if (UnchangedSince(ifModifiedSince, lastWriteTime, std::time(nullptr))) {
    reply.status = 304;
    reply.head = NotModifiedHead(lastWriteTime);
    reply.headLength = reply.head.size();
    return reply;
  }
  reply.status = 200;
  reply.head = Head("200 OK", static_cast<uint64_t>(state.length), "application/octet-stream",
                    lastWriteTime);
  reply.headLength = reply.head.size();
  reply.announcedLength = static_cast<uint64_t>(state.length);
  if (!withBody) return reply;
  reply.bodyLength = reply.announcedLength;
  if (reply.bodyLength <= kFileTail) {
    // Read whole, then checked: the bytes are all of the version listed.
    size_t length = static_cast<size_t>(reply.bodyLength);
    reply.head.resize(reply.headLength + length);
    size_t got = length == 0 ? 0
                             : ReadFromOpenFileAt(file.Get(), reply.head.data() + reply.headLength,
                                                  length, 0);
    if (got != length || !Unchanged(file.Get(), state)) return ShortReply(404, "404 Not Found");
    return reply;
  }
  reply.file = std::move(file);
  reply.fileState = state;
  return reply;
}

enum class Phase {
  Head,         // reading the request head
  WaitingList,  // a request for the list, waiting for a reading of the folder
  Sending,      // the answer goes out
  Draining      // answered: what the client still sends is dropped until it closes
};

enum class Progress { Blocked, Finished, Failed };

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
  Reply reply;
  size_t headSent = 0;  // of reply.head, body bytes of a small file included
  uint64_t bodySent = 0;
  std::string tail;  // the file's last bytes, read and checked, not yet all sent
  size_t tailSent = 0;
  uint64_t bytesSent = 0;  // of the whole answer, head included
  bool logged = false;     // the request's line is written

  // The client's rate of taking the answer, over the current window.
  Clock::time_point windowStart;
  uint64_t sentAtWindowStart = 0;

  Clock::time_point drainUntil;
  size_t drained = 0;

  // The limits' bookkeeping: the client's address, and the connection's
  // place among those that wait for their head, in the order they came.
  std::string address;
  bool waitsForHead = false;
  std::list<platform::SocketHandle>::iterator headEntry;
  // The client's rate is measured from the first byte that the kernel did
  // not take at once.
  bool windowStarted = false;
};

// Takes connections from the listener, reads their heads and sends their
// answers, for many connections from one thread: an idle or slow client costs
// a little memory and no thread.
class ConnectionLoop {
 public:
  ConnectionLoop(Shared& shared, platform::SocketHandle listener)
      : shared_(shared),
        listener_(listener),
        headLimit_(std::chrono::milliseconds(shared.settings->headTimeoutMs)),
        rateWindow_(headLimit_ * kRateWindowLimits) {}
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
  void Answer(Connection& connection, const std::string& head);
  void AnswerWaitingLists();
  void StartReply(Connection& connection, Reply reply);
  void SendMore(Connection& connection);
  Progress SendPart(Connection& connection);
  void Finish(Connection& connection);
  void Drain(Connection& connection);
  void LookAtLimits();
  void BeginStop();
  void LeaveListener();
  void Close(Connection& connection, bool reset);
  void Watch(Connection& connection, bool forReading, bool forWriting);
  void LogCutOff(const Connection& connection);
  // The log of an answer that ended short.
  void LogCutShort(const Connection& connection);
  // The log line of the connection's request, as far as it went: `answered`
  // when its answer (whole or cut short) was under way, `whole` when its last
  // byte is about to go.
  void LogRequest(const Connection& connection, bool answered, bool whole = false);

  Shared& shared_;
  platform::SocketHandle listener_;
  std::latch* leftListener_ = nullptr;
  Clock::duration headLimit_;
  Clock::duration rateWindow_;
  platform::PollSet poll_;
  std::unordered_map<platform::SocketHandle, std::unique_ptr<Connection>> connections_;
  std::vector<platform::SocketHandle> waitingLists_;  // connections in Phase::WaitingList
  std::list<platform::SocketHandle> heads_;           // connections in Phase::Head, oldest first
  bool listening_ = false;                            // the listener is in the poll set
  bool acceptPaused_ = false;
  Clock::time_point acceptAgainAt;
  bool stopSeen_ = false;
  Clock::time_point stopDeadline_;
  Clock::time_point lastLook_;
};

// Every step for one connection goes through here: whatever it throws ends
// that connection alone, and the server goes on.
void ConnectionLoop::Guarded(platform::SocketHandle socket, const char* what, auto&& step) {
  try {
    step();
    return;
  } catch (const std::exception& failure) {
    try {
      auto found = connections_.find(socket);
      std::string peer = found != connections_.end() ? found->second->peer : "-";
      LogLine(shared_, LocalTimeText() + " " + peer + " connection closed: " + what + ": " +
                           failure.what() + "\n");
    } catch (const std::exception&) {
    }
  }
  auto found = connections_.find(socket);
  if (found != connections_.end()) Close(*found->second, true);
}

void ConnectionLoop::Watch(Connection& connection, bool forReading, bool forWriting) {
  bool watching = connection.watched ? poll_.Change(connection.socket.Get(), forReading, forWriting)
                                     : poll_.Add(connection.socket.Get(), forReading, forWriting);
  if (!watching) throw std::system_error(errno, std::generic_category(), "poll set");
  connection.watched = true;
}

void ConnectionLoop::HeadDone(Connection& connection) {
  if (!connection.waitsForHead) return;
  heads_.erase(connection.headEntry);
  connection.waitsForHead = false;
  --shared_.headWaiting;
}

void ConnectionLoop::Close(Connection& connection, bool reset) {
  platform::SocketHandle socket = connection.socket.Get();
  HeadDone(connection);
  Release(shared_, connection.address);
  if (connection.watched) poll_.Remove(socket);
  if (connection.phase == Phase::WaitingList) std::erase(waitingLists_, socket);
  if (reset) platform::ResetConnection(connection.socket.Release());
  connections_.erase(socket);  // closes the socket, unless reset; `connection` is gone
}

void ConnectionLoop::AcceptSome() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    platform::SocketHandle accepted = platform::kNoSocket;
    platform::IoStatus status = platform::AcceptConnection(listener_, accepted, 0);
    // Nothing more to take, or another loop took it first.
    if (status == platform::IoStatus::TimedOut) return;
    if (status != platform::IoStatus::Done) {
      // Out of descriptors, for instance: the connections at work go on, and
      // the accepting waits a little instead of spinning on the listener.
      poll_.Remove(listener_);
      listening_ = false;
      acceptPaused_ = true;
      acceptAgainAt = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
      return;
    }
    platform::OwnedSocket socket(accepted);
    std::string peer;
    std::string address;
    Admission admission = Admission::Full;
    try {
      peer = platform::PeerAddressText(accepted);
      if (peer.empty()) peer = "-";
      address = AddressOf(peer);
      admission = Admit(shared_, address);
    } catch (const std::exception&) {
      platform::ResetConnection(socket.Release());
      continue;
    }
    if (admission != Admission::Taken) {
      ++(admission == Admission::Full ? shared_.refusedFull : shared_.refusedAddress);
      Refuse(std::move(socket));
      continue;
    }
    try {
      Take(std::move(socket), peer, address);
    } catch (const std::exception& failure) {
      if (connections_.count(accepted) > 0) {
        Close(*connections_[accepted], true);
      } else {
        Release(shared_, address);
        if (socket) platform::ResetConnection(socket.Release());
      }
      LogLine(shared_, LocalTimeText() + " - connection refused: " + failure.what() + "\n");
    }
  }
}

void ConnectionLoop::Take(platform::OwnedSocket&& owned, const std::string& peer,
                          const std::string& address) {
  auto connection = std::make_unique<Connection>();
  platform::SocketHandle socket = owned.Get();
  connection->socket = std::move(owned);
  connection->peer = peer;
  connection->address = address;
  connection->acceptedAt = Clock::now();
  connection->acceptedWallClock = std::chrono::system_clock::now();
  Connection& taken = *connection;
  // Past this, the client's lateness costs the kernel nothing more.
  int sendBuffer = kSendBufferBytes;
  setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  connections_[socket] = std::move(connection);
  taken.headEntry = heads_.insert(heads_.end(), socket);
  taken.waitsForHead = true;
  ++shared_.headWaiting;
  // The request usually came with the connection: it is read before the
  // connection is watched at all.
  Receive(taken);
  if (connections_.count(socket) > 0 && taken.phase == Phase::Head) Watch(taken, true, false);
}

void ConnectionLoop::Receive(Connection& connection) {
  // Room for the longest head and a byte more, which tells it is too long.
  char bytes[kLongestHead + 1];
  size_t room = kLongestHead + 1 - std::min(connection.received.size(), kLongestHead);
  size_t got = 0;
  platform::IoStatus status = platform::ReceiveSome(connection.socket.Get(), bytes, room, got, 0);
  if (status == platform::IoStatus::TimedOut) return;
  if (status != platform::IoStatus::Done) {
    // Gone before its head was complete.
    if (!connection.received.empty()) LogRequest(connection, false);
    Close(connection, false);
    return;
  }
  // A head that arrives in pieces costs its bytes, rounded up to a KiB, while
  // it arrives; the whole head is let go of once it is answered.
  size_t needed = connection.received.size() + got;
  if (needed > connection.received.capacity())
    connection.received.reserve((needed + 1023) / 1024 * 1024);
  connection.received.append(bytes, got);
  size_t headEnd = HeadEnd(connection.received);
  // The limit holds however the head arrives: in pieces, or whole at once.
  if (headEnd != std::string::npos && headEnd <= kLongestHead) {
    std::string head = connection.received.substr(0, headEnd);
    std::string().swap(connection.received);
    Answer(connection, head);
  } else if (headEnd != std::string::npos || connection.received.size() > kLongestHead) {
    connection.target = FirstLine(connection.received);
    std::string().swap(connection.received);
    StartReply(connection, ShortReply(400, "400 Bad Request"));
  }
}

void ConnectionLoop::Answer(Connection& connection, const std::string& head) {
  RequestLine request = ParseHead(head);
  connection.request = request;
  if (shared_.settings->logFormat != LogFormat::Combined) {
    // Only the combined log shows them: nothing of the head is kept beyond
    // the target.
    connection.request.referer.clear();
    connection.request.referer.shrink_to_fit();
    connection.request.userAgent.clear();
    connection.request.userAgent.shrink_to_fit();
  }
  connection.method = request.method;
  connection.target = request.understood ? request.target : FirstLine(head);
  if (!request.understood || (request.method != "GET" && request.method != "HEAD")) {
    StartReply(connection, ShortReply(400, "400 Bad Request"));
    return;
  }
  bool withBody = request.method == "GET";
  Route route = RouteTarget(request.target, shared_.settings->page);
  if (route.answer == Answer::File) {
    StartReply(connection, FileReply(shared_, route.name, withBody, request.ifModifiedSince));
  } else if (route.answer == Answer::List) {
    // The list with the changes made before the request: when a reading is
    // due, the connection waits for it here and the loop goes on meanwhile.
    connection.ticket = shared_.watcher->TicketForFresh();
    std::shared_ptr<const KeptList> list = shared_.watcher->ListFor(connection.ticket);
    if (list != nullptr) {
      StartReply(connection, ListReply(std::move(list), withBody));
      return;
    }
    if (connection.watched) poll_.Remove(connection.socket.Get());
    connection.watched = false;
    HeadDone(connection);
    connection.phase = Phase::WaitingList;
    waitingLists_.push_back(connection.socket.Get());
  } else {
    StartReply(connection, ShortReply(404, "404 Not Found"));
  }
}

void ConnectionLoop::AnswerWaitingLists() {
  std::vector<platform::SocketHandle> waiting;
  waiting.swap(waitingLists_);
  for (platform::SocketHandle socket : waiting)
    Guarded(socket, "answer", [&] {
      Connection& connection = *connections_.at(socket);
      std::shared_ptr<const KeptList> list = shared_.watcher->ListFor(connection.ticket);
      if (list == nullptr) {
        waitingLists_.push_back(socket);
        return;
      }
      StartReply(connection, ListReply(std::move(list), connection.method == "GET"));
    });
}

void ConnectionLoop::StartReply(Connection& connection, Reply reply) {
  HeadDone(connection);
  connection.reply = std::move(reply);
  connection.phase = Phase::Sending;
  // Most answers go out whole at once: the connection is watched only when
  // the client cannot take the rest yet.
  Progress progress = SendPart(connection);
  if (progress == Progress::Blocked) {
    Watch(connection, false, true);
  } else if (progress == Progress::Finished) {
    Finish(connection);
  } else {
    LogCutShort(connection);
    Close(connection, true);
  }
}

// The answer's bytes not yet sent.
uint64_t AnswerLeft(const Connection& connection) {
  return connection.reply.headLength + connection.reply.bodyLength - connection.bytesSent;
}

// Reads a file's last bytes and checks the file before they go: when it is
// still the version opened, every byte sent belongs to that version; when it
// changed, the answer ends short, and the client's length check refuses it.
bool ReadCheckedTail(Connection& connection) {
  const Reply& reply = connection.reply;
  connection.tail.resize(static_cast<size_t>(reply.bodyLength - connection.bodySent));
  size_t got = ReadFromOpenFileAt(reply.file.Get(), connection.tail.data(), connection.tail.size(),
                                  connection.bodySent);
  connection.tailSent = 0;
  return got == connection.tail.size() && Unchanged(reply.file.Get(), reply.fileState);
}

// The bytes of the answer that go out next from memory: the rest of the head
// (with a small file's body), of the list, or of a file's checked tail.
std::string_view NextPiece(const Connection& connection) {
  const Reply& reply = connection.reply;
  if (connection.headSent < reply.head.size())
    return std::string_view(reply.head).substr(connection.headSent);
  if (reply.list != nullptr)
    return std::string_view(reply.list->text).substr(static_cast<size_t>(connection.bodySent));
  return std::string_view(connection.tail).substr(connection.tailSent);
}

void CountSent(Connection& connection, size_t sent) {
  const Reply& reply = connection.reply;
  connection.bytesSent += sent;
  if (connection.headSent < reply.head.size()) {
    // The body of a small file goes out with its head.
    size_t bodyBefore = connection.headSent - std::min(connection.headSent, reply.headLength);
    connection.headSent += sent;
    connection.bodySent +=
        connection.headSent - std::min(connection.headSent, reply.headLength) - bodyBefore;
  } else {
    connection.bodySent += sent;
    if (reply.file) connection.tailSent += sent;
  }
}

// Hands the client what it takes now, up to one turn's worth. The request's
// log line is written before the answer's last byte goes out: a client that
// asks again once it has the whole answer finds its requests logged in the
// order it made them, whichever thread answers which.
Progress ConnectionLoop::SendPart(Connection& connection) {
  size_t turn = 0;
  while (turn < kSendTurn) {
    const Reply& reply = connection.reply;
    uint64_t left = AnswerLeft(connection);
    if (left == 0) return Progress::Finished;
    size_t sent = 0;
    platform::IoStatus status;
    if (reply.file && connection.headSent == reply.head.size() && connection.tail.empty() &&
        reply.bodyLength - connection.bodySent > kFileTail) {
      // Straight from the file, up to its tail.
      uint64_t count =
          std::min<uint64_t>(reply.bodyLength - connection.bodySent - kFileTail, kSendTurn - turn);
      status = platform::SendFileBytes(connection.socket.Get(), reply.file.Get(),
                                       connection.bodySent, static_cast<size_t>(count), sent);
    } else {
      if (reply.file && connection.headSent == reply.head.size() && connection.tail.empty() &&
          !ReadCheckedTail(connection))
        return Progress::Failed;
      std::string_view piece = NextPiece(connection);
      size_t count = std::min(piece.size(), kSendTurn - turn);
      if (count == left && !connection.logged) {
        if (count > 1) {
          --count;
        } else {
          LogRequest(connection, true, /*whole=*/true);
          connection.logged = true;
        }
      }
      status = platform::SendSome(connection.socket.Get(), piece.data(), count, sent, 0);
    }
    if (status == platform::IoStatus::TimedOut) {
      // The first byte the kernel did not take: the client's rate counts
      // from here, not from the bytes the kernel took on its behalf.
      if (!connection.windowStarted) {
        connection.windowStarted = true;
        connection.windowStart = Clock::now();
        connection.sentAtWindowStart = connection.bytesSent;
      }
      return Progress::Blocked;
    }
    if (status != platform::IoStatus::Done) return Progress::Failed;
    CountSent(connection, sent);
    turn += sent;
  }
  return Progress::Blocked;
}

void ConnectionLoop::SendMore(Connection& connection) {
  Progress progress = SendPart(connection);
  if (progress == Progress::Finished) {
    Finish(connection);
  } else if (progress == Progress::Failed) {
    LogCutShort(connection);
    Close(connection, true);
  }
}

void ConnectionLoop::Finish(Connection& connection) {
  if (!connection.logged) LogRequest(connection, true);
  // The list and the file are let go of at once; the client only reads now.
  connection.reply.list.reset();
  connection.reply.file.Reset();
  std::string().swap(connection.reply.head);
  std::string().swap(connection.tail);
  platform::ShutdownSending(connection.socket.Get());
  connection.phase = Phase::Draining;
  connection.drainUntil = Clock::now() + std::chrono::milliseconds(kDrainMs);
  Watch(connection, true, false);
}

void ConnectionLoop::Drain(Connection& connection) {
  char sink[4096];
  size_t got = 0;
  platform::IoStatus status =
      platform::ReceiveSome(connection.socket.Get(), sink, sizeof sink, got, 0);
  if (status == platform::IoStatus::TimedOut) return;
  connection.drained += got;
  if (status != platform::IoStatus::Done || connection.drained > kMostDrained)
    Close(connection, false);
}

void ConnectionLoop::LogCutOff(const Connection& connection) {
  if (connection.phase == Phase::Head) {
    if (!connection.received.empty()) LogRequest(connection, false);
  } else if (connection.phase == Phase::Sending) {
    LogCutShort(connection);
  } else if (connection.phase == Phase::WaitingList) {
    LogRequest(connection, false);
  }
}

void ConnectionLoop::LogCutShort(const Connection& connection) {
  if (!connection.logged) {
    LogRequest(connection, true);
    return;
  }
  // Its line, written before the last byte, counts that byte as sent.
  LogLine(shared_, LocalTimeText() + " " + connection.peer +
                       " connection closed before the last byte of the answer to " +
                       EscapeForLog(connection.target) + "\n");
}

void ConnectionLoop::LogRequest(const Connection& connection, bool answered, bool whole) {
  RequestLogEntry entry;
  entry.started = LocalTimeAt(std::chrono::system_clock::to_time_t(connection.acceptedWallClock));
  entry.peer = connection.peer == "-" ? "" : connection.peer;
  entry.method = connection.method;
  // Before the head is complete, the target is the first line received.
  entry.target = connection.target.empty() ? FirstLine(connection.received) : connection.target;
  entry.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connection.acceptedAt)
          .count();
  if (answered) {
    entry.status = connection.reply.status;
    entry.bodySent = whole ? connection.reply.bodyLength : connection.bodySent;
    entry.bodyLength = connection.reply.bodyLength;
  }
  entry.version = connection.request.version;
  entry.referer = connection.request.referer;
  entry.userAgent = connection.request.userAgent;
  LogLine(shared_, LogLineIn(shared_.settings->logFormat, entry));
}

// While connections past the limit are owed room, closes this loop's
// connections that have waited longest for their heads.
void ConnectionLoop::MakeRoom() {
  int owed = shared_.evictionsOwed.load();
  while (owed > 0 && !heads_.empty()) {
    if (shared_.open.load() <= shared_.maxConnections) {
      // The room came by itself: connections closed meanwhile.
      shared_.evictionsOwed.compare_exchange_weak(owed, 0);
      return;
    }
    if (!shared_.evictionsOwed.compare_exchange_weak(owed, owed - 1)) continue;
    platform::SocketHandle oldest = heads_.front();
    Guarded(oldest, "room", [&] {
      Connection& connection = *connections_.at(oldest);
      LogCutOff(connection);
      Close(connection, true);
    });
    owed = shared_.evictionsOwed.load();
  }
}

void ConnectionLoop::ReportRefusals(Clock::time_point now) {
  if (shared_.refusedFull.load() == 0 && shared_.refusedAddress.load() == 0) return;
  int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  int64_t last = shared_.lastRefusalReportMs.load();
  if (nowMs - last < kRefusalReportMs ||
      !shared_.lastRefusalReportMs.compare_exchange_strong(last, nowMs))
    return;
  uint64_t full = shared_.refusedFull.exchange(0);
  uint64_t address = shared_.refusedAddress.exchange(0);
  std::string line = LocalTimeText() + " - connections refused with 503:";
  if (full > 0)
    line += " " + std::to_string(full) + " at the limit of " +
            std::to_string(shared_.maxConnections) + " open connections" + (address > 0 ? ";" : "");
  if (address > 0)
    line += " " + std::to_string(address) + " at the limit of " +
            std::to_string(shared_.maxPerAddress) + " from one address";
  LogLine(shared_, line + "\n");
}

// After a flood the memory it took goes back to the system: the freed heads
// and connections would otherwise stay with the server's allocator.
void ConnectionLoop::HandBackMemory(Clock::time_point now) {
  std::unique_lock<std::mutex> lock(shared_.trimMutex, std::try_to_lock);
  if (!lock.owns_lock()) return;
  int open = shared_.open.load();
  if (!shared_.ebbing) {
    int peak = shared_.peakOpen.load();
    if (peak < kTrimAfterPeak || open > peak / 2) return;
    shared_.ebbing = true;
  } else if (now - shared_.trimmedAt < std::chrono::milliseconds(kTrimAgainMs)) {
    return;
  } else if (open >= shared_.openAtTrim) {
    // The flood is over: the next peak counts from here.
    shared_.ebbing = false;
    shared_.peakOpen = open;
    return;
  }
  malloc_trim(0);
  shared_.openAtTrim = open;
  shared_.trimmedAt = now;
}

// Cuts off the clients whose head is late, the clients that take their answer
// too slowly, and, once a stop's time is up, everyone.
void ConnectionLoop::LookAtLimits() {
  Clock::time_point now = Clock::now();
  if (now - lastLook_ < std::chrono::milliseconds(kTickMs)) return;
  lastLook_ = now;
  MakeRoom();
  ReportRefusals(now);
  // The table of connections shrinks with them after a flood.
  if (connections_.bucket_count() > 4 * connections_.size() + 256) connections_.rehash(0);
  HandBackMemory(now);
  if (acceptPaused_ && !stopSeen_ && now >= acceptAgainAt && poll_.AddListener(listener_)) {
    acceptPaused_ = false;
    listening_ = true;
  }
  bool stopOver = stopSeen_ && now >= stopDeadline_;
  std::vector<platform::SocketHandle> late;
  for (auto& [socket, connection] : connections_) {
    if (stopOver)
      late.push_back(socket);
    else if (connection->phase == Phase::Head && now - connection->acceptedAt >= headLimit_)
      late.push_back(socket);
    else if (connection->phase == Phase::Draining && now >= connection->drainUntil)
      late.push_back(socket);
    else if (connection->phase == Phase::Sending && connection->windowStarted &&
             now - connection->windowStart >= rateWindow_) {
      uint64_t least = kSlowestBytesPerSecond *
                       static_cast<uint64_t>(
                           std::chrono::duration_cast<std::chrono::seconds>(rateWindow_).count());
      if (connection->bytesSent - connection->sentAtWindowStart < least) {
        late.push_back(socket);
      } else {
        connection->windowStart = now;
        connection->sentAtWindowStart = connection->bytesSent;
      }
    }
  }
  for (platform::SocketHandle socket : late)
    Guarded(socket, "cut off", [&] {
      Connection& connection = *connections_.at(socket);
      LogCutOff(connection);
      Close(connection, connection.phase != Phase::Draining);
    });
}

void ConnectionLoop::LeaveListener() {
  if (leftListener_ == nullptr) return;
  if (listening_) poll_.Remove(listener_);
  listening_ = false;
  acceptPaused_ = false;
  leftListener_->count_down();
  leftListener_ = nullptr;
}

// No more connections; those that have not sent their whole head are closed
// at once, the answers in progress get until the stop's time limit.
void ConnectionLoop::BeginStop() {
  stopSeen_ = true;
  stopDeadline_ = Clock::now() + headLimit_;
  LeaveListener();
  std::vector<platform::SocketHandle> waiting;
  for (auto& [socket, connection] : connections_)
    if (connection->phase == Phase::Head) waiting.push_back(socket);
  for (platform::SocketHandle socket : waiting)
    Guarded(socket, "stop", [&] {
      Connection& connection = *connections_.at(socket);
      LogCutOff(connection);
      Close(connection, false);
    });
}

bool ConnectionLoop::Run(std::latch& leftListener) {
  leftListener_ = &leftListener;
  listening_ = poll_.AddListener(listener_);
  if (!listening_) {
    LeaveListener();
    return false;
  }
  std::vector<platform::ReadySocket> ready;
  for (;;) {
    if (shared_.stopping && !stopSeen_) BeginStop();
    if (stopSeen_ && connections_.empty()) return true;
    if (!poll_.Wait(kTickMs, ready)) {
      LeaveListener();
      return false;
    }
    for (const platform::ReadySocket& event : ready) {
      if (event.socket == listener_ && listening_) {
        AcceptSome();
        continue;
      }
      Guarded(event.socket, "connection", [&] {
        auto found = connections_.find(event.socket);
        if (found == connections_.end()) return;
        Connection& connection = *found->second;
        if (connection.phase == Phase::Head && event.readable)
          Receive(connection);
        else if (connection.phase == Phase::Sending && event.writable)
          SendMore(connection);
        else if (connection.phase == Phase::Draining && event.readable)
          Drain(connection);
      });
    }
    if (!waitingLists_.empty()) AnswerWaitingLists();
    if (shared_.evictionsOwed.load() > 0) MakeRoom();
    LookAtLimits();
  }
}

// Descriptors are what each connection costs: as many as the system allows.
// The result is the limit in force.
int RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
}

unsigned LoopCount() {
  unsigned processors = std::thread::hardware_concurrency();
  return std::clamp(processors, 1u, kMostLoops);
}

// Runs the loops until a stop signal; every thread started here has ended, and
// the listener is closed, when this returns.
int Serve(Shared& shared, platform::OwnedSocket listener, const sigset_t& stopSignals) {
  unsigned count = LoopCount();
  std::vector<std::unique_ptr<ConnectionLoop>> loops;
  for (unsigned i = 0; i < count; ++i) {
    loops.push_back(std::make_unique<ConnectionLoop>(shared, listener.Get()));
    if (!loops.back()->Usable()) {
      std::fprintf(stderr, "farnolix-server: the system gives no poll set\n");
      return 1;
    }
  }
  {
    std::lock_guard<std::mutex> lock(shared.loopsMutex);
    for (auto& loop : loops) shared.loops.push_back(&loop->Poll());
  }
  // The listener is closed once no loop waits on it any more.
  std::latch leftListener(static_cast<std::ptrdiff_t>(count));
  std::atomic<bool> loopFailed{false};
  std::vector<std::thread> threads;
  bool started = true;
  for (auto& loop : loops) {
    try {
      threads.emplace_back([&shared, &leftListener, &loopFailed, &loop = *loop] {
        if (!loop.Run(leftListener)) {
          loopFailed = true;
          // The main thread waits for a stop signal: a loop that failed gives it one.
          kill(getpid(), SIGTERM);
        }
      });
    } catch (const std::system_error& failure) {
      std::fprintf(stderr, "farnolix-server: cannot start a thread: %s\n", failure.what());
      started = false;
      break;
    }
  }
  // The loops that have no thread never wait on the listener.
  leftListener.count_down(static_cast<std::ptrdiff_t>(count - threads.size()));
  int signalNumber = 0;
  while (started && sigwait(&stopSignals, &signalNumber) == 0 && signalNumber == SIGHUP)
    shared.watcher->ReadAgain();
  shared.stopping = true;
  WakeLoops(shared);
  leftListener.wait();
  listener.Reset();
  for (std::thread& thread : threads) thread.join();
  {
    std::lock_guard<std::mutex> lock(shared.loopsMutex);
    shared.loops.clear();
  }
  if (loopFailed) LogLine(shared, "farnolix-server: the wait for connections failed\n");
  return loopFailed || !started ? 1 : 0;
}

}  // namespace

int RunUpdateServer(const ServeSettings& settings) {
  // The stop signals (and SIGHUP, to read the folder again) are taken by this
  // thread alone, with sigwait; every thread started from here inherits the
  // blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int openFiles = RaiseOpenFileLimit();
  // The threads' heaps keep no spare above their last block when they
  // shrink: what a flood took goes back whole.
  mallopt(M_TOP_PAD, 0);

  uint16_t port = settings.port;
  platform::SocketHandle listener = settings.inheritedListener;
  std::string problem =
      listener != platform::kNoSocket ? "" : platform::ListenTcp(settings.address, port, listener);
  if (!problem.empty()) {
    std::fprintf(stderr, "farnolix-server: cannot listen on %s: %s\n",
                 EscapeControlBytes(HostAndPort(settings.host, settings.port)).c_str(),
                 problem.c_str());
    return 1;
  }
  platform::OwnedSocket listening(listener);
  std::printf("%s\n", PageUrl(settings.host, port, settings.page).c_str());
  std::fflush(stdout);
  std::fputs(settings.startNotes.c_str(), stderr);

  Shared shared;
  shared.settings = &settings;
  shared.maxConnections = settings.maxConnections > 0
                              ? settings.maxConnections
                              : std::max(1, (openFiles - kReservedFiles) / 2);
  shared.maxPerAddress =
      settings.maxPerAddress > 0 ? settings.maxPerAddress : std::max(1, shared.maxConnections / 2);
  // Its thread, as every thread started here, has the signals blocked.
  LogOutput log(STDERR_FILENO);
  shared.log = &log;
  log.Start();
  WatchSettings watchSettings;
  watchSettings.folder = settings.folder;
  watchSettings.rescanSeconds = settings.rescanSeconds;
  watchSettings.quietNs = static_cast<int64_t>(settings.settleSeconds) * 1000000000ll;
  watchSettings.names = settings.names;
  watchSettings.stamps = settings.stamps;
  watchSettings.onRead = [&shared](const Publication& publication) {
    ReportLeftOut(shared, publication);
  };
  watchSettings.onReadingDone = [&shared] { WakeLoops(shared); };
  watchSettings.tell = [&shared](const std::string& lines) { LogLine(shared, lines); };
  FolderWatcher watcher(watchSettings);
  shared.watcher = &watcher;
  Outcome watching = watcher.Start();
  if (!watching.Succeeded()) {
    LogLine(shared, "farnolix-server: " + watching.Problem() + "\n");
    log.Stop(kLogStopMs);
    return 1;
  }
  int status = Serve(shared, std::move(listening), stopSignals);
  watcher.Stop();
  log.Stop(kLogStopMs);
  return status;
}

}  // namespace server
