#include <memory>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"

namespace zi::base {

// Registers one Waiter with every queue involved, then alternates between
// trying the cases in order and sleeping on the Waiter. Registration happens
// under each queue's mutex before that queue is tried, so a change that
// happens after a failed try always pokes the Waiter: no wake-up is lost.
int SelectImpl(const SelectCase* cases, size_t n, bool block, Clock* clock, long long timeout_ns) {
  // Fast path: something is ready already (no registration, no timer).
  for (size_t i = 0; i < n; ++i) {
    MutexLock lock(cases[i].chan_->mu_);
    if (cases[i].TryLocked()) return static_cast<int>(i);
  }
  if (!block) return kSelectTimeout;
  if (clock != nullptr && timeout_ns <= 0) return kSelectTimeout;

  std::unique_ptr<Timer> timer;
  if (clock != nullptr) timer = clock->NewTimer(Duration(timeout_ns));

  internal::Waiter waiter;
  std::vector<ChanBase*> watched;
  watched.reserve(n + 1);
  auto watch = [&](ChanBase* c) {
    for (ChanBase* w : watched)
      if (w == c) return;
    watched.push_back(c);
    MutexLock lock(c->mu_);
    c->AddWaiterLocked(&waiter);
  };
  for (size_t i = 0; i < n; ++i) watch(cases[i].chan_);
  if (timer) watch(&timer->C());

  int chosen = kSelectTimeout;
  for (;;) {
    {
      MutexLock lock(waiter.mu);
      waiter.poked = false;
    }
    bool done = false;
    for (size_t i = 0; i < n && !done; ++i) {
      MutexLock lock(cases[i].chan_->mu_);
      if (cases[i].TryLocked()) {
        chosen = static_cast<int>(i);
        done = true;
      }
    }
    if (!done && timer && timer->C().Len() > 0) done = true;  // timed out
    if (done) break;
    UniqueLock lock(waiter.mu);
    waiter.cv.wait(lock.native(), [&]() ZI_REQUIRES(waiter.mu) { return waiter.poked; });
  }

  for (ChanBase* c : watched) {
    MutexLock lock(c->mu_);
    c->RemoveWaiterLocked(&waiter);
  }
  return chosen;
}

}  // namespace zi::base
