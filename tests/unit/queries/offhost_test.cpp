// The off-host query task: its ways out (no dedicated handle, a poller that
// ends on its own, a shutdown) and a tick through the ticker against the
// test SQL Server.
#include "queries/offhost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/mutex.h"
#include "unit/tds/fakeserver.h"

namespace zi::queries {
namespace {

using nlohmann::json;

// Builds the script for the fake SQL Server: one login and two known query texts. With
// watermark_fails the first query answers with an error, which makes the poller end on its own.
std::string Scenario(bool watermark_fails) {
  json watermark = {{"text", std::string(kStartWatermarkSql)}};
  if (watermark_fails) {
    watermark["error"] = {{"number", 297}, {"message", "permission denied"}};
  } else {
    watermark["results"] = {{{"columns", {{{"name", "t"}, {"type", "datetime"}}}},
                             {"rows", {{"2024-05-01T10:00:00"}}}}};
  }
  json stats_cols = json::array();
  for (auto [n, t] : {std::pair{"sql_handle", "varbinary(64)"},
                      {"statement_start_offset", "int"},
                      {"statement_end_offset", "int"},
                      {"query_hash", "varchar(64)"},
                      {"creation_time", "datetime"},
                      {"last_execution_time", "datetime"},
                      {"execution_count", "bigint"},
                      {"total_worker_time", "bigint"}}) {
    stats_cols.push_back({{"name", n}, {"type", t}});
  }
  // The statistics query returns columns but no rows. That is enough for a sample:
  // TicksUntilShutdown finds host.totals.queries.tput in it.
  json stats = {{"text", std::string(kQueryStatsSql)},
                {"results", {{{"columns", stats_cols}, {"rows", json::array()}}}}};
  json s = {{"logins", {{{"user", "sa"}, {"password", "Passw0rd!"}}}},
            {"queries", {watermark, stats}}};
  return s.dump();
}

struct Fixture {
  // Declared first because the table and the ticker are built on it; state in turn needs the
  // table.
  base::FakeClock clock;
  health::checkin::Table table{clock};
  // With a negative offset the first tick comes one interval after the start, not at the next
  // whole second, so advancing the clock by one second produces it.
  std::shared_ptr<polytick::Ticker> ticker =
      polytick::New(clock, std::chrono::seconds(1), base::Duration(-1));
  base::Chan<telemetry::Sample> samples{10};
  std::atomic<int> interrupts{0};
  base::Mutex mu;
  std::vector<std::string> warnings ZI_GUARDED_BY(mu);
  std::shared_ptr<health::checkin::State> state =
      table.StartWithTimeout(kQueryMetricsName, base::Duration(0));

  // The result holds plain pointers and callbacks into this fixture, so the fixture must outlive
  // the task that uses it.
  OffHostTaskDeps Deps(std::function<base::Result<std::shared_ptr<tds::DB>>()> open) {
    OffHostTaskDeps d;
    d.open_db = std::move(open);
    d.ticker = ticker.get();
    d.samples = &samples;
    d.env.clock = &clock;
    d.env.log_info = [](std::string_view) {};
    d.env.collector.log_warnln = [](std::string_view) {};
    d.env.collector.log_debugln = [](std::string_view) {};
    d.env.collector.uptime = [] { return 1u; };
    d.self_interrupt = [this] { ++interrupts; };
    d.log_warn = [this](std::string_view l) {
      base::MutexLock lock(mu);
      warnings.emplace_back(l);
    };
    return d;
  }
  std::vector<std::string> Warnings() {
    base::MutexLock lock(mu);
    return warnings;
  }
  std::string Recorded() {
    auto r = table.Lookup(kQueryMetricsName);
    return r ? r->status : "";
  }
};

// Captures the server by reference, so it must still exist when the function is called. Each call
// creates a new DB.
std::function<base::Result<std::shared_ptr<tds::DB>>()> OpenOn(tds::testing::FakeServer& srv) {
  return [&srv]() -> base::Result<std::shared_ptr<tds::DB>> {
    auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
    if (!conn) return std::unexpected(conn.error());
    return std::make_shared<tds::DB>(*conn);
  };
}

// With no handle the task gives up at once, so it can run on the test's own thread without any
// tick.
TEST(OffHostQueryTaskTest, NoDedicatedHandle) {
  Fixture f;
  RunOffHostQueryTask(f.state, f.Deps([]() -> base::Result<std::shared_ptr<tds::DB>> {
    return base::Fail("login failed");
  }));
  EXPECT_EQ(f.Warnings(), std::vector<std::string>{std::string(kNoDedicatedConnection)});
  EXPECT_EQ(f.interrupts.load(), 1);
  EXPECT_EQ(f.Recorded(), "Exited");  // after Error, not ExitedOK
  EXPECT_FALSE(f.ticker->IsSubscribed(std::string(kQueryMetricsName)));
  EXPECT_EQ(f.samples.Len(), 0u);
}

// The clock is never advanced: the failing watermark query ends the poller before it needs a tick.
// Nobody asked for a shutdown, so the task warns and interrupts the agent once.
TEST(OffHostQueryTaskTest, PollerEndingOnItsOwnStopsTheAgent) {
  tds::testing::FakeServer srv(Scenario(/*watermark_fails=*/true));
  ASSERT_NE(srv.port(), 0);
  Fixture f;
  RunOffHostQueryTask(f.state, f.Deps(OpenOn(srv)));
  EXPECT_EQ(f.Warnings(), std::vector<std::string>{std::string(kExitedUnexpectedly)});
  EXPECT_EQ(f.interrupts.load(), 1);
  EXPECT_EQ(f.Recorded(), "Exited");
  EXPECT_FALSE(f.ticker->IsSubscribed(std::string(kQueryMetricsName)));
}

TEST(OffHostQueryTaskTest, TicksUntilShutdown) {
  tds::testing::FakeServer srv(Scenario(/*watermark_fails=*/false));
  ASSERT_NE(srv.port(), 0);
  Fixture f;
  std::shared_ptr<tds::DB> opened;
  // Keeps a second reference to the handle, so the test can check afterwards that the task closed
  // it. It is set on the task's thread and read only after join, so it needs no lock.
  auto open = [&]() -> base::Result<std::shared_ptr<tds::DB>> {
    auto db = OpenOn(srv)();
    if (db) opened = *db;
    return db;
  };
  // Needs a thread of its own, because the task returns only after the ticker stops.
  std::thread task([&] { RunOffHostQueryTask(f.state, f.Deps(open)); });
  while (!f.ticker->IsSubscribed(std::string(kQueryMetricsName))) std::this_thread::yield();
  // The ticker must have set its timer, and the task must have subscribed, before the clock moves;
  // otherwise this one advance could pass without a tick reaching the task.
  f.clock.WaitForTimers(1);
  f.clock.Advance(std::chrono::seconds(1));
  auto sample = f.samples.Recv();
  ASSERT_TRUE(sample.has_value());
  EXPECT_TRUE(sample->Has("host.totals.queries.tput"));
  // Stopping the ticker is the orderly way out, so unlike the two tests above there is no warning
  // and no interrupt.
  f.ticker->Stop();
  task.join();
  EXPECT_EQ(f.interrupts.load(), 0);
  EXPECT_TRUE(f.Warnings().empty());
  EXPECT_EQ(f.Recorded(), "ExitedOK");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->GetStats().open, 0);  // closed on the way out
  EXPECT_FALSE(opened->Ping().has_value());
}

}  // namespace
}  // namespace zi::queries
