// The performance-counter collector ("getOsPerformanceCounters"): reads
// sys.dm_os_performance_counters once a tick and reports each counter as
// "mssql.perf_counters.<object>.<counter>[.bytes]".
//
// The server sums the instances of a counter (databases, memory nodes, wait
// categories) so that one row per object, counter and type comes back. Raw
// counts (types 65536 and 65792) are levels and go out as `g`; counters and
// bulk counts (272696320, 272696576) only grow and go out as `d`. Counters in
// kilobytes are sent in bytes.
//
// Thread-safety: an OsPerformanceCounters and its counter-name cache belong
// to the one task that runs them; the free functions are pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "mssql/collector.h"

namespace zi::mssql {

inline constexpr std::string_view kOsPerformanceCountersName = "getOsPerformanceCounters";

// The statement after AgentQueryComment.
extern const std::string kOsPerformanceCountersSql;

// The metric-name component of a performance object: the part after the
// first ":" (the whole text without one), trimmed and scrubbed, so that
// "SQLServer:Buffer Manager" and "MSSQL$INST1:Buffer Manager" both give
// "buffer_manager".
std::string DigestObjectName(std::string_view object_name);

// A counter name's metric-name component and unit component ("Data File(s)
// Size (KB)" gives "data_files_size" and "kb"). Names the rules reject (a
// parenthesis anywhere but in a final unit, an empty name) give two empty
// texts; the unit is empty when the name has none.
std::pair<std::string, std::string> DigestCounterName(std::string_view counter_name);

// DigestCounterName remembered per raw name. The server's set of counter
// names is finite, so nothing is ever evicted.
class CounterNameCache {
 public:
  // The components of `raw`; parsed only the first time `raw` is seen.
  const std::pair<std::string, std::string>& Get(const std::string& raw);
  size_t size() const { return cache_.size(); }
  // How many names were parsed (cache misses).
  uint64_t parsed() const { return parsed_; }

 private:
  std::unordered_map<std::string, std::pair<std::string, std::string>> cache_;
  uint64_t parsed_ = 0;
};

// The collector's body: row handler and the "didn't find any counter" check.
class OsPerformanceCounters final : public CollectorBody {
 public:
  std::string_view Name() const override { return kOsPerformanceCountersName; }
  std::string_view Sql() const override { return kOsPerformanceCountersSql; }
  base::Result<void> Row(const tds::RowIter& rows, telemetry::Sample& sample) override;
  void Finish(telemetry::Sample& sample, log::logerr::ErrorState& errors) override;

  // Adds the point of one row to `sample` (or nothing when the row is
  // skipped): the part of Row after the scan.
  void AddRow(const std::string& object_name, const std::string& counter_name, double value,
              int64_t cntr_type, telemetry::Sample& sample);

  const CounterNameCache& Names() const { return names_; }

 private:
  CounterNameCache names_;
  // Scan variables, reused for every row.
  std::string object_name_;
  std::string counter_name_;
  double value_ = 0;
  int64_t cntr_type_ = 0;
};

// The collector: runs until `ticks` closes (see Collector::Run).
void GetOsPerformanceCounters(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                              tds::DB& db, health::checkin::State& state, const CollectorEnv& env);

}  // namespace zi::mssql
