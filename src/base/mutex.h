// Mutex, TimedMutex and their scoped locks: std::mutex and std::timed_mutex
// with the annotations Clang's thread-safety analysis needs (libstdc++'s
// types carry none), so that every ZI_GUARDED_BY member is checked. Including
// this header brings the annotation macros (base/thread_annotations.h).
//
//   base::Mutex mu_;  // guards count_; a leaf
//   int count_ ZI_GUARDED_BY(mu_) = 0;
//   void Add() {
//     base::MutexLock lock(mu_);
//     ++count_;
//   }
//
// MutexLock holds the mutex for its whole scope. UniqueLock may let go of it
// early and take it back (Unlock, Lock), and is the one to use with a
// std::condition_variable (so no condition_variable_any is needed): pass it
// native(), the std::unique_lock over the wrapped std::mutex. A wait lets go
// of the mutex while it sleeps and holds it again when it returns, so to the
// analysis it stays held across the wait. A wait's predicate runs under the
// mutex, but is a lambda the analysis checks on its own: annotate it ZI_REQUIRES(mu_).
//
// Thread-safety: a Mutex or TimedMutex is shared between threads (that is its
// purpose); a MutexLock or UniqueLock belongs to the thread that made it.
#pragma once

#include <chrono>
#include <mutex>

#include "base/thread_annotations.h"

namespace zi::base {

class ZI_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ZI_ACQUIRE() { mu_.lock(); }
  void Unlock() ZI_RELEASE() { mu_.unlock(); }
  bool TryLock() ZI_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis that the caller holds this mutex where it cannot see
  // so itself: the mutex was taken under another name (an object guarded by
  // its owner's mutex, reached from the owner). Checks nothing at run time.
  void AssertHeld() const ZI_ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// A mutex whose Lock can give up after a while (the logger's, which a fatal
// exit must not wait on for ever).
class ZI_CAPABILITY("mutex") TimedMutex {
 public:
  TimedMutex() = default;
  TimedMutex(const TimedMutex&) = delete;
  TimedMutex& operator=(const TimedMutex&) = delete;

  void Lock() ZI_ACQUIRE() { mu_.lock(); }
  void Unlock() ZI_RELEASE() { mu_.unlock(); }
  bool TryLock() ZI_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Waits at most `timeout` for the mutex; true when it was taken.
  template <class Rep, class Period>
  bool TryLockFor(std::chrono::duration<Rep, Period> timeout) ZI_TRY_ACQUIRE(true) {
    return mu_.try_lock_for(timeout);
  }

 private:
  std::timed_mutex mu_;
};

// Holds a Mutex or TimedMutex from construction to destruction.
template <class M>
class ZI_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mu) ZI_ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() ZI_RELEASE() { mu_.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  M& mu_;
};

// Holds a Mutex from construction until Unlock or destruction; Lock takes it
// again. native() is for std::condition_variable only.
class ZI_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) ZI_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() ZI_RELEASE() = default;
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Unlock() ZI_RELEASE() { lock_.unlock(); }
  void Lock() ZI_ACQUIRE() { lock_.lock(); }
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace zi::base
