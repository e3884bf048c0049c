// The wait collector: its statement, what one row adds, the per-tick totals,
// and whole ticks against the test SQL Server.
#include "mssql/waits.h"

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

constexpr uint8_t kD = telemetry::kDelta;

TEST(WaitCategoriesTest, StatementText) {
  EXPECT_EQ(kWaitCategoriesSql,
            "SELECT wait_type, waiting_tasks_count, wait_time_ms FROM sys.dm_os_wait_stats WHERE "
            "waiting_tasks_count > 0");
  Collector c(std::make_unique<WaitCategories>(), CollectorEnv{});
  EXPECT_EQ(c.Name(), "getWaitCategories");
  EXPECT_EQ(c.QueryText(), "/*kxopts=sampleexplain*/ " + std::string(kWaitCategoriesSql));
}

// A tick's totals start from zero even when the previous tick's row walk
// failed before Finish.
TEST(WaitCategoriesTest, TotalsStartAtZeroEveryTick) {
  WaitCategories body;
  auto errors = log::logerr::ErrorState::New("t error", [](std::string_view) {}, {});
  telemetry::Sample broken;
  body.BeforeQuery();
  body.AddRow("LCK_M_X", 100, 200, broken);  // the walk fails after this row: no Finish
  telemetry::Sample s;
  body.BeforeQuery();
  body.AddRow("LCK_M_S", 2, 3, s);
  body.Finish(s, *errors);
  EXPECT_EQ(PointsOf(s), (Points{Point("mssql.waiting_tasks.lck_m_s.count", 2, kD),
                                 Point("mssql.waiting_tasks.lck_m_s.time_us", 3000, kD),
                                 Point("mssql.waiting_tasks.count", 2, kD),
                                 Point("mssql.waiting_tasks.time_us", 3000, kD)}));
}

struct Wait {
  std::string type;
  int64_t count, ms;
};

std::string WaitScenario(const std::vector<Wait>& waits) {
  nlohmann::json rows = nlohmann::json::array();
  for (const Wait& w : waits) rows.push_back({w.type, w.count, w.ms});
  return Scenario(kWaitCategoriesSql, {ResultSet({{"wait_type", "nvarchar(128)"},
                                                  {"waiting_tasks_count", "bigint"},
                                                  {"wait_time_ms", "bigint"}},
                                                 rows)});
}

TEST(WaitCategoriesTest, TicksAgainstServer) {
  const std::string long_type(70, 'W');
  struct Case {
    std::string what;
    std::vector<Wait> rows;
    Points want;  // empty: no Sample
    std::vector<std::string> warnings;
  } cases[] = {
      {"waits and their totals",
       {{"PAGEIOLATCH_SH", 10, 25}, {"CXPACKET", 4, 100}},
       {Point("mssql.waiting_tasks.pageiolatch_sh.count", 10, kD),
        Point("mssql.waiting_tasks.pageiolatch_sh.time_us", 25000, kD),
        Point("mssql.waiting_tasks.cxpacket.count", 4, kD),
        Point("mssql.waiting_tasks.cxpacket.time_us", 100000, kD),
        Point("mssql.waiting_tasks.count", 14, kD),
        Point("mssql.waiting_tasks.time_us", 125000, kD)},
       {}},
      {"types that scrub alike: the later row's points, both in the totals",
       {{"LCK_M_S", 1, 2}, {"  lck m s  ", 3, 4}},
       {Point("mssql.waiting_tasks.lck_m_s.count", 3, kD),
        Point("mssql.waiting_tasks.lck_m_s.time_us", 4000, kD),
        Point("mssql.waiting_tasks.count", 4, kD), Point("mssql.waiting_tasks.time_us", 6000, kD)},
       {}},
      {"a long type is cut to 64 bytes; a type without a usable byte is skipped",
       {{long_type, 1, 1}, {" -- ", 50, 50}},
       {Point("mssql.waiting_tasks." + std::string(64, 'w') + ".count", 1, kD),
        Point("mssql.waiting_tasks." + std::string(64, 'w') + ".time_us", 1000, kD),
        Point("mssql.waiting_tasks.count", 1, kD), Point("mssql.waiting_tasks.time_us", 1000, kD)},
       {}},
      {"only unusable types", {{"---", 5, 5}}, {}, {"getWaitCategories error (): no waits"}},
      {"no rows", {}, {}, {"getWaitCategories error (): no waits"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CollectorHarness h(WaitScenario(c.rows), kWaitCategoriesName);
    ASSERT_TRUE(h.db);
    Collector collector(std::make_unique<WaitCategories>(), h.env);
    auto got = h.Run(collector, 2);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      // The second tick reports the same totals: nothing carries over.
      ASSERT_EQ(got.size(), 2u);
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Host, 77u);
        EXPECT_EQ(got[i].Timestamp, 1715000000u + i);
        EXPECT_EQ(PointsOf(got[i]), c.want);
      }
    }
    EXPECT_EQ(h.warnings, c.warnings);
    EXPECT_EQ(h.debugs.size(), c.warnings.size());  // the repeat within the minute
    EXPECT_EQ(h.state->Get(), "OK");
  }
}

TEST(WaitCategoriesTest, FailedQueryMarksError) {
  CollectorHarness h(
      Scenario(kWaitCategoriesSql, {{{"error",
                                      {{"number", 297},
                                       {"message", "The user does not have permission."},
                                       {"class", 16}}}}}),
      kWaitCategoriesName);
  ASSERT_TRUE(h.db);
  Collector collector(std::make_unique<WaitCategories>(), h.env);
  EXPECT_TRUE(h.Run(collector, 1).empty());
  EXPECT_EQ(h.warnings, (std::vector<std::string>{
                            "getWaitCategories error (297): mssql: The user does not have "
                            "permission."}));
  EXPECT_EQ(h.state->Get(), "Error");
}

}  // namespace
}  // namespace zi::mssql
