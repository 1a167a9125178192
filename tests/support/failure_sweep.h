// Failure sweeps: an operation that changes files is run once while the calls
// that the test's thread makes through the table of system calls are counted,
// then once more for each of those calls, with that call (and only that one)
// failing as the system fails it: a write after writing half of its bytes, a
// receive on a broken connection, the others with nothing done. After each run the test's checks
// say whether what the operation left behind is what the product promises for that failure.
//
// The sweep takes the number of calls from the run itself, so it holds
// whatever the operation's code does in what order: the checks state what
// must hold, never which call comes when.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// One run of a sweep.
struct SweptRun {
  size_t failingCall = 0;          // counted from 1; 0 for the run in which nothing fails
  std::string failedEntry;         // the table entry whose call failed ("writeToFile", ...);
                                   // empty when none did (the run made fewer calls)
  std::vector<std::string> calls;  // the entries called, in order, the failed one included

  // How often the entry was called in this run.
  size_t Count(const std::string& entry) const;
};

struct FailureSweep {
  std::function<void()> prepare;    // sets everything up afresh before each run
  std::function<void()> operation;  // runs on the test's thread
  std::function<void(const SweptRun&)> check;
};

// Runs the operation without failures, then with call 1, 2, ... failing, up to
// the number of calls of the first run. Stops at the first run whose check
// fails; every failure message names the failing call. Returns the number of
// calls the run without failures made.
size_t SweepFailures(const FailureSweep& sweep);

// Runs the operation once with the calls counted and none failing.
SweptRun RunCounted(const std::function<void()>& operation);

// The exit status of a process that RunStoppingAtCall ended.
constexpr int kStoppedStatus = 86;

// The call at which a run stops: the given occurrence (counted from 1) of
// the entry's calls. An entry's occurrences keep their meaning from run to
// run where the total number of calls does not (the receives of a body come
// in pieces of any length).
struct StoppingCall {
  std::string entry;
  size_t occurrence = 0;
};

// Runs the operation with the calls counted and, at the stopping call, ends
// the process dead before the call is made, as a loss of power or Ctrl+Break
// ends the program: nothing after it runs, no destructor, no buffer flushed;
// the exit status is kStoppedStatus. Returns (the process going on) when the
// operation made fewer calls of that entry.
SweptRun RunStoppingAt(const std::function<void()>& operation, const StoppingCall& call);
