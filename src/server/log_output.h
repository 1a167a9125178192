// Where the server's log lines go (its standard error): handed over without
// ever waiting for the output. A line goes out at once when the output takes
// it at once; otherwise it waits in a bounded queue that a thread of its own
// writes out as the output takes it. When the queue is full, lines are
// dropped and counted, and the count goes out, in their place, once the
// output takes lines again. A pipe that nobody reads, a stopped terminal or a
// slow journal then costs log lines, never an answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace server {

class LogOutput {
 public:
  // The queue's bound, in bytes of lines waiting for the output.
  static constexpr size_t kMostWaiting = 1 << 20;

  // Writes to the descriptor, which stays open and is not closed here.
  explicit LogOutput(int fd, size_t mostWaiting = kMostWaiting);
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Starts the thread that writes what waits; it inherits the signal mask of
  // the thread that calls this. False when no thread could be started: lines
  // then go out only when the output takes them at once.
  bool Start();
  // Whole lines, each with its line end; returns without waiting for the
  // output, whatever it does.
  void Write(std::string_view lines);
  // Writes out what waits for at most waitMs more, then ends the thread.
  // Lines written after this go out only when the output takes them at once.
  void Stop(int waitMs);

 private:
  // Hands the output what it takes now without waiting; the bytes taken.
  size_t TakeNow(std::string_view bytes);
  // Waits until the output can take bytes, or timeoutMs.
  void WaitForRoom(int timeoutMs);
  // The line that tells of the dropped lines, queued where they were dropped.
  void QueueDroppedCount();
  void Run();

  enum class Kind { File, Socket, NonBlocking, Guarded };
  int fd_;
  int ownFd_ = -1;  // a description of the output of our own, opened non-blocking
  Kind kind_ = Kind::Guarded;
  size_t mostWaiting_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string waiting_;
  size_t waitingFrom_ = 0;  // bytes of waiting_ already written
  uint64_t dropped_ = 0;    // lines dropped since the last count went out
  bool stopping_ = false;
  bool running_ = false;
  std::chrono::steady_clock::time_point giveUpAt_;
  std::thread thread_;
};

}  // namespace server
