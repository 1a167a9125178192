#include "server/update_server.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/listen.h"
#include "server/command_line.h"
#include "server/folder_access.h"
#include "server/publication.h"
#include "server/request.h"
#include "server/request_log.h"
#include "sync/file_stamp.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every wait is cut into slices this long, so that a stop is seen soon.
constexpr int kSliceMs = 250;
// A client that takes no byte of the answer for this long is given up.
constexpr int kSendStallMs = 30000;
// Workers kept waiting for connections beyond the ones at work.
constexpr int kSpareWorkers = 8;
// Connections served at once; more wait in the queue.
constexpr int kMostWorkers = 2048;
constexpr size_t kFileChunk = 65536;

// The update list as read from the folder, and the names it holds: the only
// names served.
struct KeptList {
  bool readable = false;
  std::string text;
  std::unordered_set<std::string> names;
};

struct Shared {
  const ServeSettings* settings = nullptr;
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<platform::SocketHandle> waiting;  // accepted, not yet taken by a worker
  int workers = 0;
  int idle = 0;

  // The list as last read, kept while the folder reports no change and the
  // local time's offset stays the same.
  std::mutex listMutex;
  FolderWatch watch;
  std::string listOffsetMark;
  std::shared_ptr<const KeptList> list;  // handed to each answer without a copy

  std::mutex logMutex;
  std::set<std::string> reportedNames;  // left-out names already told about
};

void LogLine(Shared& shared, const std::string& line) {
  std::lock_guard<std::mutex> lock(shared.logMutex);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void LogRequest(Shared& shared, RequestLogEntry& entry, Clock::time_point started) {
  entry.durationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  LogLine(shared, RequestLogLine(entry));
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
  }
  if (!report.empty()) LogLine(shared, report);
}

