// The collector frame: the agent's query comment, the row walk, one pass per
// tick against the test SQL Server (errors reported with their codes at most
// once a minute, check-in marks), the run loop and the task wrapper driven by
// a ticker on a fake clock.
#include "mssql/collector.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "task/launcher.h"
#include "unit/tds/fakeserver.h"

namespace zi::mssql {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tds::testing::FakeServer;

TEST(AgentQueryCommentTest, Table) {
  struct Case {
    std::string delimiters, want;
  } cases[] = {
      {"= ", "/*kxopts=sampleexplain*/ "},
      {"#;", "/*kxopts#sampleexplain*/ "},
      {":", "/*kxopts:sampleexplain*/ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delimiters);
    EXPECT_EQ(AgentQueryComment(c.delimiters), c.want);
  }
  EXPECT_THROW(AgentQueryComment(""), base::Fault);
  EXPECT_EQ(CollectorEnv{}.query_comment, "/*kxopts=sampleexplain*/ ");
}

TEST(ScrubMetricNameComponentTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"PAGEIOLATCH_SH", "pageiolatch_sh"},
      {"  Sales-2024  ", "sales_2024"},
      {"\xc2\xa0tempdb\xe3\x80\x80", "tempdb"},  // Unicode white space trimmed, no "_" left
      {"tempdb-", "tempdb_"},                    // a separator that is not space stays
      {"\xc3\x9cn\xc3\xaf", "n_"},
      {std::string(70, 'X'), std::string(64, 'x')},
      {std::string(63, 'a') + "-b", std::string(63, 'a') + "_"},  // cut after the separator
      {"---", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want);
  }
  EXPECT_EQ(TrimWhiteSpace("\t\xe2\x80\x8a a b \xc2\x85\r\n"), "a b");
  EXPECT_EQ(TrimWhiteSpace(" \xc2 "), "\xc2");  // a broken sequence is not white space
}

// A result set of `rows` rows whose iteration ends with `end_error`; with
// `early_error` the error is on record from the start.
struct FakeRows {
  int rows = 0;
  std::optional<base::Error> end_error;
  bool early_error = false;

  int pos = 0;
  int closes = 0;
  std::optional<base::Error> err;

  bool Next() {
    if (early_error) err = end_error;
    if (pos < rows) {
      ++pos;
      return true;
    }
    err = end_error;
    return false;
  }
  const std::optional<base::Error>& Err() const { return err; }
  base::Result<void> Close() {
    ++closes;
    return {};
  }
};

TEST(RowsLoopTest, Table) {
  const base::Error kServerErr("mssql: deadlock victim", base::ErrorKind::kServer, 1205);
  struct Case {
    std::string what;
    FakeRows rows;
    int fail_at;  // the handler fails on this row (1-based); 0: never
    bool reporter, state;
    int want_calls;
    std::optional<std::string> want_err;
    std::vector<std::string> want_warnings;
    std::string want_status;
  } cases[] = {
      {"every row read", {3}, 0, true, true, 3, std::nullopt, {}, "OK"},
      {"no rows", {0}, 0, true, true, 0, std::nullopt, {}, "OK"},
      {"handler fails on the second row",
       {3},
       2,
       true,
       true,
       2,
       "bad row 2",
       {"t error (): bad row 2"},
       "Error"},
      {"result set ends with an error",
       {2, kServerErr},
       0,
       true,
       true,
       2,
       "mssql: deadlock victim",
       {"t error (1205): mssql: deadlock victim"},
       "Error"},
      {"handler error before the result set's",
       {3, kServerErr, true},
       1,
       true,
       true,
       1,
       "bad row 1",
       {"t error (): bad row 1"},
       "Error"},
      {"no reporter, no state", {3}, 1, false, false, 1, "bad row 1", {}, "Started"},
      {"state only", {1, kServerErr}, 0, false, true, 1, "mssql: deadlock victim", {}, "Error"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::FakeClock clock;
    health::checkin::Table table(clock);
    auto state = table.StartWithTimeout("t", base::Duration(0));
    std::vector<std::string> warnings;
    auto reporter = log::logerr::ErrorState::New(
        "t error", [&](std::string_view l) { warnings.emplace_back(l); },
        {log::logerr::WithDigestor(log::logerr::DigestorCode), log::logerr::WithMaxFramesToLog(0),
         log::logerr::WithUptime([] { return 1u; })});
    int calls = 0;
    auto r = RowsLoop(c.rows, c.reporter ? reporter.get() : nullptr,
                      c.state ? state.get() : nullptr, [&]() -> base::Result<void> {
                        ++calls;
                        if (calls == c.fail_at)
                          return base::Fail("bad row " + std::to_string(calls));
                        return {};
                      });
    EXPECT_EQ(calls, c.want_calls);
    if (c.want_err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), *c.want_err);
    } else {
      EXPECT_TRUE(r);
    }
    EXPECT_EQ(c.rows.closes, 1);
    EXPECT_EQ(warnings, c.want_warnings);
    EXPECT_EQ(state->Get(), c.want_status);
  }
}

