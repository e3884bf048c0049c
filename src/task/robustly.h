// The fault-tolerant task runner: calls a task's function again after a
// fault (an exception), logging it with the stack it was raised from
// (task/fault_stack.h), unless faults keep
// coming faster than RateLimit per second for longer than Timeout; then it
// gives up and the fault ends the process.
//
// Thread-safety: Run keeps its state on the calling task; nothing here is
// shared between tasks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace zi::task::robustly {

struct RunOptions {
  double rate_limit = 0;          // faults per second tolerated on average; 0 -> 1
  base::Duration timeout{0};      // how long the average may stay above it; 0 -> 1 s
  base::Duration retry_delay{0};  // pause before calling again; 0 -> none
  bool print_stack = false;       // log each fault with its stack
  // Receives the fault messages; null -> standard error, one line each.
  std::function<void(std::string_view)> logger;
  base::Clock* clock = nullptr;  // null -> the real clock
};

// Calls `fn` until it returns normally and returns the number of faults
// caught. Gives up by throwing base::Fault
//   "giving up after <n> errors at <rate>/sec since <time>".
int Run(const std::function<void()>& fn, RunOptions options);

// Starts a task that runs `fn` under Run with `options` (the agent passes
// its robust-rate, robust-timeout, stack printing and warning logger). When
// the runner gives up, the fault ends the process: "panic: <fault>", a blank
// line and the fault's stack go to standard error, then the process aborts
// (SIGABRT).
void GoRobust(std::function<void()> fn, RunOptions options);

// The calling task's stack, one frame per line.
std::string CurrentStack();

}  // namespace zi::task::robustly
