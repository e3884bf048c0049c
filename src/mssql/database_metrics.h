// The file-I/O collector ("getDatabaseMetrics"): reads
// sys.dm_io_virtual_file_stats once a tick, summed per database, and reports
// each database's cumulative reads, writes, bytes and stall times (all `d`,
// stalls in microseconds):
//
//   host.dbs.<db>.stall_us
//   host.dbs.<db>.reads.tput     .reads.bytes    .reads.stall_us
//   host.dbs.<db>.writes.tput    .writes.bytes   .writes.stall_us
//
// A database without a name, or that has neither read nor written, is left
// out. Databases whose names scrub to the same component are added together
// field by field, so that no one overwrites another's totals.
//
// Thread-safety: a DatabaseMetrics belongs to the one task that runs it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "mssql/collector.h"

namespace zi::mssql {

inline constexpr std::string_view kDatabaseMetricsName = "getDatabaseMetrics";

// The statement after AgentQueryComment.
inline constexpr std::string_view kDatabaseMetricsSql =
    "SELECT ISNULL(db_name(database_id),''), SUM(io_stall), SUM(num_of_reads), "
    "SUM(num_of_bytes_read), SUM(io_stall_read_ms), SUM(num_of_writes), "
    "SUM(num_of_bytes_written), SUM(io_stall_write_ms) FROM sys.dm_io_virtual_file_stats(NULL, "
    "NULL) GROUP BY database_id";

// One database's file statistics, as the server sums them (milliseconds for
// the stalls).
struct VirtualFileStatsRow {
  double io_stall = 0;
  double num_of_reads = 0;
  double num_of_bytes_read = 0;
  double io_stall_read_ms = 0;
  double num_of_writes = 0;
  double num_of_bytes_written = 0;
  double io_stall_write_ms = 0;

  VirtualFileStatsRow& operator+=(const VirtualFileStatsRow& o);
};

class DatabaseMetrics final : public CollectorBody {
 public:
  std::string_view Name() const override { return kDatabaseMetricsName; }
  std::string_view Sql() const override { return kDatabaseMetricsSql; }
  void BeforeQuery() override { dbs_.clear(); }
  base::Result<void> Row(const tds::RowIter& rows, telemetry::Sample& sample) override;
  // Stores the points of every database gathered from the rows.
  void Finish(telemetry::Sample& sample, log::logerr::ErrorState& errors) override;

  // The part of Row after the scan.
  void AddRow(std::string_view db_name, const VirtualFileStatsRow& stats);

 private:
  // Scan variables, reused for every row.
  std::string db_name_;
  VirtualFileStatsRow stats_;
  // This tick's databases by name component.
  std::map<std::string, VirtualFileStatsRow> dbs_;
};

// The collector: runs until `ticks` closes (see Collector::Run).
void GetDatabaseMetrics(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                        tds::DB& db, health::checkin::State& state, const CollectorEnv& env);

}  // namespace zi::mssql
