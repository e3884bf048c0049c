// Chan<T>: a bounded, closable, multi-producer multi-consumer queue, and
// Select: wait for whichever of several queue operations can proceed first.
//
// These are the only way long-running tasks hand data to each other.
//
// Semantics (those of a buffered Go channel, capacity at least 1):
// - Send blocks while the queue is full and returns false once it is closed
//   (the value is then discarded). TrySend never blocks.
// - Recv blocks while the queue is empty and open; once the queue is closed
//   it still hands out what is buffered, then returns std::nullopt.
// - Close is idempotent; it wakes every blocked sender, receiver and Select.
//
// Thread-safety: every member may be called from any thread at any time.
// Lock order: a queue's own mutex, then the mutex of a waiting Select
// (internal); no user code runs under either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace zi::base {

class Clock;
class SelectCase;
int SelectImpl(const SelectCase* cases, size_t n, bool block, Clock* clock, long long timeout_ns);

namespace internal {

// One blocked Select. Queues it watches poke it on every change of state.
struct Waiter {
  Mutex mu;  // guards poked; taken after a queue's mutex (queues poke under theirs)
  std::condition_variable cv;
  bool poked ZI_GUARDED_BY(mu) = false;

  void Poke() {
    {
      MutexLock lock(mu);
      poked = true;
    }
    cv.notify_all();
  }
};

}  // namespace internal

// The type-independent half of Chan<T>: locking, closing and the list of
// Selects waiting on the queue.
class ChanBase {
 public:
  ChanBase() = default;
  ChanBase(const ChanBase&) = delete;
  ChanBase& operator=(const ChanBase&) = delete;
  virtual ~ChanBase() = default;

  // Closes the queue. Returns true for the call that closed it.
  bool Close() {
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      closed_ = true;
      ChangedLocked();
    }
    return true;
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

 protected:
  friend class SelectCase;
  friend int SelectImpl(const SelectCase*, size_t, bool, Clock*, long long);

  // Wakes blocked Send/Recv calls and every waiting Select.
  void ChangedLocked() ZI_REQUIRES(mu_) {
    changed_.notify_all();
    for (internal::Waiter* w : waiters_) w->Poke();
  }

  void AddWaiterLocked(internal::Waiter* w) ZI_REQUIRES(mu_) { waiters_.push_back(w); }
  void RemoveWaiterLocked(internal::Waiter* w) ZI_REQUIRES(mu_) {
    for (size_t i = 0; i < waiters_.size(); ++i) {
      if (waiters_[i] == w) {
        waiters_[i] = waiters_.back();
        waiters_.pop_back();
        return;
      }
    }
  }

  mutable Mutex mu_;                 // guards every field below and the buffer of Chan<T>
  std::condition_variable changed_;  // any change: item added or removed, closed
  std::vector<internal::Waiter*> waiters_ ZI_GUARDED_BY(mu_);
  bool closed_ ZI_GUARDED_BY(mu_) = false;
};

template <class T>
class Chan : public ChanBase {
 public:
  // Requires capacity >= 1 (a zero capacity is a Fault).
  explicit Chan(size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw Fault("Chan: capacity must be at least 1");
  }

  // Blocks while full. Returns false, dropping the value, once closed.
  bool Send(T value) {
    UniqueLock lock(mu_);
    changed_.wait(lock.native(),
                  [&]() ZI_REQUIRES(mu_) { return closed_ || buf_.size() < capacity_; });
    if (closed_) return false;
    buf_.push_back(std::move(value));
    ChangedLocked();
    return true;
  }

  // Never blocks. Returns false, dropping the value, when full or closed.
  bool TrySend(T value) {
    MutexLock lock(mu_);
    return SendLocked(value);
  }

  // Blocks while empty and open. std::nullopt once closed and drained.
  std::optional<T> Recv() {
    UniqueLock lock(mu_);
    changed_.wait(lock.native(), [&]() ZI_REQUIRES(mu_) { return closed_ || !buf_.empty(); });
    return RecvLocked();
  }

  // Never blocks. std::nullopt when empty (open or closed).
  std::optional<T> TryRecv() {
    MutexLock lock(mu_);
    return RecvLocked();
  }

  size_t Len() const {
    MutexLock lock(mu_);
    return buf_.size();
  }
  size_t Cap() const { return capacity_; }

 private:
  friend class SelectCase;