// A collector over "SELECT name, n FROM <table>": a gauge "mssql.test.<name>"
// per row with n above 0 and their total; a negative n is a row error.
class CountsBody final : public CollectorBody {
 public:
  explicit CountsBody(std::string table) : sql_("SELECT name, n FROM " + std::move(table)) {}
  std::string_view Name() const override { return "getTestCounts"; }
  std::string_view Sql() const override { return sql_; }
  base::Result<void> Row(const tds::RowIter& rows, telemetry::Sample& sample) override {
    if (auto r = rows.Scan({&name_, &n_}); !r) return r;
    if (n_ < 0) return base::Fail("negative n for " + name_);
    if (n_ > 0) {
      sample.Put("mssql.test." + name_, n_, telemetry::kGauge);
      total_ += n_;
    }
    return {};
  }
  void Finish(telemetry::Sample& sample, log::logerr::ErrorState&) override {
    if (total_ > 0) sample.Put("mssql.test.total", total_, telemetry::kGauge);
    total_ = 0;
  }

 private:
  std::string sql_;
  std::string name_;
  double n_ = 0;
  double total_ = 0;
};

const char* kScenario = R"json({
  "logins": [{"user": "sa", "password": "Passw0rd!"}],
  "queries": [
    {"text": "SELECT name, n FROM counts_ok", "results": [{"columns": [
        {"name": "name", "type": "nvarchar(20)"}, {"name": "n", "type": "float"}],
       "rows": [["a", 1.5], ["b", 2], ["c", 0]]}]},
    {"text": "SELECT name, n FROM counts_zero", "results": [{"columns": [
        {"name": "name", "type": "nvarchar(20)"}, {"name": "n", "type": "float"}],
       "rows": [["a", 0]]}]},
    {"text": "SELECT name, n FROM counts_missing",
     "error": {"number": 208, "message": "Invalid object name 'counts_missing'.", "class": 16}},
    {"text": "SELECT name, n FROM counts_negative", "results": [{"columns": [
        {"name": "name", "type": "nvarchar(20)"}, {"name": "n", "type": "float"}],
       "rows": [["a", 1], ["b", -1], ["c", 3]]}]},
    {"text": "SELECT name, n FROM counts_badtype", "results": [{"columns": [
        {"name": "name", "type": "nvarchar(20)"}, {"name": "n", "type": "nvarchar(20)"}],
       "rows": [["a", "many"]]}]},
    {"text": "SELECT name, n FROM counts_drop", "fault": "drop_mid_result", "results": [{"columns": [
        {"name": "name", "type": "nvarchar(20)"}, {"name": "n", "type": "float"}],
       "rows": [["a", 1], ["b", 2]]}]},
    {"text": "SELECT name, n FROM counts_late_error", "results": [{"columns": [
        {"name": "name", "type": "nvarchar(20)"}, {"name": "n", "type": "float"}],
       "rows": [["a", 1]]},
       {"error": {"number": 1205, "message": "Transaction was deadlocked.", "class": 13}}]}
  ]
})json";

const base::Time kStart = base::Time(seconds(1715000000));

