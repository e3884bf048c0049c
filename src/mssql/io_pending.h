// The pending-I/O collector ("getIoPending"): reads
// sys.dm_io_pending_io_requests once a tick and reports the I/O requests
// still pending, by I/O type, and their total, all as levels:
//
//   mssql.io_pending.<io type>.count
//   mssql.io_pending.count
//
// A server with nothing pending sends nothing for the tick, silently: that
// is the usual state of an idle server, not a fault.
//
// Thread-safety: an IoPending belongs to the one task that runs it.
#pragma once

#include <string>
#include <string_view>

#include "mssql/collector.h"

namespace zi::mssql {

inline constexpr std::string_view kIoPendingName = "getIoPending";

// The statement after AgentQueryComment.
inline constexpr std::string_view kIoPendingSql =
    "SELECT io_type, SUM(io_pending) FROM sys.dm_io_pending_io_requests GROUP BY io_type";

class IoPending final : public CollectorBody {
 public:
  std::string_view Name() const override { return kIoPendingName; }
  std::string_view Sql() const override { return kIoPendingSql; }
  void BeforeQuery() override { total_ = 0; }
  base::Result<void> Row(const tds::RowIter& rows, telemetry::Sample& sample) override;
  // Adds the total when a point came out.
  void Finish(telemetry::Sample& sample, log::logerr::ErrorState& errors) override;

  // The part of Row after the scan.
  void AddRow(std::string_view io_type, double pending, telemetry::Sample& sample);

 private:
  // Scan variables, reused for every row.
  std::string io_type_;
  double pending_ = 0;
  // This tick's total.
  double total_ = 0;
};

// The collector: runs until `ticks` closes (see Collector::Run).
void GetIoPending(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                  tds::DB& db, health::checkin::State& state, const CollectorEnv& env);

}  // namespace zi::mssql
