// The system-information collector ("getOsSysInfo"): reads the single row of
// sys.dm_os_sys_info once a tick and reports its memory, worker, scheduler
// and time columns as "mssql.status.<column>". Columns are nullable; only
// values that are present and above 0 become points. A row without any
// usable value, or no row at all, fails the tick (check-in state Error).
//
// Thread-safety: an OsSysInfo belongs to the one task that runs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mssql/collector.h"

namespace zi::mssql {

inline constexpr std::string_view kOsSysInfoName = "getOsSysInfo";

// One column of the query.
struct ColumnDesc {
  std::string expr;             // the column expression, also the metric's last component
  uint8_t metric_type;          // telemetry::kGauge or kDelta
  std::optional<double> value;  // this tick's scanned value
};

// The statement after AgentQueryComment: the columns in byte order of their
// names.
extern const std::string kOsSysInfoSql;

class OsSysInfo final : public CollectorBody {
 public:
  OsSysInfo();
  // The scan destinations point into the body itself.
  OsSysInfo(const OsSysInfo&) = delete;
  OsSysInfo& operator=(const OsSysInfo&) = delete;

  std::string_view Name() const override { return kOsSysInfoName; }
  std::string_view Sql() const override { return kOsSysInfoSql; }
  Shape ResultShape() const override { return Shape::kSingleRow; }
  base::Result<void> Row(const tds::RowIter& rows, telemetry::Sample& sample) override;

  const std::vector<ColumnDesc>& Columns() const { return columns_; }

 private:
  std::vector<ColumnDesc> columns_;
  // Where each column is scanned into, built once.
  std::vector<tds::Dest> dests_;
};

// The collector: runs until `ticks` closes (see Collector::Run).
void GetOsSysInfo(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                  tds::DB& db, health::checkin::State& state, const CollectorEnv& env);

}  // namespace zi::mssql
