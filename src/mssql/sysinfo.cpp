/*
 * Builds the query and its scan targets from one column table. SortedColumns feeds both BuildSql
 * and the constructor, so the n-th selected expression lands in the n-th destination. Row then
 * scans into columns_ and copies the usable values to the sample.
 */
#include "mssql/sysinfo.h"

#include <algorithm>

namespace zi::mssql {

namespace {

struct Column {
  std::string_view name;
  uint8_t type;
};

// Levels, except the process times, which only grow.
constexpr Column kColumns[] = {
    {"committed_kb", telemetry::kGauge},
    {"committed_target_kb", telemetry::kGauge},
    {"max_workers_count", telemetry::kGauge},
    {"ms_ticks", telemetry::kGauge},
    {"process_kernel_time_ms", telemetry::kDelta},
    {"process_user_time_ms", telemetry::kDelta},
    {"scheduler_count", telemetry::kGauge},
    {"scheduler_total_count", telemetry::kGauge},
    {"sqlserver_start_time_ms_ticks", telemetry::kGauge},
};

// Sorting here, not in the table, keeps the statement and the scan in step wherever a new entry is
// added to kColumns.
std::vector<ColumnDesc> SortedColumns() {
  std::vector<ColumnDesc> out;
  for (const Column& c : kColumns) out.push_back({std::string(c.name), c.type, std::nullopt});
  std::sort(out.begin(), out.end(),
            [](const ColumnDesc& a, const ColumnDesc& b) { return a.expr < b.expr; });
  return out;
}

std::string BuildSql() {
  std::string sql = "SELECT ";
  const std::vector<ColumnDesc> columns = SortedColumns();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sql += ", ";
    sql += columns[i].expr;
  }
  return sql + " FROM sys.dm_os_sys_info";
}

}  // namespace

const std::string kOsSysInfoSql = BuildSql();

OsSysInfo::OsSysInfo() : columns_(SortedColumns()) {
  // Each destination holds the address of a value inside columns_, so that vector must not grow or
  // be reordered afterwards.
  for (ColumnDesc& c : columns_) dests_.emplace_back(&c.value);
}

base::Result<void> OsSysInfo::Row(const tds::RowIter& rows, telemetry::Sample& sample) {
  if (auto r = rows.Scan(dests_); !r) return r;
  for (const ColumnDesc& c : columns_) {
    // A NULL column has no value and is skipped, as is 0; the remaining columns are still
    // reported.
    if (c.value && *c.value > 0) sample.Put("mssql.status." + c.expr, *c.value, c.metric_type);
  }
  return {};
}

void GetOsSysInfo(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                  tds::DB& db, health::checkin::State& state, const CollectorEnv& env) {
  Collector c(std::make_unique<OsSysInfo>(), env);
  c.Run(samples, ticks, db, state);
}

}  // namespace zi::mssql
