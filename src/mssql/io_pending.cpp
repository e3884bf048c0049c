/*
 * Turns rows of an I/O type and a pending count into one gauge per type plus a total. Row scans
 * into members and hands them to AddRow, which adds to total_; Finish must follow the last row, as
 * it writes that sum.
 */
#include "mssql/io_pending.h"

namespace zi::mssql {

base::Result<void> IoPending::Row(const tds::RowIter& rows, telemetry::Sample& sample) {
  if (auto r = rows.Scan({&io_type_, &pending_}); !r) return r;
  AddRow(io_type_, pending_, sample);
  return {};
}

void IoPending::AddRow(std::string_view io_type, double pending, telemetry::Sample& sample) {
  // The negated form drops NaN as well as zero and negative counts.
  if (!(pending > 0)) return;
  std::string component = ScrubMetricNameComponent(io_type);
  if (component.empty()) return;
  sample.Put("mssql.io_pending." + component + ".count", pending, telemetry::kGauge);
  total_ += pending;
}

void IoPending::Finish(telemetry::Sample& sample, log::logerr::ErrorState&) {
  if (sample.Points.empty()) return;
  sample.Put("mssql.io_pending.count", total_, telemetry::kGauge);
}

void GetIoPending(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                  tds::DB& db, health::checkin::State& state, const CollectorEnv& env) {
  Collector c(std::make_unique<IoPending>(), env);
  c.Run(samples, ticks, db, state);
}

}  // namespace zi::mssql
