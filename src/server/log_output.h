// Where the server's log lines go (its standard error): handed over without
// ever waiting for the output, or for another thread that logs. A thread of
// its own writes the lines out as the output takes them; they wait in a
// bounded queue meanwhile. When the queue is full, lines are
// dropped and counted, and the count goes out, in their place, once the
// output takes lines again. A pipe that nobody reads, a stopped terminal or a
// slow journal then costs log lines, never an answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace server {

class LogOutput {
 public:
  // The queue's bound, in bytes of lines waiting for the output.
  static constexpr size_t kMostWaiting = 1 << 20;

  // The lines of one thread (a connection loop): handed over under a lock of
  // their own, which only that thread and the output's take, so that threads
  // that log never wait for each other. Lines keep the order in which their
  // places were taken, across every buffer.
  class Buffer {
   public:
    explicit Buffer(LogOutput& output) : output_(output) {}
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Whole lines, each with its line end, in the next place.
    void Write(std::string_view lines);
    // Takes the next place for lines written later with WriteAt: taken before
    // an answer's last bytes go, so that a client that asks again once it has
    // them finds its requests in the order it made them. One place at a time.
    void Reserve();
    // The lines of the place reserved (none: the place stays empty).
    void WriteAt(std::string_view lines);

   private:
    friend class LogOutput;
    void Add(uint64_t place, std::string_view lines);

    LogOutput& output_;
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::string>> lines_;  // by place
    uint64_t reserved_ = kNoPlace;
  };

  // Writes to the descriptor, which stays open and is not closed here.
  explicit LogOutput(int fd, size_t mostWaiting = kMostWaiting);
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Starts the thread that writes what waits; it inherits the signal mask of
  // the thread that calls this. False when no thread could be started: lines
  // then go out only when the output takes them at once.
  bool Start();
  // A buffer of the caller's own, which lasts as long as the output.
  Buffer& NewBuffer();
  // Whole lines, each with its line end; returns without waiting for the
  // output, whatever it does. Threads without a buffer of their own share one.
  void Write(std::string_view lines);
  // Writes out what waits for at most waitMs more, then ends the thread.
  // Lines written after this go out only when the output takes them at once.
  void Stop(int waitMs);

 private:
  static constexpr uint64_t kNoPlace = UINT64_MAX;

  // Hands the output what it takes now without waiting; the bytes taken.
  size_t TakeNow(std::string_view bytes);
  // Without the thread: straight to the output, what it takes at once.
  void WriteNow(std::string_view lines);
  // Waits until the output can take bytes, or timeoutMs.
  void WaitForRoom(int timeoutMs);
  // Moves the lines of every buffer whose turn has come, in their order,
  // behind those waiting.
  void Collect();
  void Wake();
  void Run();

  enum class Kind { File, Socket, NonBlocking, Guarded };
  int fd_;
  int ownFd_ = -1;  // a description of the output of our own, opened non-blocking
  Kind kind_ = Kind::Guarded;
  size_t mostWaiting_;

  std::atomic<uint64_t> nextPlace_{0};
  std::atomic<size_t> waitingBytes_{0};  // in the buffers and in waiting_
  std::atomic<uint64_t> dropped_{0};     // lines dropped since the last count went out
  std::atomic<uint64_t> wakes_{0};       // counts lines handed over and stops, to wake the thread
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};

  std::mutex buffersMutex_;  // the list of buffers; each buffer has its own lock
  std::list<Buffer> buffers_;
  Buffer* shared_ = nullptr;
  std::mutex directMutex_;  // writes made without the thread

  // The thread's own.
  std::vector<std::pair<uint64_t, std::string>> held_;  // collected before their turn
  std::string waiting_;
  size_t waitingFrom_ = 0;  // bytes of waiting_ already written
  std::chrono::steady_clock::time_point giveUpAt_;
  std::thread thread_;
};

}  // namespace server
