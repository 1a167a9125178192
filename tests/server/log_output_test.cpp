// The log's output: lines handed over never wait for it, lines that find it
// full are dropped and counted where they would have been, and every line
// that goes out is whole and in order.
#include "server/log_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace server {
namespace {

// A pipe whose reading end the test holds and reads only when it says so.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int ends[2];
    if (pipe(ends) != 0) return;
    read = ends[0];
    write = ends[1];
    // The smallest the system allows (a page): a few lines fill it.
    fcntl(write, F_SETPIPE_SZ, 4096);
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  // Reads what comes until the text ends with `until` or nothing comes for
  // timeoutMs.
  std::string ReadUntil(const std::string& until, int timeoutMs = 5000) {
    std::string got;
    while (!got.ends_with(until)) {
      struct pollfd entry {
        read, POLLIN, 0
      };
      if (poll(&entry, 1, timeoutMs) != 1) break;
      char chunk[65536];
      ssize_t count = ::read(read, chunk, sizeof chunk);
      if (count <= 0) break;
      got.append(chunk, static_cast<size_t>(count));
    }
    return got;
  }
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string NumberedLine(int thread, int number) {
  char line[128];
  std::snprintf(line, sizeof line, "thread %d line %04d %s\n", thread, number,
                std::string(60, 'x').c_str());
  return line;
}

// Runs the step on a thread of its own; false when it has not ended within
// the time (it is then waited for once the test has freed the output).
bool EndsWithin(std::future<void>& step, int ms) {
  return step.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

// Nobody reads the pipe: every line is handed over at once, those past the
// pipe and the queue are dropped; once the pipe is read, the count of the
// dropped lines comes out where they were, and the lines after them follow.
TEST(LogOutputTest, DropsAndCountsWhatAFullOutputDoesNotTake) {
  constexpr int kLines = 200;
  Pipe pipe;
  ASSERT_GE(pipe.write, 0);
  LogOutput output(pipe.write, 3000);
  ASSERT_TRUE(output.Start());
  std::future<void> writing = std::async(std::launch::async, [&] {
    for (int i = 0; i < kLines; ++i) output.Write(NumberedLine(0, i));
  });
  bool ended = EndsWithin(writing, 5000);
  EXPECT_TRUE(ended) << "a line waited for the output";

  std::string got = pipe.ReadUntil("dropped: the log's output did not take them in time\n");
  output.Write("the output takes lines again\n");
  got += pipe.ReadUntil("the output takes lines again\n");
  writing.wait();

  // Each line whole and in its place; a count stands for exactly the lines
  // missing where it stands.
  std::vector<std::string> lines = Lines(got);
  ASSERT_GE(lines.size(), 3u) << got;
  EXPECT_EQ(lines.back(), "the output takes lines again");
  int next = 0;
  int counted = 0;
  uint64_t dropped = 0;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& line = lines[i];
    size_t at = line.find(" log lines dropped:");
    if (at == std::string::npos) at = line.find(" log line dropped:");
    if (at != std::string::npos) {
      size_t from = line.rfind(' ', at - 1) + 1;
      dropped = std::stoull(line.substr(from, at - from));
      next += static_cast<int>(dropped);
      ++counted;
      continue;
    }
    EXPECT_EQ(line + "\n", NumberedLine(0, next)) << "line " << i;
    ++next;
  }
  EXPECT_GE(counted, 1) << "nothing was dropped";
  EXPECT_EQ(next, kLines) << got;
}

// A stop gives up on an output that takes nothing, after the time it is given.
TEST(LogOutputTest, StopsThoughTheOutputTakesNothing) {
  Pipe pipe;
  ASSERT_GE(pipe.write, 0);
  LogOutput output(pipe.write);
  ASSERT_TRUE(output.Start());
  for (int i = 0; i < 500; ++i) output.Write(NumberedLine(0, i));
  std::future<void> stopping = std::async(std::launch::async, [&] { output.Stop(200); });
  bool ended = EndsWithin(stopping, 3000);
  EXPECT_TRUE(ended) << "the stop waited for the output";
  pipe.ReadUntil("never", 100);
  stopping.wait();
}

// Threads that write at once, to a pipe that is read as fast as it fills:
// every line comes out once, whole, and in the order of its thread.
TEST(LogOutputTest, LinesOfManyThreadsComeOutWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 2000;
  Pipe pipe;
  ASSERT_GE(pipe.write, 0);
  LogOutput output(pipe.write);
  ASSERT_TRUE(output.Start());
  std::string last = NumberedLine(9, 0);
  std::future<std::string> reading =
      std::async(std::launch::async, [&] { return pipe.ReadUntil(last); });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) output.Write(NumberedLine(t, i));
    });
  for (std::thread& writer : writers) writer.join();
  output.Write(last);
  std::vector<std::string> lines = Lines(reading.get());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach + 1));
  int next[kThreads] = {};
  for (const std::string& line : lines) {
    int thread = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d line %d", &thread, &number), 2) << line;
    if (thread == 9) continue;
    ASSERT_GE(thread, 0);
    ASSERT_LT(thread, kThreads);
    EXPECT_EQ(line + "\n", NumberedLine(thread, next[thread]));
    ++next[thread];
  }
}

// A loop takes its line's place before an answer's last bytes go and writes
// the line once they went: lines of other loops written meanwhile come out
// after it; a place given up holds nothing back.
TEST(LogOutputTest, LinesKeepTheOrderOfTheirPlacesAcrossBuffers) {
  Pipe pipe;
  ASSERT_GE(pipe.write, 0);
  LogOutput output(pipe.write);
  LogOutput::Buffer& first = output.NewBuffer();
  LogOutput::Buffer& second = output.NewBuffer();
  ASSERT_TRUE(output.Start());
  first.Reserve();
  second.Write("answered later\n");
  output.Write("said later\n");
  std::this_thread::yield();
  first.WriteAt("answered first\n");
  EXPECT_EQ(pipe.ReadUntil("said later\n"), "answered first\nanswered later\nsaid later\n");

  first.Reserve();
  second.Write("after a place given up\n");
  first.WriteAt("");
  EXPECT_EQ(pipe.ReadUntil("after a place given up\n"), "after a place given up\n");
  output.Stop(1000);
}

}  // namespace
}  // namespace server
