// The wait collector ("getWaitCategories"): reads sys.dm_os_wait_stats once
// a tick and reports, for every wait type that has occurred since the server
// started, its cumulative number of waits and wait time, plus both totals:
//
//   mssql.waiting_tasks.<wait type>.count    waits            d
//   mssql.waiting_tasks.<wait type>.time_us  wait time in µs  d
//   mssql.waiting_tasks.count                all waits        d
//   mssql.waiting_tasks.time_us              all wait time    d
//
// Two wait types that scrub to the same component overwrite each other's
// points but both count in the totals. A server without any wait reports
// "no waits" through the error reporter and sends nothing.
//
// Thread-safety: a WaitCategories belongs to the one task that runs it.
#pragma once

#include <string>
#include <string_view>

#include "mssql/collector.h"

namespace zi::mssql {

inline constexpr std::string_view kWaitCategoriesName = "getWaitCategories";

// The statement after AgentQueryComment.
inline constexpr std::string_view kWaitCategoriesSql =
    "SELECT wait_type, waiting_tasks_count, wait_time_ms FROM sys.dm_os_wait_stats "
    "WHERE waiting_tasks_count > 0";

class WaitCategories final : public CollectorBody {
 public:
  std::string_view Name() const override { return kWaitCategoriesName; }
  std::string_view Sql() const override { return kWaitCategoriesSql; }
  void BeforeQuery() override;
  base::Result<void> Row(const tds::RowIter& rows, telemetry::Sample& sample) override;
  // Adds the totals, or reports "no waits" when no point came out.
  void Finish(telemetry::Sample& sample, log::logerr::ErrorState& errors) override;

  // The part of Row after the scan.
  void AddRow(std::string_view wait_type, double count, double time_ms, telemetry::Sample& sample);

 private:
  // Scan variables, reused for every row.
  std::string wait_type_;
  double count_ = 0;
  double time_ms_ = 0;
  // This tick's totals.
  double total_count_ = 0;
  double total_time_ms_ = 0;
};

// The collector: runs until `ticks` closes (see Collector::Run).
void GetWaitCategories(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                       tds::DB& db, health::checkin::State& state, const CollectorEnv& env);

}  // namespace zi::mssql
