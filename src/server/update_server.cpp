#include "server/update_server.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/listen.h"
#include "server/command_line.h"
#include "server/folder_access.h"
#include "server/folder_watcher.h"
#include "server/publication.h"
#include "server/release_report.h"
#include "server/request.h"
#include "server/request_log.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the connections' time limits are looked at.
constexpr int kTickMs = 100;
// Threads that turn complete request heads into answers: they read the folder
// and open files, which may wait on the disk, while the connections' loop
// never does.
constexpr int kWorkers = 4;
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
constexpr size_t kFileChunk = 65536;

struct Shared {
  const ServeSettings* settings = nullptr;
  std::atomic<bool> stopping{false};

  // Keeps the list; each answer takes the list in force without a copy.
  FolderWatcher* watcher = nullptr;

  std::mutex logMutex;
  std::set<std::string> reportedNames;  // left-out names already told about
  std::string releaseReport;            // told at the start and again when it changes
};

// Now, as the request log shows times, for the lines that are no request's.
std::string LocalTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
  return text;
}

void LogLine(Shared& shared, const std::string& line) {
  std::lock_guard<std::mutex> lock(shared.logMutex);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void ReportLeftOut(Shared& shared, const Publication& publication) {
  std::string report;
  {
    std::lock_guard<std::mutex> lock(shared.logMutex);
    for (const LeftOutFile& file : publication.leftOut)
      if (shared.reportedNames.insert(file.name).second)
        report +=
            "left out of the list: " + EscapeControlBytes(file.name) + " (" + file.reason + ")\n";
    if (!publication.manifestProblem.empty() &&
        shared.reportedNames.insert(publication.manifestProblem).second)
      report += EscapeControlBytes(publication.manifestProblem) +
                ": the list goes out without signatures\n";
    std::string release = ReleaseReport(publication, ServerUtcNow());
    if (release != shared.releaseReport) report += shared.releaseReport = release;
  }
  if (!report.empty()) LogLine(shared, report);
}

// The last-write time as an HTTP date, for clients that keep their copies by
// time (the program itself goes by the list's stamps).
std::string HttpDate(uint64_t utcFileTime) {
  std::time_t seconds = static_cast<std::time_t>(utcFileTime / 10000000ull) - 11644473600ll;
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return "";
  char text[64];
  return std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc) > 0 ? text : "";
}

std::string Head(const std::string& status, uint64_t length, const char* type,
                 uint64_t lastWriteTime = 0) {
  std::string head = "HTTP/1.0 " + status + "\r\nContent-Length: " + std::to_string(length) +
                     "\r\nContent-Type: " + type + "\r\n";
  std::string date = lastWriteTime != 0 ? HttpDate(lastWriteTime) : "";
  if (!date.empty()) head += "Last-Modified: " + date + "\r\n";
  return head + "\r\n";
}

std::string ShortAnswer(const std::string& status) {
  return "HTTP/1.0 " + status + "\r\nContent-Length: 0\r\n\r\n";
}

