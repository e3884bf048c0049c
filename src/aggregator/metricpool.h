// metricpool: the latest value of each metric, written whenever a reader of
// an outside source (CloudWatch, enhanced monitoring) learns one, and turned
// into a Sample when its owner asks. Metrics not updated within the time-out
// are dropped, so a source that went quiet stops being reported.
//
// Thread-safety: Update and Sample may be called from any thread; one mutex
// (taken alone) guards the entries.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/mutex.h"
#include "telemetry/telemetry.h"

namespace zi::aggregator::metricpool {

class Pool {
 public:
  virtual ~Pool() = default;
  virtual telemetry::Sample Sample() = 0;
  virtual void Update(const std::string& name, uint8_t type, double value) = 0;
};

class TimedPool final : public Pool {
 public:
  // `clock` must outlive the pool. The agent uses a 360-second time-out.
  TimedPool(uint64_t host, base::Duration timeout, base::Clock& clock)
      : host_(host), timeout_(timeout), clock_(clock) {}

  // Creates or refreshes the entry, stamped with the clock's current time.
  void Update(const std::string& name, uint8_t type, double value) override;
  // The entries updated strictly after now - timeout, as points of a Sample
  // stamped now; older entries are removed for good.
  telemetry::Sample Sample() override;

 private:
  struct Entry {
    uint8_t type;
    double value;
    base::Time updated;
  };
  const uint64_t host_;
  const base::Duration timeout_;
  base::Clock& clock_;
  base::Mutex mu_;  // guards entries_; a leaf
  std::unordered_map<std::string, Entry> entries_ ZI_GUARDED_BY(mu_);
};

}  // namespace zi::aggregator::metricpool
