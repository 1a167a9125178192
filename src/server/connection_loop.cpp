#include "server/connection_loop.h"

#include <malloc.h>
#include <sys/socket.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "server/escaped_bytes.h"
#include "server/replies.h"

namespace server {

namespace {

// How often the loop looks at what is not tied to a connection's time limit:
// room owed, refusals to report, memory to hand back, a paused listener.
constexpr int kTickMs = 100;
// A client must take its answer at this rate on average, over each window.
constexpr uint64_t kSlowestBytesPerSecond = 1024;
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
// The kernel's buffer for what a connection has been handed and its client
// has not yet taken (the system doubles it for its bookkeeping): a thousand
// clients that stop reading hold at most a quarter of a gigabyte of it.
constexpr int kSendBufferBytes = 128 * 1024;
// Once the connections open have fallen to half of a peak of at least this
// many, the memory that the peak took is handed back to the system, and
// again every kTrimAgainMs while their number goes on falling.
constexpr int kTrimAfterPeak = 256;
constexpr int kTrimAgainMs = 250;
// Connections refused are told in the log at most this often.
constexpr int kRefusalReportMs = 1000;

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
Admission Admit(LoopsShared& shared, const std::string& address) {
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
void FreePlace(LoopsShared& shared, const std::string& address) {
  --shared.open;
  std::lock_guard<std::mutex> lock(shared.addressMutex);
  auto found = shared.perAddress.find(address);
  if (found != shared.perAddress.end() && --found->second <= 0) shared.perAddress.erase(found);
}

// Answers 503 at once and closes: what the client sent is read first (as
// much as has come), so that the close does not reset the connection before
// the client has the answer.
void Refuse(platform::OwnedSocket socket) {
  char sink[4096];
  size_t got = 0;
  platform::ReceiveNow(socket.Get(), sink, sizeof sink, got);
  std::string_view busy = BusyAnswer();
  size_t sent = 0;
  platform::SendNow(socket.Get(), &busy, 1, sent);
  platform::ShutdownSending(socket.Get());
}

}  // namespace

void WakeLoops(LoopsShared& shared) {
  std::lock_guard<std::mutex> lock(shared.loopsMutex);
  for (platform::PollSet* poll : shared.loops) poll->Wake();
}

ConnectionLoop::ConnectionLoop(LoopsShared& shared, platform::SocketHandle listener)
    : shared_(shared), listener_(listener), log_(shared.log->NewBuffer()) {}

// Every step for one connection goes through here: whatever it throws ends
// that connection alone, and the server goes on.
void ConnectionLoop::Guarded(platform::SocketHandle socket, const char* what, auto&& step) {
  try {
    step();
    return;
  } catch (const std::exception& failure) {
    std::string line;
    try {
      auto found = connections_.find(socket);
      std::string peer = found != connections_.end() ? found->second->peer : "-";
      line =
          LogTimeNow() + " " + peer + " connection closed: " + what + ": " + failure.what() + "\n";
    } catch (const std::exception&) {
    }
    // In the place of a line that the failure kept from being written, if any.
    log_.WriteAt(line);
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

void ConnectionLoop::SetDeadline(Connection& connection, Clock::time_point deadline) {
  platform::SocketHandle socket = connection.socket.Get();
  if (connection.deadline != Clock::time_point::max())
    deadlines_.erase({connection.deadline, socket});
  connection.deadline = deadline;
  if (deadline != Clock::time_point::max()) deadlines_.insert({deadline, socket});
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
  SetDeadline(connection, Clock::time_point::max());
  FreePlace(shared_, connection.address);
  if (connection.watched) poll_.Remove(socket);
  if (connection.phase == Phase::WaitingList) std::erase(waitingLists_, socket);
  if (reset) platform::ResetConnection(connection.socket.Release());
  connections_.erase(socket);  // closes the socket, unless reset; `connection` is gone
}

void ConnectionLoop::AcceptSome() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    platform::SocketHandle accepted = platform::kNoSocket;
    platform::IoStatus status = platform::TakeConnection(listener_, accepted);
    // Nothing more to take, or another loop took it first.
    if (status == platform::IoStatus::WouldBlock) return;
    if (status != platform::IoStatus::Done) {
      // Out of descriptors, for instance: the connections at work go on, and
      // the accepting waits a little instead of spinning on the listener.
      poll_.Remove(listener_);
      listening_ = false;
      acceptPaused_ = true;
      acceptAgainAt_ = Clock::now() + std::chrono::milliseconds(kAcceptPauseMs);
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
        FreePlace(shared_, address);
        if (socket) platform::ResetConnection(socket.Release());
      }
      log_.WriteAt(LogTimeNow() + " - connection refused: " + failure.what() + "\n");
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
  SetDeadline(taken, taken.acceptedAt + shared_.limits.head);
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
  platform::IoStatus status = platform::ReceiveNow(connection.socket.Get(), bytes, room, got);
  if (status == platform::IoStatus::WouldBlock) return;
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
    AnswerHead(connection, head);
  } else if (headEnd != std::string::npos || connection.received.size() > kLongestHead) {
    connection.target = FirstLineOf(connection.received);
    std::string().swap(connection.received);
    StartReply(connection, ShortReply(400, "400 Bad Request"));
  }
}

void ConnectionLoop::AnswerHead(Connection& connection, const std::string& head) {
  RequestLine request = ParseHead(head);
  connection.request = request;
  if (shared_.logFormat != LogFormat::Combined) {
    // Only the combined log shows them: nothing of the head is kept beyond
    // the target.
    connection.request.referer.clear();
    connection.request.referer.shrink_to_fit();
    connection.request.userAgent.clear();
    connection.request.userAgent.shrink_to_fit();
  }
  connection.method = request.method;
  connection.target = request.understood ? request.target : FirstLineOf(head);
  if (!request.understood || (request.method != "GET" && request.method != "HEAD")) {
    StartReply(connection, ShortReply(400, "400 Bad Request"));
    return;
  }
  bool withBody = request.method == "GET";
  Route route = RouteTarget(request.target, shared_.page);
  if (route.answer == Answer::File) {
    std::shared_ptr<const KeptList> list = shared_.watcher->Current();
    StartReply(connection, FileReply(*list, list->folder, route.name, withBody,
                                     request.ifModifiedSince, std::time(nullptr)));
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
    SetDeadline(connection, Clock::time_point::max());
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
  SetDeadline(connection, Clock::time_point::max());
  connection.sending = AnswerSending(std::move(reply));
  connection.phase = Phase::Sending;
  // Most answers go out whole at once: the connection is watched only when
  // the client cannot take the rest yet.
  Progress progress = SendPart(connection);
  if (progress == Progress::Blocked) {
    Watch(connection, false, true);
  } else if (progress == Progress::Finished) {
    Finish(connection);
  } else {
    if (!connection.logged) LogRequest(connection, true);
    Close(connection, true);
  }
}

// Hands the client what it takes now, up to one turn's worth. The answer's
// last send takes the request's place in the log before it goes, and its line
// fills that place once the system has taken the send: a client that asks
// again once it has the whole answer finds its requests logged in the order it
// made them, whichever loop answers which, and the line counts what went.
Progress ConnectionLoop::SendPart(Connection& connection) {
  size_t turn = 0;
  while (turn < kSendTurn) {
    AnswerSending::Next next = connection.sending.Plan(kSendTurn - turn);
    if (next.kind == AnswerSending::Kind::Finished) return Progress::Finished;
    if (next.kind == AnswerSending::Kind::Changed) return Progress::Failed;
    size_t sent = 0;
    platform::IoStatus status;
    if (next.kind == AnswerSending::Kind::File) {
      status =
          platform::SendFileBytes(connection.socket.Get(), connection.sending.GetReply().file.Get(),
                                  next.fileOffset, next.fileCount, sent);
    } else {
      if (next.last) log_.Reserve();
      status = platform::SendNow(connection.socket.Get(), next.pieces, 2, sent);
    }
    if (status == platform::IoStatus::Done) connection.sending.Count(sent);
    if (next.last) {
      if (connection.sending.Left() == 0 || status == platform::IoStatus::Failed) {
        LogRequest(connection, true);
        connection.logged = true;
      } else {
        log_.WriteAt("");  // the place is given up: the answer's end is still to go
      }
    }
    if (status == platform::IoStatus::WouldBlock) {
      // The first byte the kernel did not take: the client's rate counts
      // from here, not from the bytes the kernel took on its behalf.
      if (!connection.windowStarted) {
        connection.windowStarted = true;
        connection.windowStart = Clock::now();
        connection.sentAtWindowStart = connection.sending.BytesSent();
        SetDeadline(connection, connection.windowStart + shared_.limits.rateWindow);
      }
      return Progress::Blocked;
    }
    if (status != platform::IoStatus::Done) return Progress::Failed;
    turn += sent;
  }
  return connection.sending.Left() == 0 ? Progress::Finished : Progress::Blocked;
}

void ConnectionLoop::SendMore(Connection& connection) {
  Progress progress = SendPart(connection);
  if (progress == Progress::Finished) {
    Finish(connection);
  } else if (progress == Progress::Failed) {
    if (!connection.logged) LogRequest(connection, true);
    Close(connection, true);
  }
}

void ConnectionLoop::Finish(Connection& connection) {
  if (!connection.logged) LogRequest(connection, true);
  connection.logged = true;
  // The list and the file are let go of at once; the client only reads now.
  connection.sending.LetGo();
  platform::ShutdownSending(connection.socket.Get());
  connection.phase = Phase::Draining;
  SetDeadline(connection, Clock::now() + std::chrono::milliseconds(kDrainMs));
  Watch(connection, true, false);
}

void ConnectionLoop::Drain(Connection& connection) {
  char sink[4096];
  size_t got = 0;
  platform::IoStatus status = platform::ReceiveNow(connection.socket.Get(), sink, sizeof sink, got);
  if (status == platform::IoStatus::WouldBlock) return;
  connection.drained += got;
  if (status != platform::IoStatus::Done || connection.drained > kMostDrained)
    Close(connection, false);
}

void ConnectionLoop::LogCutOff(const Connection& connection) {
  if (connection.phase == Phase::Head) {
    if (!connection.received.empty()) LogRequest(connection, false);
  } else if (connection.phase == Phase::Sending) {
    if (!connection.logged) LogRequest(connection, true);
  } else if (connection.phase == Phase::WaitingList) {
    LogRequest(connection, false);
  }
}

void ConnectionLoop::LogRequest(const Connection& connection, bool answered) {
  RequestLogEntry entry;
  entry.started = LocalTimeAt(std::chrono::system_clock::to_time_t(connection.acceptedWallClock));
  entry.peer = connection.peer == "-" ? "" : connection.peer;
  entry.method = connection.method;
  // Before the head is complete, the target is the first line received.
  entry.target = connection.target.empty() ? FirstLineOf(connection.received) : connection.target;
  entry.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - connection.acceptedAt)
          .count();
  if (answered) {
    const Reply& reply = connection.sending.GetReply();
    entry.status = reply.status;
    entry.bodySent = connection.sending.BodySent();
    entry.bodyLength = reply.bodyLength;
  }
  entry.version = connection.request.version;
  entry.referer = connection.request.referer;
  entry.userAgent = connection.request.userAgent;
  log_.WriteAt(LogLineIn(shared_.logFormat, entry));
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
  std::string line = LogTimeNow() + " - connections refused with 503:";
  if (full > 0)
    line += " " + std::to_string(full) + " at the limit of " +
            std::to_string(shared_.maxConnections) + " open connections" + (address > 0 ? ";" : "");
  if (address > 0)
    line += " " + std::to_string(address) + " at the limit of " +
            std::to_string(shared_.maxPerAddress) + " from one address";
  log_.Write(line + "\n");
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

// A connection's time limit is up: a head that is late, a client that takes
// its answer too slowly, a drain that is over.
void ConnectionLoop::LimitReached(Connection& connection, Clock::time_point now) {
  if (connection.phase == Phase::Sending) {
    uint64_t least =
        kSlowestBytesPerSecond *
        static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(shared_.limits.rateWindow).count());
    if (connection.sending.BytesSent() - connection.sentAtWindowStart >= least) {
      connection.windowStart = now;
      connection.sentAtWindowStart = connection.sending.BytesSent();
      SetDeadline(connection, now + shared_.limits.rateWindow);
      return;
    }
  }
  LogCutOff(connection);
  Close(connection, connection.phase != Phase::Draining);
}

// Cuts off the connections whose time limit is up, soonest first, and, once a
// stop's time is up, everyone; now and then looks at what the loops share.
void ConnectionLoop::LookAtLimits() {
  Clock::time_point now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    platform::SocketHandle socket = deadlines_.begin()->second;
    auto found = connections_.find(socket);
    if (found == connections_.end()) {
      deadlines_.erase(deadlines_.begin());
      continue;
    }
    // Each step moves the connection's deadline or closes the connection
    // (a step that fails closes it too).
    Guarded(socket, "cut off", [&] { LimitReached(*found->second, now); });
  }
  if (stopSeen_ && now >= stopDeadline_) {
    std::vector<platform::SocketHandle> left;
    for (auto& [socket, connection] : connections_) left.push_back(socket);
    for (platform::SocketHandle socket : left)
      Guarded(socket, "cut off", [&] {
        Connection& connection = *connections_.at(socket);
        LogCutOff(connection);
        Close(connection, connection.phase != Phase::Draining);
      });
  }
  if (now - lastLook_ < std::chrono::milliseconds(kTickMs)) return;
  lastLook_ = now;
  MakeRoom();
  ReportRefusals(now);
  // The table of connections shrinks with them after a flood.
  if (connections_.bucket_count() > 4 * connections_.size() + 256) connections_.rehash(0);
  HandBackMemory(now);
  if (acceptPaused_ && !stopSeen_ && now >= acceptAgainAt_ && poll_.AddListener(listener_)) {
    acceptPaused_ = false;
    listening_ = true;
  }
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
// at once, the answers in progress get until the stop's grace is over.
void ConnectionLoop::BeginStop() {
  stopSeen_ = true;
  stopDeadline_ = Clock::now() + shared_.limits.stopGrace;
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
    // The wait ends by the soonest time limit, and at least once a tick.
    int waitMs = kTickMs;
    if (!deadlines_.empty()) {
      auto until =
          std::chrono::ceil<std::chrono::milliseconds>(deadlines_.begin()->first - Clock::now());
      waitMs = static_cast<int>(std::clamp<int64_t>(until.count(), 0, kTickMs));
    }
    if (!poll_.Wait(waitMs, ready)) {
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

}  // namespace server
