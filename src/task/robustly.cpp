/*
 * Calls a function until it returns, feeding the fault rate, one over the seconds between faults,
 * into a moving average. Run throws once that average has stayed above the limit for the whole
 * time-out. GoRobust runs it on a detached thread and turns that throw into a message and an
 * abort.
 */
#include "task/robustly.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/format.h"
#include "base/gotime.h"
#include "base/mutex.h"
#include "log/log.h"
#include "task/ewma.h"
#include "task/fault_stack.h"

namespace zi::task::robustly {
namespace {

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::string CurrentStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; each frame then prints as a question
    // mark.
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  // The strings live in the same block as the pointer array, so this one call releases them all.
  std::free(names);
  return out;
}

int Run(const std::function<void()>& fn, RunOptions o) {
  if (o.rate_limit == 0) o.rate_limit = 1;
  if (o.timeout == base::Duration::zero()) o.timeout = std::chrono::seconds(1);
  if (!o.logger) {
    o.logger = [](std::string_view text) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    };
  }
  base::Clock& clock = o.clock != nullptr ? *o.clock : base::Clock::Real();
  const double s = Seconds(o.timeout);
  std::unique_ptr<ewma::MovingAverage> average;
  // Both averages would have decay 2/31 here, but SimpleEWMA reports from its first sample, while
  // VariableEWMA reads 0 for ten samples and so cannot trigger giving up before the 11th. The
  // default time-out of 1 s gives decay 1: after the warm-up the average is just the latest rate.
  if (s == 30) {
    average = std::make_unique<ewma::SimpleEWMA>();
  } else {
    average = std::make_unique<ewma::VariableEWMA>(2 / (1 + s));
  }

  int faults = 0;
  base::Time last_fault = clock.Now();
  bool below_rate = true;
  bool within_timeout = true;
  base::Time exceeded_since{};
  for (;;) {
    std::exception_ptr fault;
    std::string stack;
    try {
      fn();
      return faults;
    } catch (...) {
      fault = std::current_exception();
      // Looked up before anything else can throw, because later throws push this one out of the
      // thread's short history.
      if (o.print_stack) stack = FaultStack(fault);
    }
    ++faults;
    const base::Time now = clock.Now();
    const double elapsed = Seconds(now - last_fault);
    // A fault at the same clock reading as the last would divide by zero; it is counted but adds
    // no sample and leaves the rate flags alone.
    if (elapsed > 0) {
      average->Add(1 / elapsed);
      if (average->Value() > o.rate_limit) {
        // Only the crossing from below starts the period. With a 1 s time-out and a crossing at
        // 10.0 s, a fault at 10.5 s is still tolerated and one at 11.0 s gives up, if the average
        // stayed above the limit.
        if (below_rate) exceeded_since = now;
        within_timeout = now < exceeded_since + o.timeout;
        below_rate = false;
      } else {
        below_rate = true;
      }
    }
    last_fault = now;
    if (!below_rate && !within_timeout) {
      throw base::Fault(base::Sprintf("giving up after %d errors at %.2f/sec since %s", faults,
                                      average->Value(), base::FormatTime(exceeded_since)));
    }
    if (o.print_stack) o.logger(base::Sprintf("[robustly] %v\n%s", base::FaultText(fault), stack));
    // The pause counts toward the next interval, since last_fault was set before it: a delay of 2
    // s holds the measured rate to about 0.5 per second.
    if (o.retry_delay > base::Duration::zero()) clock.Sleep(o.retry_delay);
  }
}

void GoRobust(std::function<void()> fn, RunOptions options) {
  std::thread([fn = std::move(fn), options = std::move(options)] {
    try {
      Run(fn, options);
    } catch (...) {
      // The runner gave up (or a fault escaped it): the process cannot go on
      // without this task. Say why on standard error, with the fault's stack,
      // before the abnormal end, so the reason survives whatever the logger
      // was doing.
      const std::exception_ptr fault = std::current_exception();
      const std::string stack = FaultStack(fault);
      const std::string text = "panic: " + base::FaultText(fault) + "\n\n" + stack;
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
      std::abort();
    }
  }).detach();
}

}  // namespace zi::task::robustly
