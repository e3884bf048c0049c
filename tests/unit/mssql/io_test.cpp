// The pending-I/O and file-I/O collectors: statements, what rows add, and
// whole ticks against the test SQL Server.
#include <gtest/gtest.h>

#include "mssql/database_metrics.h"
#include "mssql/io_pending.h"
#include "unit/mssql/collector_harness.h"

namespace zi::mssql {
namespace {

using testing::CollectorHarness;
using testing::Point;
using testing::Points;
using testing::PointsOf;
using testing::ResultSet;
using testing::Scenario;

// Shorthand for the kind of each expected point. Pending requests are a momentary level, so they
// are gauges. The sums from sys.dm_io_virtual_file_stats keep growing while the server runs, so
// those points are deltas.
constexpr uint8_t kD = telemetry::kDelta;
constexpr uint8_t kG = telemetry::kGauge;

// Rows as JSON text: a brace list of two-element lists would read as an
// object.
nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

TEST(IoPendingTest, StatementText) {
  EXPECT_EQ(kIoPendingSql,
            "SELECT io_type, SUM(io_pending) FROM sys.dm_io_pending_io_requests GROUP BY io_type");
  // A default CollectorEnv is enough here, because name and query text are read without running a
  // tick or opening a connection.
  Collector c(std::make_unique<IoPending>(), CollectorEnv{});
  EXPECT_EQ(c.Name(), "getIoPending");
  EXPECT_EQ(c.QueryText(), "/*kxopts=sampleexplain*/ " + std::string(kIoPendingSql));
}

TEST(IoPendingTest, TicksAgainstServer) {
  // Traced through the first case: 3 + 1 gives the total 4. In the second, "---" leaves no usable
  // name, so its 5 is missing from the total too, which stays 2. In the third, both rows end up as
  // "disk": the point keeps the later 3, while the total adds 2 + 3 = 5.
  struct Case {
    std::string what;
    nlohmann::json rows;
    // An empty set means that even a total of 0 must not be sent.
    Points want;  // empty: no Sample
  } cases[] = {
      {"pending requests by type and their total",
       J(R"([["disk", 3], ["network", 1]])"),
       {Point("mssql.io_pending.disk.count", 3, kG), Point("mssql.io_pending.network.count", 1, kG),
        Point("mssql.io_pending.count", 4, kG)}},
      {"zero sums and unusable types are left out",
       J(R"([["disk", 0], ["---", 5], ["Network ", 2]])"),
       {Point("mssql.io_pending.network.count", 2, kG), Point("mssql.io_pending.count", 2, kG)}},
      {"types that scrub alike: the later row's point, both in the total",
       J(R"([["Disk", 2], ["disk", 3]])"),
       {Point("mssql.io_pending.disk.count", 3, kG), Point("mssql.io_pending.count", 5, kG)}},
      {"nothing pending", nlohmann::json::array(), {}},
      {"only zero sums", J(R"([["disk", 0]])"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh harness per case keeps log lines and check-in state of one case out of the next. The
    // second column has no name because the statement gives SUM(io_pending) no alias.
    CollectorHarness h(
        Scenario(kIoPendingSql, {ResultSet({{"io_type", "nvarchar(60)"}, {"", "bigint"}}, c.rows)}),
        kIoPendingName);
    ASSERT_TRUE(h.db);
    Collector collector(std::make_unique<IoPending>(), h.env);
    auto got = h.Run(collector, 2);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 2u);  // the second tick's total starts at 0 again
      // A total carried over between ticks would show up here: the first case would read 8 instead
      // of 4 in the second sample.
      for (const auto& s : got) EXPECT_EQ(PointsOf(s), c.want);
    }
    // An idle server is a normal, silent tick.
    EXPECT_TRUE(h.warnings.empty());
    EXPECT_TRUE(h.debugs.empty());
    EXPECT_EQ(h.state->Get(), "OK");
  }
}

TEST(DatabaseMetricsTest, StatementText) {
  // None of the columns has an alias, so the rows below are matched by position: 0 is the name, 1
  // the overall stall, 2 to 4 the read side and 5 to 7 the write side. Reordering the statement
  // means reordering the test rows as well.
  EXPECT_EQ(kDatabaseMetricsSql,
            "SELECT ISNULL(db_name(database_id),''), SUM(io_stall), SUM(num_of_reads), "
            "SUM(num_of_bytes_read), SUM(io_stall_read_ms), SUM(num_of_writes), "
            "SUM(num_of_bytes_written), SUM(io_stall_write_ms) FROM "
            "sys.dm_io_virtual_file_stats(NULL, NULL) GROUP BY database_id");
  Collector c(std::make_unique<DatabaseMetrics>(), CollectorEnv{});
  EXPECT_EQ(c.Name(), "getDatabaseMetrics");
  EXPECT_EQ(c.QueryText(), "/*kxopts=sampleexplain*/ " + std::string(kDatabaseMetricsSql));
}

// The seven points of one database.
Points DbPoints(const std::string& db, double stall, double reads, double bytes_read,
                double read_stall, double writes, double bytes_written, double write_stall) {
  // The caller passes the name already scrubbed, such as "sales_2024" for "Sales-2024". Stall
  // times come from the server in milliseconds and are expected in microseconds, so a stall of 7
  // becomes 7000. Fields that are 0 still get a point once the database itself is kept.
  const std::string p = "host.dbs." + db;
  return {Point(p + ".stall_us", stall * 1000, kD),
          Point(p + ".reads.tput", reads, kD),
          Point(p + ".reads.bytes", bytes_read, kD),
          Point(p + ".reads.stall_us", read_stall * 1000, kD),
          Point(p + ".writes.tput", writes, kD),
          Point(p + ".writes.bytes", bytes_written, kD),
          Point(p + ".writes.stall_us", write_stall * 1000, kD)};
}

Points Merge(std::initializer_list<Points> parts) {
  // The parts passed in belong to different databases, so no point name occurs twice and the order
  // of merging does not matter.
  Points out;
  for (const Points& p : parts) out.insert(p.begin(), p.end());
  return out;
}

TEST(DatabaseMetricsTest, TicksAgainstServer) {
  // What keeps a row is its read and write counts: "model" with 0 reads and 0 writes is dropped
  // despite its bytes and stalls, while "tempdb" with 4 writes stays. Names that scrub alike are
  // summed, unlike in IoPending where the later point wins: reads of 2 and 20 give 22, stalls of 1
  // and 10 give 11000 microseconds.
  struct Case {
    std::string what;
    nlohmann::json rows;  // name, io_stall, reads, bytes read, read stall, writes, bytes, stall
    Points want;          // empty: no Sample
  } cases[] = {
      {"one database",
       {{"Sales-2024", 7, 10, 81920, 5, 0, 0, 0}},
       DbPoints("sales_2024", 7, 10, 81920, 5, 0, 0, 0)},
      {"writes only count; no name, no reads nor writes, unusable names are left out",
       {{"tempdb", 3, 0, 0, 0, 4, 4096, 3},
        {"", 9, 9, 9, 9, 9, 9, 9},
        {"model", 2, 0, 100, 1, 0, 100, 1},
        {"---", 9, 9, 9, 9, 9, 9, 9}},
       DbPoints("tempdb", 3, 0, 0, 0, 4, 4096, 3)},
      {"names that scrub alike add up field by field",
       {{"Sales 2024", 1, 2, 3, 4, 5, 6, 7},
        {"sales-2024", 10, 20, 30, 40, 50, 60, 70},
        {"master", 1, 1, 1, 1, 1, 1, 1}},
       Merge({DbPoints("sales_2024", 11, 22, 33, 44, 55, 66, 77),
              DbPoints("master", 1, 1, 1, 1, 1, 1, 1)})},
      {"no database with I/O", {{"model", 1, 0, 0, 0, 0, 0, 0}}, {}},
      {"no rows", nlohmann::json::array(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CollectorHarness h(Scenario(kDatabaseMetricsSql, {ResultSet({{"", "nvarchar(128)"},
                                                                 {"", "bigint"},
                                                                 {"", "bigint"},
                                                                 {"", "bigint"},
                                                                 {"", "bigint"},
                                                                 {"", "bigint"},
                                                                 {"", "bigint"},
                                                                 {"", "bigint"}},
                                                                c.rows)}),
                       kDatabaseMetricsName);
    ASSERT_TRUE(h.db);
    Collector collector(std::make_unique<DatabaseMetrics>(), h.env);
    auto got = h.Run(collector, 2);
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 2u);  // the table is rebuilt every tick: no doubling
      // Although marked as deltas, the points carry the server's totals as read: both ticks see
      // the same rows and must yield equal values, not zeros the second time.
      for (const auto& s : got) EXPECT_EQ(PointsOf(s), c.want);
    }
    EXPECT_TRUE(h.warnings.empty());
    EXPECT_EQ(h.state->Get(), "OK");
  }
}

// The good "master" row comes first on purpose for this check: it has been read by the time "shop"
// fails, and still must not be sent.
TEST(DatabaseMetricsTest, RowErrorDropsTheTick) {
  // A NULL sum cannot be a number: the walk stops and the tick sends nothing.
  CollectorHarness h(
      Scenario(kDatabaseMetricsSql,
               {ResultSet({{"", "nvarchar(128)"},
                           {"", "bigint"},
                           {"", "bigint"},
                           {"", "bigint"},
                           {"", "bigint"},
                           {"", "bigint"},
                           {"", "bigint"},
                           {"", "bigint"}},
                          {{"master", 1, 1, 1, 1, 1, 1, 1}, {"shop", 1, nullptr, 1, 1, 1, 1, 1}})}),
      kDatabaseMetricsName);
  ASSERT_TRUE(h.db);
  Collector collector(std::make_unique<DatabaseMetrics>(), h.env);
  EXPECT_TRUE(h.Run(collector, 1).empty());
  // This has to be a fatal assertion, since the next check indexes the first warning.
  ASSERT_EQ(h.warnings.size(), 1u);
  // Column indexes count from 0, so index 2 is SUM(num_of_reads), where the row holds its null.
  // Only the start of the message is compared, which leaves the rest of the scan error's wording
  // open.
  EXPECT_TRUE(
      h.warnings[0].starts_with("getDatabaseMetrics error (): sql: Scan error on column "
                                "index 2"))
      << h.warnings[0];
  EXPECT_EQ(h.state->Get(), "Error");
}

}  // namespace
}  // namespace zi::mssql
