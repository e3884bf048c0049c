/*
 * Turns each wait row into two points and adds it to running totals, which become two more points
 * at the end. BeforeQuery has to run before a tick's rows and Finish after them, because the
 * totals live in the object between calls.
 */
#include "mssql/waits.h"

namespace zi::mssql {

void WaitCategories::BeforeQuery() {
  total_count_ = 0;
  total_time_ms_ = 0;
}

base::Result<void> WaitCategories::Row(const tds::RowIter& rows, telemetry::Sample& sample) {
  if (auto r = rows.Scan({&wait_type_, &count_, &time_ms_}); !r) return r;
  AddRow(wait_type_, count_, time_ms_, sample);
  return {};
}

void WaitCategories::AddRow(std::string_view wait_type, double count, double time_ms,
                            telemetry::Sample& sample) {
  std::string component = ScrubMetricNameComponent(wait_type);
  // A name with nothing left after scrubbing yields no points and is left out of the totals too.
  if (component.empty()) return;
  const std::string prefix = "mssql.waiting_tasks." + component;
  sample.Put(prefix + ".count", count, telemetry::kDelta);
  // The server counts milliseconds and the metric is in microseconds: 12 becomes 12000.
  sample.Put(prefix + ".time_us", time_ms * 1000, telemetry::kDelta);
  total_count_ += count;
  total_time_ms_ += time_ms;
}

void WaitCategories::Finish(telemetry::Sample& sample, log::logerr::ErrorState& errors) {
  // Tested before the totals are added, since they would make the sample non-empty.
  if (sample.Points.empty()) {
    errors.Update(base::Error("no waits"));
    return;
  }
  sample.Put("mssql.waiting_tasks.count", total_count_, telemetry::kDelta);
  sample.Put("mssql.waiting_tasks.time_us", total_time_ms_ * 1000, telemetry::kDelta);
}

void GetWaitCategories(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                       tds::DB& db, health::checkin::State& state, const CollectorEnv& env) {
  Collector c(std::make_unique<WaitCategories>(), env);
  c.Run(samples, ticks, db, state);
}

}  // namespace zi::mssql
