// Clock: the agent's only source of time, so that every time-driven component
// (the ticker, check-in scheduling, rate limits, back-off, pacing) can run on
// simulated time in tests.
//
// RealClock reads the system clock and fires timers from one background
// thread. FakeClock stands still until a test advances it; timers due within
// an advance fire in time order, each with Now() set to its due time.
//
// Timers and tickers deliver through Chan<Time>, so a task can wait for a
// tick, a stop signal and data in one Select.
//
// Thread-safety: every member of every class here may be called from any
// thread. A Timer or Ticker may outlive its clock object's last user; it must
// not outlive the clock itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/chan.h"

namespace zi::base {

using Duration = std::chrono::nanoseconds;
// Wall-clock time: nanoseconds since the Unix epoch (UTC).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

namespace internal {
class TimerQueue;
}

// A one-shot timer. C() receives the due time once, unless stopped first.
class Timer {
 public:
  Timer(std::shared_ptr<internal::TimerQueue> q, uint64_t id, std::shared_ptr<Chan<Time>> ch);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();  // stops the timer

  Chan<Time>& C() { return *ch_; }
  // Returns true when this call kept a pending timer from firing.
  bool Stop();

 private:
  std::shared_ptr<internal::TimerQueue> q_;
  uint64_t id_;
  std::shared_ptr<Chan<Time>> ch_;
};

// A periodic ticker. C() has capacity 1: a tick that finds the previous one
// unread is dropped, so a slow reader sees the newest tick, never a backlog.
class Ticker {
 public:
  Ticker(std::shared_ptr<internal::TimerQueue> q, uint64_t id, std::shared_ptr<Chan<Time>> ch);
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker();  // stops the ticker

  Chan<Time>& C() { return *ch_; }
  void Stop();

 private:
  std::shared_ptr<internal::TimerQueue> q_;
  uint64_t id_;
  std::shared_ptr<Chan<Time>> ch_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  virtual Time Now() const = 0;
  // A timer due `d` from now; d <= 0 fires at once.
  virtual std::unique_ptr<Timer> NewTimer(Duration d) = 0;
  // Requires period > 0 (a Fault otherwise). The first tick is one period from now.
  virtual std::unique_ptr<Ticker> NewTicker(Duration period) = 0;

  // Blocks for `d` of this clock's time.
  void Sleep(Duration d);

  // The process-wide real clock. Never destroyed.
  static Clock& Real();
};

class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  Time Now() const override;
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;

 private:
  std::shared_ptr<internal::TimerQueue> q_;
};

class FakeClock final : public Clock {
 public:
  // Starts at `start` (by default 2020-01-01T00:00:00Z).
  explicit FakeClock(Time start = Time(std::chrono::seconds(1577836800)));
  ~FakeClock() override;

  Time Now() const override;
  std::unique_ptr<Timer> NewTimer(Duration d) override;
  std::unique_ptr<Ticker> NewTicker(Duration period) override;

  // Moves time forward by d (>= 0), firing every timer and tick due on the
  // way, in time order, each with Now() equal to its due time.
  void Advance(Duration d);
  // Number of timers and tickers currently pending.
  size_t PendingTimers() const;
  // Blocks (in real time) until at least n timers are pending: the way a test
  // knows that another thread has reached its Sleep or Select before advancing.
  void WaitForTimers(size_t n) const;

 private:
  std::shared_ptr<internal::TimerQueue> q_;
};

}  // namespace zi::base
