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
#include <thread>

#include "server/request_log.h"

namespace server {

namespace {

// The lines in a piece of the log.
uint64_t LineCount(std::string_view lines) {
  return std::max<uint64_t>(1, static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n')));
}

std::string DroppedLine(uint64_t count) {
  return LogTimeNow() + " - " + std::to_string(count) + (count == 1 ? " log line" : " log lines") +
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
  if (running_) return true;
  {
    std::lock_guard<std::mutex> lock(buffersMutex_);
    if (shared_ == nullptr) shared_ = &buffers_.emplace_back(*this);
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  running_ = true;
  return true;
}

LogOutput::Buffer& LogOutput::NewBuffer() {
  std::lock_guard<std::mutex> lock(buffersMutex_);
  return buffers_.emplace_back(*this);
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

void LogOutput::Wake() {
  wakes_.fetch_add(1);
  wakes_.notify_one();
}

void LogOutput::WriteNow(std::string_view lines) {
  std::lock_guard<std::mutex> lock(directMutex_);
  TakeNow(lines);
}

void LogOutput::Buffer::Add(uint64_t place, std::string_view lines) {
  // Called with the buffer's lock held.
  LogOutput& output = output_;
  std::string entry;
  size_t size = lines.size();
  if (output.waitingBytes_.load() + size > output.mostWaiting_) {
    output.dropped_ += LineCount(lines);
    return;
  }
  uint64_t dropped = output.dropped_.load() > 0 ? output.dropped_.exchange(0) : 0;
  if (dropped > 0) entry = DroppedLine(dropped);
  entry.append(lines);
  output.waitingBytes_ += entry.size();
  lines_.emplace_back(place, std::move(entry));
}

void LogOutput::Buffer::Write(std::string_view lines) {
  if (lines.empty()) return;
  if (!output_.running_) {
    output_.WriteNow(lines);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Add(output_.nextPlace_.fetch_add(1), lines);
  }
  output_.Wake();
}

void LogOutput::Buffer::Reserve() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (reserved_ == kNoPlace) reserved_ = output_.nextPlace_.fetch_add(1);
}

void LogOutput::Buffer::WriteAt(std::string_view lines) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t place = reserved_;
    reserved_ = kNoPlace;
    if (place == kNoPlace) place = output_.nextPlace_.fetch_add(1);
    if (!lines.empty() && output_.running_) Add(place, lines);
  }
  if (!output_.running_) {
    if (!lines.empty()) output_.WriteNow(lines);
    return;
  }
  output_.Wake();
}

void LogOutput::Write(std::string_view lines) {
  if (shared_ == nullptr || !running_) {
    if (!lines.empty()) WriteNow(lines);
    return;
  }
  shared_->Write(lines);
}

void LogOutput::Collect() {
  // Every place below this one was taken before: its lines are in a buffer
  // by the time the buffer's lock is taken here, unless it is reserved.
  uint64_t turn = nextPlace_.load();
  std::vector<std::pair<uint64_t, std::string>> got;
  got.swap(held_);
  {
    std::lock_guard<std::mutex> lock(buffersMutex_);
    for (Buffer& buffer : buffers_) {
      std::lock_guard<std::mutex> bufferLock(buffer.mutex_);
      if (buffer.reserved_ != kNoPlace) turn = std::min(turn, buffer.reserved_);
      for (auto& entry : buffer.lines_) got.push_back(std::move(entry));
      buffer.lines_.clear();
    }
  }
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : got) {
    if (entry.first < turn)
      waiting_.append(entry.second);
    else
      held_.push_back(std::move(entry));
  }
}

void LogOutput::Run() {
  constexpr int kRetryMs = 100;
  constexpr int kHeldMs = 1;
  for (;;) {
    uint64_t wakes = wakes_.load();
    Collect();
    // Everything before was written: the output takes lines again.
    if (waiting_.size() == waitingFrom_ && held_.empty() && dropped_.load() > 0) {
      uint64_t dropped = dropped_.exchange(0);
      if (dropped > 0) {
        std::string line = DroppedLine(dropped);
        waitingBytes_ += line.size();
        waiting_ += line;
      }
    }
    if (waiting_.size() > waitingFrom_) {
      size_t taken = TakeNow(std::string_view(waiting_).substr(waitingFrom_));
      waitingFrom_ += taken;
      waitingBytes_ -= taken;
    }
    if (waitingFrom_ == waiting_.size() || waitingFrom_ > waiting_.size() / 2) {
      waiting_.erase(0, waitingFrom_);
      waitingFrom_ = 0;
      if (waiting_.empty() && waiting_.capacity() > mostWaiting_ / 4) std::string().swap(waiting_);
    }
    bool done = waiting_.empty() && held_.empty() && dropped_.load() == 0;
    if (stopping_ && (done || std::chrono::steady_clock::now() >= giveUpAt_)) return;
    if (!waiting_.empty()) {
      WaitForRoom(kRetryMs);
    } else if (!held_.empty()) {
      // Lines behind a place still reserved: its answer's send is under way.
      std::this_thread::sleep_for(std::chrono::milliseconds(kHeldMs));
    } else if (!done) {
      continue;
    } else {
      wakes_.wait(wakes);
    }
  }
}

void LogOutput::Stop(int waitMs) {
  if (!running_) return;
  giveUpAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  stopping_ = true;
  Wake();
  thread_.join();
  running_ = false;
  stopping_ = false;
  std::string().swap(waiting_);
  waitingFrom_ = 0;
  held_.clear();
  waitingBytes_ = 0;
  std::lock_guard<std::mutex> lock(buffersMutex_);
  for (Buffer& buffer : buffers_) {
    std::lock_guard<std::mutex> bufferLock(buffer.mutex_);
    buffer.lines_.clear();
  }
}

}  // namespace server
