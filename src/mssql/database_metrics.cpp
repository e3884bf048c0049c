/*
 * Sums file I/O rows per database and turns the totals into metric points. BeforeQuery must empty
 * the map ahead of each query; Row then scans each result row and passes it to AddRow, and Finish
 * writes out what was gathered.
 */
#include "mssql/database_metrics.h"

namespace zi::mssql {

// Map entries start at zero, so a field left out here would be reported as 0 even for a single
// row.
VirtualFileStatsRow& VirtualFileStatsRow::operator+=(const VirtualFileStatsRow& o) {
  io_stall += o.io_stall;
  num_of_reads += o.num_of_reads;
  num_of_bytes_read += o.num_of_bytes_read;
  io_stall_read_ms += o.io_stall_read_ms;
  num_of_writes += o.num_of_writes;
  num_of_bytes_written += o.num_of_bytes_written;
  io_stall_write_ms += o.io_stall_write_ms;
  return *this;
}

base::Result<void> DatabaseMetrics::Row(const tds::RowIter& rows, telemetry::Sample&) {
  VirtualFileStatsRow& s = stats_;
  // The targets must follow the column order of kDatabaseMetricsSql.
  if (auto r = rows.Scan({&db_name_, &s.io_stall, &s.num_of_reads, &s.num_of_bytes_read,
                          &s.io_stall_read_ms, &s.num_of_writes, &s.num_of_bytes_written,
                          &s.io_stall_write_ms});
      !r)
    return r;
  AddRow(db_name_, stats_);
  return {};
}

void DatabaseMetrics::AddRow(std::string_view db_name, const VirtualFileStatsRow& stats) {
  if (db_name.empty()) return;
  if (!(stats.num_of_reads > 0) && !(stats.num_of_writes > 0)) return;
  std::string component = ScrubMetricNameComponent(db_name);
  // An empty component would produce names such as "host.dbs..stall_us".
  if (component.empty()) return;
  // Two names sharing a component, with 10 and 5 reads, are reported as 15.
  dbs_[component] += stats;
}

void DatabaseMetrics::Finish(telemetry::Sample& sample, log::logerr::ErrorState&) {
  for (const auto& [db, s] : dbs_) {
    const std::string p = "host.dbs." + db;
    // Stalls arrive in milliseconds, so 12 becomes 12000; counts and bytes are not scaled.
    sample.Put(p + ".stall_us", s.io_stall * 1000, telemetry::kDelta);
    sample.Put(p + ".reads.tput", s.num_of_reads, telemetry::kDelta);
    sample.Put(p + ".reads.bytes", s.num_of_bytes_read, telemetry::kDelta);
    sample.Put(p + ".reads.stall_us", s.io_stall_read_ms * 1000, telemetry::kDelta);
    sample.Put(p + ".writes.tput", s.num_of_writes, telemetry::kDelta);
    sample.Put(p + ".writes.bytes", s.num_of_bytes_written, telemetry::kDelta);
    sample.Put(p + ".writes.stall_us", s.io_stall_write_ms * 1000, telemetry::kDelta);
  }
}

void GetDatabaseMetrics(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                        tds::DB& db, health::checkin::State& state, const CollectorEnv& env) {
  Collector c(std::make_unique<DatabaseMetrics>(), env);
  c.Run(samples, ticks, db, state);
}

}  // namespace zi::mssql
