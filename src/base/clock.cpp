#include "base/clock.h"

#include <condition_variable>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

namespace zi::base {
namespace internal {

// The pending timers of one clock, in due-time order. A real clock runs one
// thread that fires them when due; a fake clock fires them in Advance.
//
// Lock order: mu_, then a timer's queue mutex (firing sends with TrySend
// under mu_). Nobody calls into a TimerQueue while holding a queue mutex.
class TimerQueue {
 public:
  explicit TimerQueue(bool real, Time start) : real_(real), now_(start) {
    if (real_) thread_ = std::thread([this] { RunReal(); });
  }

  ~TimerQueue() { Shutdown(); }

  void Shutdown() {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Time Now() const {
    if (real_) return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
    MutexLock lock(mu_);
    return now_;
  }

  uint64_t Add(Duration delay, Duration period, std::shared_ptr<Chan<Time>> ch) {
    uint64_t id;
    {
      MutexLock lock(mu_);
      Time when = NowLocked() + delay;
      id = ++next_id_;
      entries_.emplace(id, Entry{when, period, std::move(ch)});
      order_.emplace(when, id);
    }
    cv_.notify_all();
    return id;
  }

  bool Remove(uint64_t id) {
    MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return false;
    order_.erase({it->second.when, id});
    entries_.erase(it);
    return true;
  }

  void Advance(Duration d) {
    if (d < Duration::zero()) throw Fault("FakeClock::Advance: negative duration");
    MutexLock lock(mu_);
    const Time target = now_ + d;
    while (!order_.empty() && order_.begin()->first <= target) {
      now_ = order_.begin()->first;
      FireFirstLocked();
    }
    now_ = target;
  }

  size_t Pending() const {
    MutexLock lock(mu_);
    return entries_.size();
  }

  void WaitForPending(size_t n) const {
    UniqueLock lock(mu_);
    cv_.wait(lock.native(), [&]() ZI_REQUIRES(mu_) { return entries_.size() >= n; });
  }

 private:
  struct Entry {
    Time when;
    Duration period;  // zero for a one-shot timer
    std::shared_ptr<Chan<Time>> ch;
  };

  Time NowLocked() const ZI_REQUIRES(mu_) {
    return real_ ? std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()) : now_;
  }

  // Fires the earliest entry; a ticker is put back one period later (or, if
  // it fell more than a period behind, one period after `now`).
  void FireFirstLocked() ZI_REQUIRES(mu_) {
    auto first = *order_.begin();
    order_.erase(order_.begin());
    auto it = entries_.find(first.second);
    Entry& e = it->second;
    e.ch->TrySend(e.when);
    if (e.period > Duration::zero()) {
      Time next = e.when + e.period;
      Time now = NowLocked();
      if (next <= now) next = now + e.period - (now - e.when) % e.period;
      e.when = next;
      order_.emplace(e.when, first.second);
    } else {
      entries_.erase(it);
    }
  }

  void RunReal() {
    UniqueLock lock(mu_);
    while (!stop_) {
      if (order_.empty()) {
        cv_.wait(lock.native());
        continue;
      }
      Time due = order_.begin()->first;
      Time now = NowLocked();
      if (due <= now) {
        FireFirstLocked();
        continue;
      }
      cv_.wait_for(lock.native(), due - now);
    }
  }

  const bool real_;
  // Guards every field below but thread_, which the constructor starts and
  // Shutdown joins (its callers never overlap).
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  Time now_ ZI_GUARDED_BY(mu_);  // fake clocks only
  bool stop_ ZI_GUARDED_BY(mu_) = false;
  uint64_t next_id_ ZI_GUARDED_BY(mu_) = 0;
  std::set<std::pair<Time, uint64_t>> order_ ZI_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, Entry> entries_ ZI_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace internal

Timer::Timer(std::shared_ptr<internal::TimerQueue> q, uint64_t id, std::shared_ptr<Chan<Time>> ch)
    : q_(std::move(q)), id_(id), ch_(std::move(ch)) {}
Timer::~Timer() { Stop(); }
bool Timer::Stop() { return q_->Remove(id_); }

Ticker::Ticker(std::shared_ptr<internal::TimerQueue> q, uint64_t id, std::shared_ptr<Chan<Time>> ch)
    : q_(std::move(q)), id_(id), ch_(std::move(ch)) {}
Ticker::~Ticker() { Stop(); }
void Ticker::Stop() { q_->Remove(id_); }

void Clock::Sleep(Duration d) {
  if (d <= Duration::zero()) return;
  auto t = NewTimer(d);
  t->C().Recv();
}

Clock& Clock::Real() {
  static RealClock* clock = new RealClock();  // never destroyed: tasks may use it during exit
  return *clock;
}

namespace {

std::unique_ptr<Timer> MakeTimer(const std::shared_ptr<internal::TimerQueue>& q, Duration d) {
  auto ch = std::make_shared<Chan<Time>>(1);
  uint64_t id = q->Add(d, Duration::zero(), ch);
  return std::make_unique<Timer>(q, id, std::move(ch));
}

std::unique_ptr<Ticker> MakeTicker(const std::shared_ptr<internal::TimerQueue>& q,
                                   Duration period) {
  if (period <= Duration::zero()) throw Fault("Clock::NewTicker: period must be positive");
  auto ch = std::make_shared<Chan<Time>>(1);
  uint64_t id = q->Add(period, period, ch);
  return std::make_unique<Ticker>(q, id, std::move(ch));
}

}  // namespace

RealClock::RealClock() : q_(std::make_shared<internal::TimerQueue>(true, Time{})) {}
RealClock::~RealClock() { q_->Shutdown(); }
Time RealClock::Now() const { return q_->Now(); }
std::unique_ptr<Timer> RealClock::NewTimer(Duration d) { return MakeTimer(q_, d); }
std::unique_ptr<Ticker> RealClock::NewTicker(Duration period) { return MakeTicker(q_, period); }

FakeClock::FakeClock(Time start) : q_(std::make_shared<internal::TimerQueue>(false, start)) {}
FakeClock::~FakeClock() = default;
Time FakeClock::Now() const { return q_->Now(); }
std::unique_ptr<Timer> FakeClock::NewTimer(Duration d) { return MakeTimer(q_, d); }
std::unique_ptr<Ticker> FakeClock::NewTicker(Duration period) { return MakeTicker(q_, period); }
void FakeClock::Advance(Duration d) { q_->Advance(d); }
size_t FakeClock::PendingTimers() const { return q_->Pending(); }
void FakeClock::WaitForTimers(size_t n) const { q_->WaitForPending(n); }

}  // namespace zi::base
