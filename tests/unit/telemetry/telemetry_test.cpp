#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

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

TEST(PointSet, ManyNamesKeepOrderAndEachNameOnce) {
  // Enough names to regrow the index several times, each put twice: the
  // second put must find the first however the index has been rebuilt since.
  PointSet set;
  const int n = 5000;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < n; ++i) set.Put("m." + std::to_string(i), i + round, kGauge);
  }
  ASSERT_EQ(set.size(), size_t(n));
  int i = 0;
  for (const auto p : set) {
    EXPECT_EQ(p.Name, "m." + std::to_string(i)) << i;
    EXPECT_EQ(p.Value, i + 1) << i;
    ++i;
  }
  EXPECT_EQ(i, n);
  EXPECT_FALSE(set.Contains("m." + std::to_string(n)));
  EXPECT_FALSE(set.Contains("m"));
}

TEST(PointSet, NamesThatShareBytesStayApart) {
  // Prefixes, an empty name and an embedded NUL are all distinct names.
  const std::string names[] = {"", "a", "ab", "a.b", std::string("a\0b", 3), "b"};
  PointSet set;
  double v = 0;
  for (const auto& n : names) set.Put(n, ++v, kCount);
  ASSERT_EQ(set.size(), std::size(names));
  v = 0;
  for (const auto& n : names) {
    auto p = set.Find(n);
    ASSERT_TRUE(p.has_value()) << n;
    EXPECT_EQ(p->Name, n);
    EXPECT_EQ(p->Value, ++v);
  }
}

TEST(PointSet, AppendedPointsAreFoundAndReplacedLikePutOnes) {
  // A mix: put, then appended, then put again; every lookup and replacement
  // must see the appended points whether or not the table has been built.
  PointSet set;
  set.Put("p.0", 0, kGauge);
  for (int i = 1; i <= 300; ++i) set.Append("a." + std::to_string(i), i, kGauge);
  EXPECT_EQ(set.size(), 301u);
  ASSERT_TRUE(set.Find("a.300").has_value()) << "found before any table covers it";
  EXPECT_EQ(set.Find("a.300")->Value, 300);
  EXPECT_TRUE(set.Contains("p.0"));
  EXPECT_FALSE(set.Contains("a.301"));

  set.Put("a.150", -1, kDelta);  // replaces in place
  set.Put("p.1", 1, kGauge);
  EXPECT_EQ(set.size(), 302u);
  EXPECT_EQ(set.at("a.150"), (Specimen{"a.150", -1, kDelta}));
  set.Append("a.301", 301, kGauge);
  EXPECT_EQ(set.at("a.301").Value, 301);
  std::vector<std::string> order;
  for (const auto p : set) order.emplace_back(p.Name);
  ASSERT_EQ(order.size(), 303u);
  EXPECT_EQ(order[0], "p.0");
  EXPECT_EQ(order[150], "a.150");
  EXPECT_EQ(order[301], "p.1");
  EXPECT_EQ(order[302], "a.301");
}

TEST(PointSet, AtClearAndReserve) {
  PointSet a;
  a.Reserve(4, 64);
  a.Put("x", 1, kGauge);
  a.Put("y", 2, kDelta);

  EXPECT_EQ(a.at("y"), (Specimen{"y", 2, kDelta}));
  try {
    a.at("z");
    ADD_FAILURE() << "at() of a missing name must throw";
  } catch (const std::out_of_range& e) {
    EXPECT_NE(std::string(e.what()).find("\"z\""), std::string::npos) << e.what();
  }

  a.Clear();
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(a.Contains("x"));
  a.Put("x", 3, kGauge);
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(a.at("x").Value, 3);
}

}  // namespace
}  // namespace zi::telemetry