struct Harness {
  FakeServer srv{kScenario};
  std::optional<tds::DB> db;
  base::FakeClock clock{kStart};
  health::checkin::Table table{clock};
  std::vector<std::string> warnings, debugs;
  CollectorEnv env;

  Harness() {
    auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
    if (conn) db.emplace(*conn);
    env.host = 9;
    env.log_warnln = [this](std::string_view l) { warnings.emplace_back(l); };
    env.log_debugln = [this](std::string_view l) { debugs.emplace_back(l); };
    // The process uptime, as the fake clock sees it.
    env.uptime = [this] {
      return 1 + static_cast<uint32_t>(
                     std::chrono::duration_cast<seconds>(clock.Now() - kStart).count());
    };
  }
};

TEST(CollectorTest, PassTable) {
  Harness h;
  ASSERT_NE(h.srv.port(), 0);
  ASSERT_TRUE(h.db);
  struct Case {
    std::string table;
    std::map<std::string, double> want;  // empty: no Sample
    std::string want_status;
    std::string want_warning;  // prefix of the only warning; empty: none
  } cases[] = {
      {"counts_ok",
       {{"mssql.test.a", 1.5}, {"mssql.test.b", 2}, {"mssql.test.total", 3.5}},
       "OK",
       ""},
      {"counts_zero", {}, "OK", ""},
      {"counts_missing",
       {},
       "Error",
       "getTestCounts error (208): mssql: Invalid object name 'counts_missing'."},
      {"counts_negative", {}, "Error", "getTestCounts error (): negative n for b"},
      {"counts_badtype", {}, "Error", "getTestCounts error (): sql: Scan error on column index 1"},
      {"counts_drop", {}, "Error", "getTestCounts error ("},
      {"counts_late_error",
       {},
       "Error",
       "getTestCounts error (1205): mssql: Transaction was deadlocked."},
      // After failures, the same collector works again.
      {"counts_ok",
       {{"mssql.test.a", 1.5}, {"mssql.test.b", 2}, {"mssql.test.total", 3.5}},
       "OK",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    h.warnings.clear();
    auto state = h.table.StartWithTimeout("getTestCounts", base::Duration(0));
    Collector collector(std::make_unique<CountsBody>(c.table), h.env);
    EXPECT_EQ(collector.QueryText(), "/*kxopts=sampleexplain*/ SELECT name, n FROM " + c.table);
    const base::Time tick = h.clock.Now() + milliseconds(999);
    auto sample = collector.Pass(tick, *h.db, *state);
    if (c.want.empty()) {
      EXPECT_FALSE(sample);
    } else {
      ASSERT_TRUE(sample);
      EXPECT_EQ(sample->Host, 9u);
      EXPECT_EQ(sample->Timestamp, 1715000000u);
      std::map<std::string, double> got;
      for (const auto p : sample->Points) {
        EXPECT_EQ(p.Type, telemetry::kGauge) << p.Name;
        got[std::string(p.Name)] = p.Value;
      }
      EXPECT_EQ(got, c.want);
    }
    EXPECT_EQ(state->Get(), c.want_status);
    EXPECT_EQ(h.table.Lookup("getTestCounts")->status, c.want_status);
    if (c.want_warning.empty()) {
      EXPECT_TRUE(h.warnings.empty());
    } else {
      ASSERT_EQ(h.warnings.size(), 1u);
      EXPECT_TRUE(h.warnings[0].starts_with(c.want_warning)) << h.warnings[0];
    }
  }
}

TEST(CollectorTest, RepeatedErrorWarnsOncePerMinute) {
  Harness h;
  ASSERT_TRUE(h.db);
  auto state = h.table.StartWithTimeout("getTestCounts", base::Duration(0));
  Collector collector(std::make_unique<CountsBody>("counts_missing"), h.env);
  const std::string line =
      "getTestCounts error (208): mssql: Invalid object name 'counts_missing'.";
  struct Step {
    int advance_secs;
    size_t warnings, debugs;
  } steps[] = {
      {0, 1, 0},   // uptime 1: first occurrence
      {1, 1, 1},   // uptime 2
      {58, 1, 2},  // uptime 60: still within the minute
      {1, 2, 2},   // uptime 61: a minute after the warning
      {1, 2, 3},
  };
  for (const Step& s : steps) {
    h.clock.Advance(seconds(s.advance_secs));
    SCOPED_TRACE(h.env.uptime());
    EXPECT_FALSE(collector.Pass(h.clock.Now(), *h.db, *state));
    EXPECT_EQ(h.warnings.size(), s.warnings);
    EXPECT_EQ(h.debugs.size(), s.debugs);
    EXPECT_EQ(state->Get(), "Error");
  }
  for (const auto& l : h.warnings) EXPECT_EQ(l, line);
  for (const auto& l : h.debugs) EXPECT_EQ(l, line);
}

TEST(CollectorTest, RunSendsOneSamplePerGoodTick) {
  Harness h;
  ASSERT_TRUE(h.db);
  auto state = h.table.StartWithTimeout("getTestCounts", base::Duration(0));
  Collector collector(std::make_unique<CountsBody>("counts_ok"), h.env);
  base::Chan<base::Time> ticks(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticks.TrySend(kStart + seconds(i)));
  ticks.Close();
  base::Chan<telemetry::Sample> samples(3);
  collector.Run(samples, ticks, *h.db, *state);
  ASSERT_EQ(samples.Len(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    auto s = samples.TryRecv();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Timestamp, 1715000000u + i);
    EXPECT_EQ(s->Points.size(), 3u);
  }
  EXPECT_EQ(state->Get(), "OK");
}

TEST(CollectorTest, RunEndsWhenTheSampleQueueCloses) {
  Harness h;
  ASSERT_TRUE(h.db);
  auto state = h.table.StartWithTimeout("getTestCounts", base::Duration(0));
  Collector collector(std::make_unique<CountsBody>("counts_ok"), h.env);
  base::Chan<base::Time> ticks(2);
  ASSERT_TRUE(ticks.TrySend(kStart));
  ASSERT_TRUE(ticks.TrySend(kStart + seconds(1)));
  base::Chan<telemetry::Sample> samples(1);
  samples.Close();
  collector.Run(samples, ticks, *h.db, *state);  // returns although `ticks` stays open
  EXPECT_EQ(ticks.Len(), 1u);                    // the second tick was never taken
}

// A collector in the task launcher's frame with a real ticker on a fake
// clock and the test server: a tick brings a Sample; stopping the ticker ends
// the task, which leaves the ticker and exits its check-in state.
TEST(CollectorTaskTest, TicksUntilTheTickerStops) {
  Harness h;
  ASSERT_TRUE(h.db);
  base::FakeClock clock(kStart + milliseconds(300));
  auto ticker = polytick::New(clock, seconds(1), seconds(1));
  base::Chan<telemetry::Sample> samples(4);
  base::Signal running;
  Collector collector(std::make_unique<CountsBody>("counts_ok"), h.env);
  std::thread task([&] {
    task::Run({.name = "getTestCounts", .checkins = &h.table, .ticker = ticker.get()},
              [&](task::Context& ctx) {
                EXPECT_TRUE(ticker->IsSubscribed("getTestCounts"));
                base::Chan<base::Time>& ticks = ctx.Ticks();
                running.Fire();
                collector.Run(samples, ticks, *h.db, ctx.State());
              });
  });
  running.Wait();
  clock.WaitForTimers(1);  // the ticker waits for the next whole second
  clock.Advance(milliseconds(700));
  auto s = samples.Recv();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Timestamp, 1715000001u);
  EXPECT_EQ(s->Points.size(), 3u);
  EXPECT_EQ(h.table.Lookup("getTestCounts")->status, "OK");
  ticker->Stop();
  task.join();
  EXPECT_FALSE(ticker->IsSubscribed("getTestCounts"));
  EXPECT_TRUE(ticker->FinishCh().Fired());
  EXPECT_EQ(h.table.Lookup("getTestCounts")->status, "ExitedOK");
}

}  // namespace
}  // namespace zi::mssql
