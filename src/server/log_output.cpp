#include "server/log_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

namespace server {

namespace {

// The lines in a piece of the log.
uint64_t LineCount(std::string_view lines) {
  return std::max<uint64_t>(1, static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n')));
}

std::string DroppedLine(uint64_t count) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char time[40];
  std::strftime(time, sizeof time, "%Y-%m-%d %H:%M:%S %z", &local);
  return std::string(time) + " - " + std::to_string(count) +
         (count == 1 ? " log line" : " log lines") +
         " dropped: the log's output did not take them in time\n";
}

}  // namespace

LogOutput::LogOutput(int fd, size_t mostWaiting) : fd_(fd), mostWaiting_(mostWaiting) {
  struct stat state {};
  if (fstat(fd, &state) == 0 && S_ISREG(state.st_mode)) {
    // A file takes what it is given without waiting for anyone.
    kind_ = Kind::File;
  } else if (fstat(fd, &state) == 0 && S_ISSOCK(state.st_mode)) {
    kind_ = Kind::Socket;  // each send is told not to wait
  } else {
    // A pipe or a terminal: a description of our own that does not block,
    // leaving the shared one (and whoever else writes to it) as it is.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    ownFd_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_APPEND);
    kind_ = ownFd_ >= 0 ? Kind::NonBlocking : Kind::Guarded;
  }
}

LogOutput::~LogOutput() {
  Stop(0);
  if (ownFd_ >= 0) close(ownFd_);
}

bool LogOutput::Start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return true;
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  return true;
}

size_t LogOutput::TakeNow(std::string_view bytes) {
  size_t taken = 0;
  while (taken < bytes.size()) {
    const char* from = bytes.data() + taken;
    size_t count = bytes.size() - taken;
    ssize_t done = -1;
    if (kind_ == Kind::File) {
      done = write(fd_, from, count);
    } else if (kind_ == Kind::Socket) {
      done = send(fd_, from, count, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (kind_ == Kind::NonBlocking) {
      done = write(ownFd_, from, count);
    } else {
      // A pipe that reports room takes a piece of up to PIPE_BUF whole.
      struct pollfd entry {
        fd_, POLLOUT, 0
      };
      if (poll(&entry, 1, 0) != 1 || (entry.revents & POLLOUT) == 0) break;
      done = write(fd_, from, std::min<size_t>(count, PIPE_BUF));
    }
    if (done > 0) {
      taken += static_cast<size_t>(done);
    } else if (done < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // full, or the output is gone
    }
  }
  return taken;
}

void LogOutput::WaitForRoom(int timeoutMs) {
  struct pollfd entry {
    ownFd_ >= 0 ? ownFd_ : fd_, POLLOUT, 0
  };
  if (poll(&entry, 1, timeoutMs) < 0) return;
  // A file, or an output that failed, reports room at once: the pause keeps
  // the retries of an output that fails from spinning.
  if (kind_ == Kind::File || (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
    struct timespec pause {
      0, static_cast<long>(timeoutMs) * 1000000
    };
    nanosleep(&pause, nullptr);
  }
}

void LogOutput::QueueDroppedCount() {
  waiting_ += DroppedLine(dropped_);
  dropped_ = 0;
}

void LogOutput::Write(std::string_view lines) {
  if (lines.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  size_t waiting = waiting_.size() - waitingFrom_;
  if (waiting == 0 && dropped_ == 0) {
    // Nothing goes before it: straight to the output, when it takes it now.
    size_t taken = TakeNow(lines);
    if (taken == lines.size()) return;
    // The rest of a line begun is kept whatever the bound, so that no line
    // is ever cut.
    waiting_.append(lines.substr(taken));
    if (running_) wake_.notify_one();
    return;
  }
  std::string count = dropped_ > 0 ? DroppedLine(dropped_) : "";
  if (waiting + count.size() + lines.size() > mostWaiting_) {
    dropped_ += LineCount(lines);
    return;
  }
  if (dropped_ > 0) QueueDroppedCount();
  waiting_.append(lines);
  if (running_) wake_.notify_one();
}

void LogOutput::Run() {
  constexpr int kRetryMs = 100;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock,
               [this] { return stopping_ || waiting_.size() > waitingFrom_ || dropped_ > 0; });
    // Everything before was written: the output takes lines again.
    if (waiting_.size() == waitingFrom_ && dropped_ > 0) QueueDroppedCount();
    if (waiting_.size() > waitingFrom_)
      waitingFrom_ += TakeNow(std::string_view(waiting_).substr(waitingFrom_));
    if (waitingFrom_ == waiting_.size() || waitingFrom_ > waiting_.size() / 2) {
      waiting_.erase(0, waitingFrom_);
      waitingFrom_ = 0;
      if (waiting_.empty() && waiting_.capacity() > mostWaiting_ / 4) std::string().swap(waiting_);
    }
    bool done = waiting_.empty() && dropped_ == 0;
    if (stopping_ && (done || std::chrono::steady_clock::now() >= giveUpAt_)) return;
    if (done) continue;
    lock.unlock();
    WaitForRoom(kRetryMs);
    lock.lock();
  }
}

void LogOutput::Stop(int waitMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    stopping_ = true;
    giveUpAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    wake_.notify_one();
  }
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  stopping_ = false;
  std::string().swap(waiting_);
  waitingFrom_ = 0;
}

}  // namespace server
