#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

namespace zi::telemetry {
namespace {

TEST(ScrubMetricNameComponent, Examples) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Page life expectancy", "page_life_expectancy"},
      {"  SQLServer:Buffer Manager  ", "sqlserver_buffer_manager_"},
      {"__a..b__", "a_b_"},
      {"Avg. Wait Time (ms)", "avg_wait_time_ms_"},
      {"kx-mssql-metrics", "kx_mssql_metrics"},
      {"zi-zadez-ovurevo", "zi_zadez_ovurevo"},
      {"", ""},
      {" ._-:()", ""},
      {"What?", "what?"},
      {"\xc3\x9cn\xc3\xaf", "n_"},  // Ünï: each multi-byte character is at most one '_'
      {"LCK_M_X", "lck_m_x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want);
  }
}

TEST(Sample, PointsAndEquality) {
  Sample s{7, 1000, {}};
  s.Put("mssql.io_pending.count", 3, kGauge);
  s.Put("mssql.deadlocks.total.count", 1, kCount);
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("mssql.io_pending.count"));
  EXPECT_FALSE(s.Has("mssql.io_pending"));
  EXPECT_EQ(s.Points.at("mssql.io_pending.count").Name, "mssql.io_pending.count");

  // A name put again keeps one point, with the last value and type.
  s.Put("mssql.io_pending.count", 5, kDelta);
  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_EQ(s.Points.at("mssql.io_pending.count"), (Specimen{"mssql.io_pending.count", 5, kDelta}));

  Specimen a{"x", 1.5, kGauge};
  EXPECT_EQ(a, (Specimen{"x", 1.5, kGauge}));
  EXPECT_NE(a, (Specimen{"x", 1.5, kDelta}));
  Observation o{7, "x", 1.5, kGauge, 1000, 0};
  EXPECT_EQ(o, (Observation{7, "x", 1.5, kGauge, 1000, 0}));
  EXPECT_NE(o, (Observation{7, "x", 1.5, kGauge, 1001, 0}));
  EXPECT_EQ(kCount, 0x63);
  EXPECT_EQ(kDelta, 0x64);
  EXPECT_EQ(kGauge, 0x67);
  EXPECT_EQ(kDuration, 0x74);
}

}  // namespace
}  // namespace zi::telemetry