  bool SendLocked(T& value) ZI_REQUIRES(mu_) {
    if (closed_ || buf_.size() >= capacity_) return false;
    buf_.push_back(std::move(value));
    ChangedLocked();
    return true;
  }
  std::optional<T> RecvLocked() ZI_REQUIRES(mu_) {
    if (buf_.empty()) return std::nullopt;
    std::optional<T> v(std::move(buf_.front()));
    buf_.pop_front();
    ChangedLocked();
    return v;
  }

  const size_t capacity_;
  std::deque<T> buf_ ZI_GUARDED_BY(mu_);
};

// One operation offered to Select. Build it with OnRecv or OnSend; it holds
// pointers to the caller's variables, so it must not outlive the call.
class SelectCase {
 public:
  // Receive. When chosen, *out holds the value, or std::nullopt when the
  // queue was closed and drained (a closed queue is always ready).
  template <class T>
  static SelectCase Recv(Chan<T>& ch, std::optional<T>* out) {
    return SelectCase(&ch, out, [](ChanBase* c, void* o) ZI_REQUIRES(c->mu_) {
      auto* chan = static_cast<Chan<T>*>(c);
      chan->mu_.AssertHeld();  // c->mu_, which the analysis does not follow through the cast
      if (chan->buf_.empty() && !chan->closed_) return false;
      auto v = chan->RecvLocked();
      if (o != nullptr) *static_cast<std::optional<T>*>(o) = std::move(v);
      return true;
    });
  }

  // Send. Ready when there is room or the queue is closed; when chosen,
  // *sent (if given) says whether the value went in (false: closed).
  template <class T>
  static SelectCase Send(Chan<T>& ch, T* value, bool* sent) {
    SelectCase c(&ch, value, [](ChanBase* cb, void* v) ZI_REQUIRES(cb->mu_) {
      auto* chan = static_cast<Chan<T>*>(cb);
      chan->mu_.AssertHeld();  // cb->mu_, which the analysis does not follow through the cast
      if (chan->closed_) return true;
      if (chan->buf_.size() >= chan->capacity_) return false;
      return chan->SendLocked(*static_cast<T*>(v));
    });
    c.sent_ = sent;
    return c;
  }

 private:
  friend int SelectImpl(const SelectCase*, size_t, bool, Clock*, long long);
  using TryFn = bool (*)(ChanBase*, void*);

  SelectCase(ChanBase* chan, void* arg, TryFn fn) : chan_(chan), arg_(arg), try_(fn) {}

  // Performs the operation if it can proceed.
  bool TryLocked() const ZI_REQUIRES(chan_->mu_) {
    bool done = try_(chan_, arg_);
    if (done && sent_ != nullptr) *sent_ = !chan_->closed_;
    return done;
  }

  ChanBase* chan_;
  void* arg_;
  TryFn try_;
  bool* sent_ = nullptr;
};

template <class T>
SelectCase OnRecv(Chan<T>& ch, std::optional<T>& out) {
  return SelectCase::Recv(ch, &out);
}
// Receive and discard the value: for signals and ticks whose value is unused.
template <class T>
SelectCase OnReady(Chan<T>& ch) {
  return SelectCase::Recv<T>(ch, nullptr);
}
template <class T>
SelectCase OnSend(Chan<T>& ch, T& value, bool* sent = nullptr) {
  return SelectCase::Send(ch, &value, sent);
}

inline constexpr int kSelectTimeout = -1;

// Blocks until one case can proceed, performs it and returns its index.
// Cases are tried in the order given, so when several are ready the first
// listed wins: list the one that must take priority (a stop signal) first.
inline int Select(std::initializer_list<SelectCase> cases) {
  return SelectImpl(cases.begin(), cases.size(), true, nullptr, 0);
}

// Like Select, but gives up after `timeout` on `clock` and returns
// kSelectTimeout. A timeout of zero or less only polls.
template <class Rep, class Period>
int SelectFor(Clock& clock, std::chrono::duration<Rep, Period> timeout,
              std::initializer_list<SelectCase> cases) {
  return SelectImpl(cases.begin(), cases.size(), true, &clock,
                    std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
}

// Never blocks: performs the first ready case, or returns kSelectTimeout.
inline int TrySelect(std::initializer_list<SelectCase> cases) {
  return SelectImpl(cases.begin(), cases.size(), false, nullptr, 0);
}

}  // namespace zi::base
