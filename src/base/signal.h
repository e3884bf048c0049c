// Signal: an event that fires once and stays fired (a closed Go channel),
// and WaitGroup: waits for a set of tasks to finish.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <variant>

#include "base/chan.h"
#include "base/clock.h"
#include "base/mutex.h"

namespace zi::base {

class Signal {
 public:
  Signal() : ch_(1) {}

  // Fires the signal. Returns true for the call that fired it.
  bool Fire() { return ch_.Close(); }
  bool Fired() const { return ch_.Closed(); }
  // Blocks until fired.
  void Wait() { ch_.Recv(); }
  // Blocks until fired or `timeout` passes on `clock`; true when fired.
  bool WaitFor(Clock& clock, Duration timeout) { return SelectFor(clock, timeout, {Case()}) == 0; }
  // A Select case that is ready once the signal has fired.
  SelectCase Case() { return OnReady(ch_); }

 private:
  Chan<std::monostate> ch_;  // never carries a value; closing it is the signal
};

class WaitGroup {
 public:
  // Requires the count to stay >= 0 (a Fault otherwise).
  void Add(int64_t n) {
    MutexLock lock(mu_);
    count_ += n;
    if (count_ < 0) throw Fault("WaitGroup: negative counter");
    if (count_ == 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait() {
    UniqueLock lock(mu_);
    cv_.wait(lock.native(), [&]() ZI_REQUIRES(mu_) { return count_ == 0; });
  }

 private:
  Mutex mu_;  // guards count_; a leaf
  std::condition_variable cv_;
  int64_t count_ ZI_GUARDED_BY(mu_) = 0;
};

}  // namespace zi::base