// Sends every byte; false when the client stops taking them or goes away.
bool SendAll(platform::SocketHandle connection, const char* bytes, size_t count,
             uint64_t& bytesSent) {
  while (count > 0) {
    size_t sent = 0;
    if (platform::SendSome(connection, bytes, count, sent, kSendStallMs) !=
        platform::IoStatus::Done)
      return false;
    bytes += sent;
    count -= sent;
    bytesSent += sent;
  }
  return true;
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

// Reads until the head's empty line. False when the client sends nothing in
// time, too much, or goes away; `tooLong` tells the second case.
bool ReceiveHead(Shared& shared, platform::SocketHandle connection, std::string& received,
                 size_t& headEnd, bool& tooLong) {
  auto deadline = Clock::now() + std::chrono::milliseconds(shared.settings->headTimeoutMs);
  tooLong = false;
  char chunk[4096];
  for (;;) {
    headEnd = HeadEnd(received);
    // The limit holds however the head arrives: in pieces, or whole at once.
    if (headEnd != std::string::npos && headEnd <= kLongestHead) return true;
    if (headEnd != std::string::npos || received.size() > kLongestHead) {
      tooLong = true;
      return false;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    size_t got = 0;
    platform::IoStatus status =
        platform::ReceiveSome(connection, chunk, sizeof chunk, got,
                              static_cast<int>(std::min<int64_t>(left.count(), kSliceMs)));
    if (status == platform::IoStatus::Done)
      received.append(chunk, got);
    else if (status != platform::IoStatus::TimedOut)
      return false;
    // A stop ends the wait for clients that have not begun a request.
    else if (shared.stopping && received.empty())
      return false;
  }
}

// The first line of what was received, for the log of a request cut off.
std::string FirstLine(const std::string& received) {
  std::string line = received.substr(0, std::min(received.find('\n'), size_t{200}));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A stamp that shows the local time's offset in force: the kept list is read
// again when the offset changes (a change of daylight saving time).
std::string OffsetMark() {
  return FileTimeToStamp(125911584000000000ull);  // 2000-01-01 00:00 UTC
}

// The list as the folder stands now: read afresh only when the folder
// reported a change since the last reading.
std::shared_ptr<const KeptList> CurrentList(Shared& shared) {
  std::lock_guard<std::mutex> lock(shared.listMutex);
  std::string offsetMark = OffsetMark();
  // The reports are taken before the folder is read: a change made during the
  // reading stays reported for the next request.
  bool changed = TakeFolderChanges(shared.watch) || offsetMark != shared.listOffsetMark;
  if (shared.list != nullptr && !changed) return shared.list;
  auto list = std::make_shared<KeptList>();
  Publication publication;
  list->readable = ReadPublication(shared.settings->folder, publication);
  if (list->readable) {
    ReportLeftOut(shared, publication);
    WatchFolders(shared.watch, shared.settings->folder, publication.folders);
  }
  list->text = UpdateList(publication.files);
  for (const PublishedFile& file : publication.files) list->names.insert(file.name);
  shared.list = list;
  shared.listOffsetMark = offsetMark;
  return shared.list;
}

void AnswerFile(Shared& shared, platform::SocketHandle connection, const std::string& name,
                bool withBody, RequestLogEntry& entry) {
  // Only what the list holds now; the file is opened without following a link.
  int fd = -1;
  int64_t length = 0;
  uint64_t lastWriteTime = 0;
  if (CurrentList(shared)->names.count(name) > 0)
    fd = OpenFileInFolder(shared.settings->folder, NameComponents(name), length, lastWriteTime);
  uint64_t bytesSent = 0;
  if (fd < 0) {
    entry.status = 404;
    std::string answer = ShortAnswer("404 Not Found");
    SendAll(connection, answer.data(), answer.size(), bytesSent);
    return;
  }
  entry.status = 200;
  // The length the file has now is the length served, whatever happens to the
  // file meanwhile: a file that shrinks ends the connection short. The head
  // leaves together with the first piece of the body, so that no small
  // segment waits for the client's acknowledgement of another.
  std::string buffer =
      Head("200 OK", static_cast<uint64_t>(length), "application/octet-stream", lastWriteTime);
  size_t headLength = buffer.size();
  buffer.resize(headLength + kFileChunk);
  uint64_t left = withBody ? static_cast<uint64_t>(length) : 0;
  size_t filled = headLength;
  bool going = true;
  while (going && (left > 0 || filled > 0)) {
    size_t got = left == 0 ? 0
                           : ReadFromOpenFile(fd, buffer.data() + filled,
                                              std::min<uint64_t>(left, buffer.size() - filled));
    left -= got;
    filled += got;
    going = SendAll(connection, buffer.data(), filled, bytesSent) && (got > 0 || left == 0);
    filled = 0;
  }
  CloseOpenFile(fd);
  entry.bodyLength = withBody ? static_cast<uint64_t>(length) : 0;
  entry.bodySent = bytesSent > headLength ? bytesSent - headLength : 0;
}

void AnswerList(Shared& shared, platform::SocketHandle connection, bool withBody,
                RequestLogEntry& entry) {
  std::shared_ptr<const KeptList> list = CurrentList(shared);
  uint64_t bytesSent = 0;
  if (!list->readable) {
    entry.status = 404;
    std::string answer = ShortAnswer("404 Not Found");
    SendAll(connection, answer.data(), answer.size(), bytesSent);
    return;
  }
  std::string answer = Head("200 OK", list->text.size(), "text/plain");
  size_t headLength = answer.size();
  if (withBody) answer += list->text;
  entry.status = 200;
  SendAll(connection, answer.data(), answer.size(), bytesSent);
  entry.bodyLength = withBody ? list->text.size() : 0;
  entry.bodySent = bytesSent > headLength ? bytesSent - headLength : 0;
}

// Takes what the client still sends, briefly, so that closing does not reset
// the connection before the client has read the answer.
void CloseGently(platform::SocketHandle connection) {
  platform::ShutdownSending(connection);
  char sink[4096];
  size_t got = 0;
  for (int i = 0; i < 16; ++i)
    if (platform::ReceiveSome(connection, sink, sizeof sink, got, 100) != platform::IoStatus::Done)
      break;
  platform::CloseSocket(connection);
}

void Serve(Shared& shared, platform::SocketHandle connection) {
  Clock::time_point started = Clock::now();
  RequestLogEntry entry;
  entry.started = LocalTimeAt(std::time(nullptr));
  entry.peer = platform::PeerAddressText(connection);
  std::string received;
  size_t headEnd = 0;
  bool tooLong = false;
  uint64_t bytesSent = 0;
  if (!ReceiveHead(shared, connection, received, headEnd, tooLong)) {
    if (tooLong) {
      std::string answer = ShortAnswer("400 Bad Request");
      SendAll(connection, answer.data(), answer.size(), bytesSent);
      entry.target = FirstLine(received);
      entry.status = 400;
      LogRequest(shared, entry, started);
      CloseGently(connection);
    } else {
      entry.target = FirstLine(received);
      if (!received.empty()) LogRequest(shared, entry, started);
      platform::CloseSocket(connection);
    }
    return;
  }
  RequestLine request = ParseHead(received.substr(0, headEnd));
  entry.method = request.understood ? request.method : "";
  entry.target = request.understood ? request.target : FirstLine(received);
  if (!request.understood || (request.method != "GET" && request.method != "HEAD")) {
    entry.status = 400;
    std::string answer = ShortAnswer("400 Bad Request");
    SendAll(connection, answer.data(), answer.size(), bytesSent);
    LogRequest(shared, entry, started);
    CloseGently(connection);
    return;
  }
  bool withBody = request.method == "GET";
  Route route = RouteTarget(request.target, shared.settings->page);
  if (route.answer == Answer::List) {
    AnswerList(shared, connection, withBody, entry);
  } else if (route.answer == Answer::File) {
    AnswerFile(shared, connection, route.name, withBody, entry);
  } else {
    entry.status = 404;
    std::string answer = ShortAnswer("404 Not Found");
    SendAll(connection, answer.data(), answer.size(), bytesSent);
  }
  LogRequest(shared, entry, started);
  CloseGently(connection);
}

void Worker(Shared& shared) {
  std::unique_lock<std::mutex> lock(shared.mutex);
  for (;;) {
    bool woken = shared.changed.wait_for(
        lock, std::chrono::seconds(5), [&] { return !shared.waiting.empty() || shared.stopping; });
    if (shared.waiting.empty()) {
      // Stopped with nothing left, or idle for long while enough others wait.
      if (shared.stopping || (!woken && shared.idle > kSpareWorkers)) break;
      continue;
    }
    platform::SocketHandle connection = shared.waiting.front();
    shared.waiting.pop_front();
    --shared.idle;
    lock.unlock();
    Serve(shared, connection);
    lock.lock();
    ++shared.idle;
  }
  --shared.idle;
  --shared.workers;
  // The stop waits for the count to reach 0: it is told only once this thread
  // is done with the shared state.
  std::notify_all_at_thread_exit(shared.changed, std::move(lock));
}

// Hands a new connection to an idle worker, starting one when none is idle.
void Dispatch(Shared& shared, platform::SocketHandle connection) {
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.waiting.push_back(connection);
  if (shared.idle < static_cast<int>(shared.waiting.size()) && shared.workers < kMostWorkers) {
    ++shared.workers;
    ++shared.idle;
    try {
      std::thread(Worker, std::ref(shared)).detach();
    } catch (const std::system_error&) {
      // No thread to be had now: the connection waits for a worker that is busy.
      --shared.workers;
      --shared.idle;
    }
  }
  shared.changed.notify_one();
}

void AcceptLoop(Shared& shared, platform::SocketHandle listener) {
  while (!shared.stopping) {
    platform::SocketHandle connection = platform::kNoSocket;
    platform::IoStatus status = platform::AcceptConnection(listener, connection, kSliceMs);
    if (status == platform::IoStatus::Done)
      Dispatch(shared, connection);
    else if (status == platform::IoStatus::Failed)
      // Out of descriptors, for instance: let the connections at work finish.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int RunUpdateServer(const ServeSettings& settings) {
  // The stop signals are taken by this thread alone, with sigwait; every
  // thread started from here inherits the blocked set.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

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
  StartFolderWatch(shared.watch);
  std::thread acceptor(AcceptLoop, std::ref(shared), listener);
  int signalNumber = 0;
  sigwait(&stopSignals, &signalNumber);
  shared.stopping = true;
  acceptor.join();
  platform::CloseSocket(listener);

  std::unique_lock<std::mutex> lock(shared.mutex);
  shared.changed.notify_all();
  shared.changed.wait(lock, [&] { return shared.workers == 0; });
  EndFolderWatch(shared.watch);
  return 0;
}
