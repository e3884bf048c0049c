// The system-information collector: the statement built from the column
// table, and single-row ticks against the test SQL Server (present values
// only, the failed-tick rules of a single-row result).
#include "mssql/sysinfo.h"

#include <gtest/gtest.h>

#include "unit/mssql/collector_harness.h"

namespace zi::mssql {
namespace {

using testing::CollectorHarness;
using testing::Point;
using testing::Points;
using testing::PointsOf;
using testing::ResultSet;
using testing::Scenario;

// Checks the statement and metric types that OsSysInfo declares, and what a Collector makes of its
// single-row result. In the server tests, SysInfoColumns and Rows build the answer,
// CollectorHarness supplies the database, environment, state and captured warnings, and one tick
// is run per case. A usable value becomes a point named "mssql.status." plus its column name. A
// tick that yields no point gives no Sample and sets the state to Error.
constexpr uint8_t kD = telemetry::kDelta;
constexpr uint8_t kG = telemetry::kGauge;

TEST(OsSysInfoTest, StatementText) {
  EXPECT_EQ(kOsSysInfoSql,
            "SELECT committed_kb, committed_target_kb, max_workers_count, ms_ticks, "
            "process_kernel_time_ms, process_user_time_ms, scheduler_count, "
            "scheduler_total_count, sqlserver_start_time_ms_ticks FROM sys.dm_os_sys_info");
  // An empty environment is enough, because only the name and the query text are read and no tick
  // runs.
  Collector c(std::make_unique<OsSysInfo>(), CollectorEnv{});
  EXPECT_EQ(c.Name(), "getOsSysInfo");
  EXPECT_EQ(c.QueryText(), "/*kxopts=sampleexplain*/ " + kOsSysInfoSql);
  OsSysInfo body;
  std::vector<std::pair<std::string, uint8_t>> types;
  // The order matters as well as the types: the pairs must come in the order of the SELECT list.
  // The two process times are deltas, the other seven columns gauges.
  for (const ColumnDesc& d : body.Columns()) types.emplace_back(d.expr, d.metric_type);
  EXPECT_EQ(types, (std::vector<std::pair<std::string, uint8_t>>{
                       {"committed_kb", kG},
                       {"committed_target_kb", kG},
                       {"max_workers_count", kG},
                       {"ms_ticks", kG},
                       {"process_kernel_time_ms", kD},
                       {"process_user_time_ms", kD},
                       {"scheduler_count", kG},
                       {"scheduler_total_count", kG},
                       {"sqlserver_start_time_ms_ticks", kG},
                   }));
}

// Borrows ResultSet with no rows just to get its "columns" part. The type of process_user_time_ms
// can be changed so that one case can send text where a number is expected.
nlohmann::json SysInfoColumns(const std::string& user_time_type = "bigint") {
  return ResultSet({{"committed_kb", "bigint"},
                    {"committed_target_kb", "bigint"},
                    {"max_workers_count", "int"},
                    {"ms_ticks", "bigint"},
                    {"process_kernel_time_ms", "bigint"},
                    {"process_user_time_ms", user_time_type},
                    {"scheduler_count", "int"},
                    {"scheduler_total_count", "int"},
                    {"sqlserver_start_time_ms_ticks", "bigint"}},
                   nlohmann::json::array())["columns"];
}

// Wraps the rows as a list holding one result set, the form in which Scenario takes its results.
nlohmann::json Rows(const nlohmann::json& rows, const std::string& user_time_type = "bigint") {
  return {{{"columns", SysInfoColumns(user_time_type)}, {"rows", rows}}};
}

// Zero, negative and NULL values give no point. In the second case the first row leaves only 7 for
// process_user_time_ms, and the second row, all ones, must add nothing. When no value at all is
// usable the tick fails, yet without a warning.
TEST(OsSysInfoTest, TicksAgainstServer) {
  struct Case {
    std::string what;
    nlohmann::json results;
    Points want;  // empty: no Sample
    std::string want_status;
    // The parentheses hold the server's error number: 300 for the refused query, and empty for
    // errors raised on the client side, such as no rows or a failed scan. Column index 5 counts
    // from zero and is process_user_time_ms.
    std::string want_warning;  // prefix of the only warning; empty: none
  } cases[] = {
      {"every column; a zero is left out",
       Rows({{4194304, 0, 512, 123456789, 1500, 2500, 4, 13, 1000}}),
       {Point("mssql.status.committed_kb", 4194304, kG),
        Point("mssql.status.max_workers_count", 512, kG),
        Point("mssql.status.ms_ticks", 123456789, kG),
        Point("mssql.status.process_kernel_time_ms", 1500, kD),
        Point("mssql.status.process_user_time_ms", 2500, kD),
        Point("mssql.status.scheduler_count", 4, kG),
        Point("mssql.status.scheduler_total_count", 13, kG),
        Point("mssql.status.sqlserver_start_time_ms_ticks", 1000, kG)},
       "OK",
       ""},
      {"NULLs and negative values are left out; the first row only",
       Rows({{nullptr, nullptr, -1, nullptr, nullptr, 7, nullptr, nullptr, nullptr},
             {1, 1, 1, 1, 1, 1, 1, 1, 1}}),
       {Point("mssql.status.process_user_time_ms", 7, kD)},
       "OK",
       ""},
      {"no usable value fails the tick",
       Rows({{nullptr, 0, 0, nullptr, nullptr, 0, nullptr, nullptr, -5}}),
       {},
       "Error",
       ""},
      {"no row",
       Rows(nlohmann::json::array()),
       {},
       "Error",
       "getOsSysInfo error (): sql: no rows in result set"},
      {"a value that is not a number",
       Rows({{1, 1, 1, 1, 1, "many", 1, 1, 1}}, "nvarchar(10)"),
       {},
       "Error",
       "getOsSysInfo error (): sql: Scan error on column index 5"},
      {"a failed query",
       {{{"error",
          {{"number", 300},
           {"message", "VIEW SERVER STATE permission was denied."},
           {"class", 14}}}}},
       {},
       "Error",
       "getOsSysInfo error (300): mssql: VIEW SERVER STATE permission was denied."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new harness per case keeps the state and the warnings of one case out of the next.
    CollectorHarness h(Scenario(kOsSysInfoSql, c.results), kOsSysInfoName);
    ASSERT_TRUE(h.db);
    Collector collector(std::make_unique<OsSysInfo>(), h.env);
    auto got = h.Run(collector, 1);
    if (c.want.empty()) {
      // A failed tick must send no Sample at all, not one without points.
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 1u);
      // Host and timestamp are the same for every successful case, so they do not depend on the
      // row.
      EXPECT_EQ(got[0].Host, 77u);
      EXPECT_EQ(got[0].Timestamp, 1715000000u);
      EXPECT_EQ(PointsOf(got[0]), c.want);
    }
    EXPECT_EQ(h.state->Get(), c.want_status);
    if (c.want_warning.empty()) {
      EXPECT_TRUE(h.warnings.empty());
    } else {
      // Exactly one warning is required before the first is read.
      ASSERT_EQ(h.warnings.size(), 1u);
      // Only the beginning is compared, which leaves the remaining detail of the scan error open.
      EXPECT_TRUE(h.warnings[0].starts_with(c.want_warning)) << h.warnings[0];
    }
  }
}

}  // namespace
}  // namespace zi::mssql
