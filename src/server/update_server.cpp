#include "server/update_server.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/listen.h"
#include "platform/owned.h"
#include "server/command_line.h"
#include "server/connection_loop.h"
#include "server/escaped_bytes.h"
#include "server/folder_watcher.h"
#include "server/log_output.h"
#include "server/publication.h"
#include "server/release_report.h"
#include "stamp/stamp_text.h"

namespace server {

namespace {

// At most this many connection loops, one per processor.
constexpr unsigned kMostLoops = 64;
// A client must take its answer at 1 KiB a second on average over windows of
// this many time limits (30 seconds by default), or it is cut off.
constexpr int kRateWindowLimits = 3;
// Open files kept for the server's own needs beside its connections (the
// folder's watches and readings, the log): the default limit of connections
// leaves them, and one more for each connection that sends a file.
constexpr int kReservedFiles = 64;
// What a stop gives the log's output to take the lines still waiting.
constexpr int kLogStopMs = 2000;

// What the folder's readings have been told about: each left-out name once,
// and the release whenever what is said of it changes. Only the watcher's
// thread reports; the lock keeps it so should that change.
struct Reported {
  std::mutex mutex;
  std::set<std::string> names;
  std::string release;
};

void ReportLeftOut(Reported& reported, LogOutput& log, const Publication& publication) {
  std::string report;
  {
    std::lock_guard<std::mutex> lock(reported.mutex);
    if (!publication.manifestProblem.empty() &&
        reported.names.insert(publication.manifestProblem).second)
      report += EscapeBytes(publication.manifestProblem, Spelled::Composed) +
                ": the list goes out without signatures\n";
    if (!publication.stateProblem.empty() && reported.names.insert(publication.stateProblem).second)
      report += "farnolix-server: " + EscapeBytes(publication.stateProblem, Spelled::Composed) +
                ": the stamps listed are not kept, and may go back after a restart\n";
    std::string release = ReleaseReport(publication, stamp::UtcNow());
    if (release != reported.release) report += reported.release = release;
  }
  if (!report.empty()) log.Write(report);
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
int Serve(LoopsShared& shared, platform::OwnedSocket listener, const sigset_t& stopSignals) {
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
  if (loopFailed) shared.log->Write("farnolix-server: the wait for connections failed\n");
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
                 EscapeBytes(HostAndPort(settings.host, settings.port)).c_str(), problem.c_str());
    return 1;
  }
  platform::OwnedSocket listening(listener);
  std::printf("%s\n", PageUrl(settings.host, port, settings.page).c_str());
  std::fflush(stdout);
  std::fputs(settings.startNotes.c_str(), stderr);

  LoopsShared shared;
  shared.folder = settings.folder;
  shared.page = settings.page;
  shared.logFormat = settings.logFormat;
  std::chrono::milliseconds timeLimit(settings.timeLimitMs);
  shared.limits = {timeLimit, timeLimit, timeLimit * kRateWindowLimits};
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
  watchSettings.tell = [&log](const std::string& lines) { log.Write(lines); };
  Reported reported;
  watchSettings.onRead = [&reported, &log](const Publication& publication) {
    ReportLeftOut(reported, log, publication);
  };
  watchSettings.onReadingDone = [&shared] { WakeLoops(shared); };
  FolderWatcher watcher(watchSettings);
  shared.watcher = &watcher;
  Outcome watching = watcher.Start();
  if (!watching.Succeeded()) {
    log.Write("farnolix-server: " + watching.Problem() + "\n");
    log.Stop(kLogStopMs);
    return 1;
  }
  int status = Serve(shared, std::move(listening), stopSignals);
  watcher.Stop();
  log.Stop(kLogStopMs);
  return status;
}

}  // namespace server