// The first line of what was received, for the log of a request cut off.
std::string FirstLine(const std::string& received) {
  std::string line = received.substr(0, std::min(received.find('\n'), size_t{200}));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// An open file of the folder, closed in one place.
class OpenFile {
 public:
  OpenFile() = default;
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { Close(); }
  OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenFile& operator=(OpenFile&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

 private:
  void Close() {
    if (fd_ >= 0) CloseOpenFile(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// An answer as it goes out: the head, then the body straight from the kept
// list (shared by every answer of that list) or from an open file.
struct Reply {
  int status = 0;  // for the log: 200, 404, 400
  std::string head;
  uint64_t announcedLength = 0;          // the body length that the head announces
  uint64_t bodyLength = 0;               // the body bytes to send: 0 for HEAD and short answers
  std::shared_ptr<const KeptList> list;  // the body is list->text, when set
  OpenFile file;                         // the body is fileLength bytes of it, when open
  uint64_t fileLength = 0;
};

Reply ShortReply(int status, const std::string& statusLine) {
  Reply reply;
  reply.status = status;
  reply.head = ShortAnswer(statusLine);
  return reply;
}

Reply ListReply(Shared& shared, bool withBody) {
  // The list with the changes made before the request.
  std::shared_ptr<const KeptList> list = shared.watcher->Fresh();
  if (!list->readable) return ShortReply(404, "404 Not Found");
  Reply reply;
  reply.status = 200;
  reply.head = Head("200 OK", list->text.size(), "text/plain");
  reply.announcedLength = list->text.size();
  if (withBody) {
    reply.bodyLength = list->text.size();
    reply.list = std::move(list);
  }
  return reply;
}

Reply FileReply(Shared& shared, const std::string& name, bool withBody) {
  // Only what the list holds now; the file is opened without following a link.
  // The length it has now is the length served, whatever happens to the file
  // meanwhile: a file that shrinks ends the connection short.
  int64_t length = 0;
  uint64_t lastWriteTime = 0;
  OpenFile file;
  if (shared.watcher->Current()->names.count(name) > 0)
    file = OpenFile(
        OpenFileInFolder(shared.settings->folder, NameComponents(name), length, lastWriteTime));
  if (!file.IsOpen()) return ShortReply(404, "404 Not Found");
  Reply reply;
  reply.status = 200;
  reply.head =
      Head("200 OK", static_cast<uint64_t>(length), "application/octet-stream", lastWriteTime);
  reply.announcedLength = static_cast<uint64_t>(length);
  if (withBody) {
    reply.file = std::move(file);
    reply.fileLength = static_cast<uint64_t>(length);
    reply.bodyLength = reply.fileLength;
  }
  return reply;
}

// A complete request head, to be answered by a worker; the connection is
// named by its socket and by its serial number, as sockets are used again.
struct Job {
  platform::SocketHandle socket = platform::kNoSocket;
  uint64_t serial = 0;
  std::string head;
};

// A worker's answer to a job.
struct Prepared {
  platform::SocketHandle socket = platform::kNoSocket;
  uint64_t serial = 0;
  std::string method;
  std::string target;   // for the log
  std::string failure;  // what went wrong, when the request could not be answered
  Reply reply;
};

Prepared Prepare(Shared& shared, const Job& job) {
  Prepared prepared;
  prepared.socket = job.socket;
  prepared.serial = job.serial;
  RequestLine request = ParseHead(job.head);
  prepared.method = request.method;
  prepared.target = request.understood ? request.target : FirstLine(job.head);
  if (!request.understood || (request.method != "GET" && request.method != "HEAD")) {
    prepared.reply = ShortReply(400, "400 Bad Request");
    return prepared;
  }
  bool withBody = request.method == "GET";
  Route route = RouteTarget(request.target, shared.settings->page);
  if (route.answer == Answer::List)
    prepared.reply = ListReply(shared, withBody);
  else if (route.answer == Answer::File)
    prepared.reply = FileReply(shared, route.name, withBody);
  else
    prepared.reply = ShortReply(404, "404 Not Found");
  return prepared;
}

// The jobs for the workers and their answers for the connections' loop.
struct Workshop {
  std::mutex mutex;
  std::condition_variable jobArrived;
  std::deque<Job> jobs;
  std::deque<Prepared> done;
  bool ending = false;
};

void Work(Shared& shared, Workshop& workshop, platform::PollSet& poll) {
  std::unique_lock<std::mutex> lock(workshop.mutex);
  for (;;) {
    workshop.jobArrived.wait(lock, [&] { return workshop.ending || !workshop.jobs.empty(); });
    // At the end the loop has closed every connection: what is left has no taker.
    if (workshop.ending) return;
    Job job = std::move(workshop.jobs.front());
    workshop.jobs.pop_front();
    lock.unlock();
    Prepared prepared;
    try {
      prepared = Prepare(shared, job);
    } catch (const std::exception& failure) {
      prepared = Prepared{};
      prepared.socket = job.socket;
      prepared.serial = job.serial;
      prepared.target = FirstLine(job.head);
      prepared.failure = failure.what();
    }
    lock.lock();
    try {
      workshop.done.push_back(std::move(prepared));
    } catch (const std::exception&) {
      // No room for the answer: the connection ends at the stop, or its client
      // gives up; the server goes on.
    }
    poll.Wake();
  }
}

enum class Phase {
  Head,       // reading the request head
  Preparing,  // with a worker
  Sending,    // the answer goes out
  Draining    // answered: what the client still sends is dropped until it closes
};

enum class Progress { Blocked, Finished, Failed };

struct Connection {
  platform::SocketHandle socket = platform::kNoSocket;
  uint64_t serial = 0;
  std::string peer;
  Clock::time_point acceptedAt;
  std::chrono::system_clock::time_point acceptedWallClock;
  Phase phase = Phase::Head;
  bool watched = false;  // in the poll set
  std::string received;

  // The request and its answer.
  std::string method;
  std::string target;
  Reply reply;
  size_t headSent = 0;
  uint64_t bodySent = 0;
  std::string chunk;  // file bytes read and not yet all sent
  size_t chunkSent = 0;
  uint64_t bytesSent = 0;

  // The client's rate of taking the answer, over the current window.
  Clock::time_point windowStart;
  uint64_t sentAtWindowStart = 0;

  Clock::time_point drainUntil;
  size_t drained = 0;
};

// Accepts connections, reads their heads, hands complete heads to the workers
// and sends the answers, for every connection from one thread: an idle or slow
// client costs a little memory and no thread.
class ConnectionLoop {
 public:
  ConnectionLoop(Shared& shared, platform::SocketHandle listener)
      : shared_(shared),
        listener_(listener),
        headLimit_(std::chrono::milliseconds(shared.settings->headTimeoutMs)),
        rateWindow_(headLimit_ * kRateWindowLimits) {}
  ~ConnectionLoop() {
    for (auto& [socket, connection] : connections_) platform::CloseSocket(socket);
    platform::CloseSocket(listener_);
  }
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  bool Usable() const { return poll_.Usable(); }
  platform::PollSet& Poll() { return poll_; }
  Workshop& Jobs() { return workshop_; }

  // Serves until a stop and the answers in progress are over; false when the
  // wait for the sockets failed.
  bool Run();

 private:
  void Guarded(platform::SocketHandle socket, const char* what, auto&& step);
  void AcceptSome();
  void Take(platform::SocketHandle socket);
  void Receive(Connection& connection);
  void StartReply(Connection& connection, Reply reply);
  void SendMore(Connection& connection);
  Progress SendPart(Connection& connection);
  void Finish(Connection& connection);
  void Drain(Connection& connection);
  void TakePrepared();
  void LookAtLimits();
  void BeginStop();
  void Close(Connection& connection, bool reset);
  void Watch(Connection& connection, bool forReading, bool forWriting);
  void LogCutOff(const Connection& connection);
  // The log line of the connection's request, as far as it went: `answered`
  // when its answer (whole or cut short) was under way.
  void LogRequest(const Connection& connection, bool answered);

  Shared& shared_;
  platform::SocketHandle listener_;
  Clock::duration headLimit_;
  Clock::duration rateWindow_;
  platform::PollSet poll_;
  Workshop workshop_;
  std::unordered_map<platform::SocketHandle, std::unique_ptr<Connection>> connections_;
  uint64_t serials_ = 0;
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
  bool watching = connection.watched ? poll_.Change(connection.socket, forReading, forWriting)
                                     : poll_.Add(connection.socket, forReading, forWriting);
  if (!watching) throw std::system_error(errno, std::generic_category(), "poll set");
  connection.watched = true;
}

void ConnectionLoop::Close(Connection& connection, bool reset) {
  platform::SocketHandle socket = connection.socket;
  if (connection.watched) poll_.Remove(socket);
  if (reset)
    platform::ResetConnection(socket);
  else
    platform::CloseSocket(socket);
  connections_.erase(socket);  // `connection` is gone from here on
}

void ConnectionLoop::AcceptSome() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    platform::SocketHandle socket = platform::kNoSocket;
    platform::IoStatus status = platform::AcceptConnection(listener_, socket, 0);
    if (status == platform::IoStatus::TimedOut) return;
    if (status != platform::IoStatus::Done) {
      // Out of descriptors, for instance: the connections at work go on, and
      // the accepting waits a little instead of spinning on the listener.
      poll_.Remove(listener_);
      acceptPaused_ = true;
      acceptAgainAt = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
      return;
    }
    try {
      Take(socket);
    } catch (const std::exception& failure) {
      if (connections_.count(socket) > 0)
        Close(*connections_[socket], true);
      else
        platform::ResetConnection(socket);
      LogLine(shared_, LocalTimeText() + " - connection refused: " + failure.what() + "\n");
    }
  }
}

void ConnectionLoop::Take(platform::SocketHandle socket) {
  auto connection = std::make_unique<Connection>();
  connection->socket = socket;
  connection->serial = ++serials_;
  connection->peer = platform::PeerAddressText(socket);
  if (connection->peer.empty()) connection->peer = "-";
  connection->acceptedAt = Clock::now();
  connection->acceptedWallClock = std::chrono::system_clock::now();
  Connection& taken = *connection;
  connections_[socket] = std::move(connection);
  Watch(taken, true, false);
}

void ConnectionLoop::Receive(Connection& connection) {
  char bytes[4096];
  size_t got = 0;
  platform::IoStatus status = platform::ReceiveSome(connection.socket, bytes, sizeof bytes, got, 0);
  if (status == platform::IoStatus::TimedOut) return;
  if (status != platform::IoStatus::Done) {
    // Gone before its head was complete.
    if (!connection.received.empty()) LogRequest(connection, false);
    Close(connection, false);
    return;
  }
  connection.received.append(bytes, got);
  size_t headEnd = HeadEnd(connection.received);
  // The limit holds however the head arrives: in pieces, or whole at once.
  if (headEnd != std::string::npos && headEnd <= kLongestHead) {
    Job job{connection.socket, connection.serial, connection.received.substr(0, headEnd)};
    std::string().swap(connection.received);
    poll_.Remove(connection.socket);
    connection.watched = false;
    connection.phase = Phase::Preparing;
    {
      std::lock_guard<std::mutex> lock(workshop_.mutex);
      workshop_.jobs.push_back(std::move(job));
    }
    workshop_.jobArrived.notify_one();
  } else if (headEnd != std::string::npos || connection.received.size() > kLongestHead) {
    connection.target = FirstLine(connection.received);
    std::string().swap(connection.received);
    StartReply(connection, ShortReply(400, "400 Bad Request"));
  }
}

void ConnectionLoop::StartReply(Connection& connection, Reply reply) {
  connection.reply = std::move(reply);
  connection.phase = Phase::Sending;
  connection.windowStart = Clock::now();
  connection.sentAtWindowStart = 0;
  Watch(connection, false, true);
  SendMore(connection);
}

// Hands the client what it takes now, up to one turn's worth.
Progress ConnectionLoop::SendPart(Connection& connection) {
  size_t turn = 0;
  while (turn < kSendTurn) {
    const char* bytes = nullptr;
    size_t count = 0;
    const Reply& reply = connection.reply;
    if (connection.headSent < reply.head.size()) {
      bytes = reply.head.data() + connection.headSent;
      count = reply.head.size() - connection.headSent;
    } else if (reply.list != nullptr && connection.bodySent < reply.list->text.size()) {
      bytes = reply.list->text.data() + connection.bodySent;
      count = reply.list->text.size() - connection.bodySent;
    } else if (reply.file.IsOpen() && (connection.chunkSent < connection.chunk.size() ||
                                       connection.bodySent < reply.fileLength)) {
      if (connection.chunkSent == connection.chunk.size()) {
        uint64_t left = reply.fileLength - connection.bodySent;
        connection.chunk.resize(static_cast<size_t>(std::min<uint64_t>(left, kFileChunk)));
        size_t got =
            ReadFromOpenFile(reply.file.Fd(), connection.chunk.data(), connection.chunk.size());
        if (got == 0) return Progress::Failed;  // the file became shorter
        connection.chunk.resize(got);
        connection.chunkSent = 0;
      }
      bytes = connection.chunk.data() + connection.chunkSent;
      count = connection.chunk.size() - connection.chunkSent;
    } else {
      return Progress::Finished;
    }
    count = std::min(count, kSendTurn - turn);
    size_t sent = 0;
    platform::IoStatus status = platform::SendSome(connection.socket, bytes, count, sent, 0);
    if (status == platform::IoStatus::TimedOut) return Progress::Blocked;
    if (status != platform::IoStatus::Done) return Progress::Failed;
    turn += sent;
    connection.bytesSent += sent;
    if (connection.headSent < reply.head.size()) {
      connection.headSent += sent;
    } else {
      connection.bodySent += sent;
      if (reply.file.IsOpen()) connection.chunkSent += sent;
    }
  }
  return Progress::Blocked;
}

void ConnectionLoop::SendMore(Connection& connection) {
  Progress progress = SendPart(connection);
  if (progress == Progress::Finished) {
    Finish(connection);
  } else if (progress == Progress::Failed) {
    LogRequest(connection, true);
    Close(connection, true);
  }
}

void ConnectionLoop::Finish(Connection& connection) {
  LogRequest(connection, true);
  // The list and the file are let go of at once; the client only reads now.
  connection.reply.list.reset();
  connection.reply.file = OpenFile();
  std::string().swap(connection.chunk);
  platform::ShutdownSending(connection.socket);
  connection.phase = Phase::Draining;
  connection.drainUntil = Clock::now() + std::chrono::milliseconds(kDrainMs);
  Watch(connection, true, false);
}

void ConnectionLoop::Drain(Connection& connection) {
  char sink[4096];
  size_t got = 0;
  platform::IoStatus status = platform::ReceiveSome(connection.socket, sink, sizeof sink, got, 0);
  if (status == platform::IoStatus::TimedOut) return;
  connection.drained += got;
  if (status != platform::IoStatus::Done || connection.drained > kMostDrained)
    Close(connection, false);
}

void ConnectionLoop::TakePrepared() {
  std::deque<Prepared> done;
  {
    std::lock_guard<std::mutex> lock(workshop_.mutex);
    done.swap(workshop_.done);
  }
  for (Prepared& prepared : done) {
    auto found = connections_.find(prepared.socket);
    // A connection closed meanwhile (at a stop's end): its answer is dropped.
    if (found == connections_.end() || found->second->serial != prepared.serial) continue;
    Connection& connection = *found->second;
    Guarded(prepared.socket, "answer", [&] {
      connection.method = prepared.method;
      connection.target = prepared.target;
      if (!prepared.failure.empty()) {
        LogRequest(connection, false);
        throw std::runtime_error(prepared.failure);
      }
      StartReply(connection, std::move(prepared.reply));
    });
  }
}

void ConnectionLoop::LogCutOff(const Connection& connection) {
  if (connection.phase == Phase::Head) {
    if (!connection.received.empty()) LogRequest(connection, false);
  } else if (connection.phase == Phase::Sending) {
    LogRequest(connection, true);
  } else if (connection.phase == Phase::Preparing) {
    LogRequest(connection, false);
  }
}

void ConnectionLoop::LogRequest(const Connection& connection, bool answered) {
  RequestLogEntry entry;
  entry.started = LocalTimeAt(std::chrono::system_clock::to_time_t(connection.acceptedWallClock));
  entry.peer = connection.peer == "-" ? "" : connection.peer;
  entry.method = connection.method;
  // Before a worker has read the head, the target is the first line received.
  entry.target = connection.target.empty() ? FirstLine(connection.received) : connection.target;
  entry.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connection.acceptedAt)
          .count();
  if (answered) {
    entry.status = connection.reply.status;
    entry.bodySent = connection.bodySent;
    entry.bodyLength = connection.reply.bodyLength;
  }
  LogLine(shared_, RequestLogLine(entry));
}

// Cuts off the clients whose head is late, the clients that take their answer
// too slowly, and, once a stop's time is up, everyone.
void ConnectionLoop::LookAtLimits() {
  Clock::time_point now = Clock::now();
  if (now - lastLook_ < std::chrono::milliseconds(kTickMs)) return;
  lastLook_ = now;
  if (acceptPaused_ && !stopSeen_ && now >= acceptAgainAt && poll_.Add(listener_, true, false))
    acceptPaused_ = false;
  bool stopOver = stopSeen_ && now >= stopDeadline_;
  std::vector<platform::SocketHandle> late;
  for (auto& [socket, connection] : connections_) {
    if (stopOver)
      late.push_back(socket);
    else if (connection->phase == Phase::Head && now - connection->acceptedAt >= headLimit_)
      late.push_back(socket);
    else if (connection->phase == Phase::Draining && now >= connection->drainUntil)
      late.push_back(socket);
    else if (connection->phase == Phase::Sending && now - connection->windowStart >= rateWindow_) {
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

// No more connections; those that have not sent their whole head are closed
// at once, the answers in progress get until the stop's time limit.
void ConnectionLoop::BeginStop() {
  stopSeen_ = true;
  stopDeadline_ = Clock::now() + headLimit_;
  if (!acceptPaused_) poll_.Remove(listener_);
  platform::CloseSocket(listener_);
  listener_ = platform::kNoSocket;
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

bool ConnectionLoop::Run() {
  if (!poll_.Add(listener_, true, false)) return false;
  std::vector<platform::ReadySocket> ready;
  for (;;) {
    if (shared_.stopping && !stopSeen_) BeginStop();
    if (stopSeen_ && connections_.empty()) return true;
    if (!poll_.Wait(kTickMs, ready)) return false;
    for (const platform::ReadySocket& event : ready) {
      if (event.socket == listener_) {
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
    TakePrepared();
    LookAtLimits();
  }
}

// Descriptors are what each connection costs: as many as the system allows.
void RaiseOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

void EndWorkers(Workshop& workshop, std::vector<std::thread>& workers) {
  {
    std::lock_guard<std::mutex> lock(workshop.mutex);
    workshop.ending = true;
  }
  workshop.jobArrived.notify_all();
  for (std::thread& worker : workers) worker.join();
}

// Runs the loop and the workers until a stop signal; every thread started
// here has ended when this returns.
int Serve(Shared& shared, platform::SocketHandle listener, const sigset_t& stopSignals) {
  ConnectionLoop loop(shared, listener);
  if (!loop.Usable()) {
    std::fprintf(stderr, "farnolix-server: the system gives no poll set\n");
    return 1;
  }
  std::vector<std::thread> workers;
  std::thread looping;
  bool loopFailed = false;
  try {
    for (int i = 0; i < kWorkers; ++i)
      workers.emplace_back(Work, std::ref(shared), std::ref(loop.Jobs()), std::ref(loop.Poll()));
    looping = std::thread([&] {
      loopFailed = !loop.Run();
      // The main thread waits for a stop signal: a loop that failed gives it one.
      if (loopFailed) kill(getpid(), SIGTERM);
    });
  } catch (const std::system_error& failure) {
    std::fprintf(stderr, "farnolix-server: cannot start a thread: %s\n", failure.what());
    EndWorkers(loop.Jobs(), workers);
    return 1;
  }
  int signalNumber = 0;
  while (sigwait(&stopSignals, &signalNumber) == 0 && signalNumber == SIGHUP)
    shared.watcher->ReadAgain();
  shared.stopping = true;
  loop.Poll().Wake();
  looping.join();
  EndWorkers(loop.Jobs(), workers);
  if (loopFailed) std::fprintf(stderr, "farnolix-server: the wait for connections failed\n");
  return loopFailed ? 1 : 0;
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
  RaiseOpenFileLimit();

  uint16_t port = settings.port;
  platform::SocketHandle listener = platform::kNoSocket;
  std::string problem = platform::ListenTcp(settings.address, port, listener);
  if (!problem.empty()) {
    std::fprintf(stderr, "farnolix-server: cannot listen on %s: %s\n",
                 EscapeControlBytes(HostAndPort(settings.host, settings.port)).c_str(),
                 problem.c_str());
    return 1;
  }
  std::printf("%s\n", PageUrl(settings.host, port, settings.page).c_str());
  std::fflush(stdout);

  Shared shared;
  shared.settings = &settings;
  WatchSettings watchSettings;
  watchSettings.folder = settings.folder;
  watchSettings.rescanSeconds = settings.rescanSeconds;
  watchSettings.onRead = [&shared](const Publication& publication) {
    ReportLeftOut(shared, publication);
  };
  FolderWatcher watcher(watchSettings);
  shared.watcher = &watcher;
  watcher.Start();
  int status = Serve(shared, listener, stopSignals);
  watcher.Stop();
  return status;
}
