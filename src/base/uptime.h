// The process uptime counter: whole seconds since the process started,
// starting at 1, so after n whole seconds (n >= 1) it reads n.
//
// It is derived from the clock on each read rather than counted by a thread
// that adds 1 per tick: a counting thread falls behind whenever it misses a
// tick on a busy machine, and this gives the same readings without a thread.
// Readings never go backwards, even if the wall clock is set back.
//
// Thread-safety: Seconds() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace zi::base {

class Uptime {
 public:
  // Starts counting on `clock` now. `clock` must outlive this object.
  explicit Uptime(Clock& clock) : clock_(clock), start_(clock.Now()) {}
  Uptime(const Uptime&) = delete;
  Uptime& operator=(const Uptime&) = delete;

  uint32_t Seconds();

 private:
  Clock& clock_;
  const Time start_;
  std::atomic<uint32_t> highest_{1};
};

}  // namespace zi::base

namespace zi::base::uptime {

// Starts the process-wide counter on `clock`; later calls do nothing.
// Process initialisation calls it once with the real clock.
void Start(base::Clock& clock);
// The process-wide counter; 1 before Start.
uint32_t Get();

}  // namespace zi::base::uptime
