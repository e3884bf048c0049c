/*
 * Keeps the latest value per name, with its update time, under a mutex; Sample reports the fresh
 * entries and erases the stale ones as it goes.
 */
#include "aggregator/metricpool.h"

namespace zi::aggregator::metricpool {

void TimedPool::Update(const std::string& name, uint8_t type, double value) {
  base::Time now = clock_.Now();
  base::MutexLock lock(mu_);
  entries_.insert_or_assign(name, Entry{type, value, now});
}

telemetry::Sample TimedPool::Sample() {
  base::Time now = clock_.Now();
  telemetry::Sample s{host_, telemetry::ts::Now(clock_), {}};
  base::MutexLock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // With a 60 s timeout, an entry updated at 40 s is still sent at 99 s and erased at 100 s.
    if (it->second.updated > now - timeout_) {
      s.Put(it->first, it->second.value, it->second.type);
      ++it;
    } else {
      it = entries_.erase(it);
    }
  }
  return s;
}

}  // namespace zi::aggregator::metricpool
