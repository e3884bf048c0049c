// The buffer-pool collector: its statement, its points, and the automatic
// switch-off, timed on a clock that moves on by a set step each time the
// collector reads it (once before the query, once after the Sample went on
// the queue), so that every run takes exactly that step.
#include "mssql/buffer_descriptors.h"

#include <gtest/gtest.h>

#include "task/launcher.h"
#include "unit/mssql/collector_harness.h"

namespace zi::mssql {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::CollectorHarness;
using testing::Point;
using testing::Points;
using testing::PointsOf;
using testing::ResultSet;
using testing::Scenario;

class SteppingClock final : public base::Clock {
 public:
  explicit SteppingClock(base::Duration step) : step_(step) {}
  base::Time Now() const override {
    base::Time t = now_;
    now_ += step_;
    return t;
  }
  std::unique_ptr<base::Timer> NewTimer(base::Duration d) override { return fake_.NewTimer(d); }
  std::unique_ptr<base::Ticker> NewTicker(base::Duration p) override { return fake_.NewTicker(p); }

 private:
  base::Duration step_;
  mutable base::Time now_ = base::Time(seconds(1715000000));
  base::FakeClock fake_;
};

TEST(BufferDescriptorsTest, StatementText) {
  EXPECT_EQ(kBufferDescriptorsSql,
            "SELECT page_type, COUNT(*) FROM sys.dm_os_buffer_descriptors WHERE "
            "database_id<>32767 GROUP BY page_type");
  SteppingClock clock(milliseconds(1));
  Collector c(std::make_unique<BufferDescriptors>("auto", clock), CollectorEnv{});
  EXPECT_EQ(c.Name(), "getBufferDescriptors");
  EXPECT_EQ(c.QueryText(), "/*kxopts=sampleexplain*/ " + kBufferDescriptorsSql);
}

// Rows as JSON text: a brace list of two-element lists would read as an
// object.
const nlohmann::json kPages = nlohmann::json::parse(
    R"([["DATA_PAGE", 1200], ["INDEX_PAGE", 300], ["IAM_PAGE", 0], ["---", 4]])");
const Points kPagePoints = {
    Point("mssql.buffer_descriptors.data_page.count", 1200, telemetry::kGauge),
    Point("mssql.buffer_descriptors.index_page.count", 300, telemetry::kGauge)};

nlohmann::json PagesResult(const nlohmann::json& rows) {
  return ResultSet({{"page_type", "nvarchar(60)"}, {"", "int"}}, rows);
}

TEST(BufferDescriptorsTest, SwitchOff) {
  const nlohmann::json kFailure = {
      {{"error", {{"number", 297}, {"message", "No permission."}, {"class", 16}}}}};
  struct Case {
    std::string what;
    std::string option;
    base::Duration run;
    nlohmann::json results;
    size_t ticks;
    size_t want_samples, want_left;
    std::string want_status;
    std::vector<std::string> want_warnings;
  } cases[] = {
      {"eleven runs above the limit: off after the eleventh",
       "auto",
       milliseconds(600),
       PagesResult(kPages),
       15,
       11,
       4,
       "Warn",
       {"OS Buffer Descriptor metrics is taking too long (avg 600ms); disabled"}},
      {"a first run above ten seconds: off at once",
       "auto",
       seconds(11),
       PagesResult(kPages),
       15,
       1,
       14,
       "Warn",
       {"OS Buffer Descriptor metrics is taking too long (11s); disabled"}},
      {"runs of exactly the limits go on",
       "auto",
       milliseconds(500),
       PagesResult(kPages),
       15,
       15,
       0,
       "OK",
       {}},
      {"a tick without a point is timed too",
       "auto",
       milliseconds(600),
       PagesResult(nlohmann::json::array()),
       15,
       0,
       4,
       "Warn",
       {"OS Buffer Descriptor metrics is taking too long (avg 600ms); disabled"}},
      {"failed ticks are not timed", "auto", seconds(11), kFailure, 15, 0, 0, "Error", {}},
      {"runs that take no time are not counted",
       "auto",
       base::Duration(0),
       PagesResult(kPages),
       15,
       15,
       0,
       "OK",
       {}},
      {"\"true\" never switches off",
       "true",
       seconds(11),
       PagesResult(kPages),
       15,
       15,
       0,
       "OK",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CollectorHarness h(Scenario(kBufferDescriptorsSql, c.results), kBufferDescriptorsName);
    ASSERT_TRUE(h.db);
    SteppingClock clock(c.run);
    Collector collector(std::make_unique<BufferDescriptors>(c.option, clock, h.env.log_warnln),
                        h.env);
    size_t left = 0;
    auto got = h.Run(collector, c.ticks, &left);
    EXPECT_EQ(got.size(), c.want_samples);
    for (const auto& s : got) EXPECT_EQ(PointsOf(s), kPagePoints);
    EXPECT_EQ(left, c.want_left);
    EXPECT_EQ(h.state->Get(), c.want_status);
    // The failed query's warning is the error reporter's; only the
    // switch-off lines are checked here.
    std::vector<std::string> switch_off;
    for (const auto& w : h.warnings) {
      if (w.starts_with("OS Buffer")) switch_off.push_back(w);
    }
    EXPECT_EQ(switch_off, c.want_warnings);
  }
}

// The task as the agent starts it: once switched off, the task ends and its
// check-in state records the warning at the exit.
TEST(BufferDescriptorsTest, TaskEndsWithWarn) {
  CollectorHarness h(Scenario(kBufferDescriptorsSql, PagesResult(kPages)), kBufferDescriptorsName);
  ASSERT_TRUE(h.db);
  SteppingClock clock(seconds(12));
  base::Chan<base::Time> ticks(3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticks.TrySend(testing::kFirstTick + seconds(i)));
  base::Chan<telemetry::Sample> samples(3);
  task::Run({.name = std::string(kBufferDescriptorsName), .checkins = &h.table},
            [&](task::Context& ctx) {
              GetBufferDescriptors(samples, ticks, *h.db, ctx.State(), h.env, "auto", clock);
            });
  EXPECT_EQ(samples.Len(), 1u);
  EXPECT_EQ(ticks.Len(), 2u);  // ended without waiting for the queue to close
  EXPECT_EQ(h.table.Lookup(kBufferDescriptorsName)->status, "ExitedWarn");
  EXPECT_EQ(h.warnings, (std::vector<std::string>{
                            "OS Buffer Descriptor metrics is taking too long (12s); disabled"}));
}

}  // namespace
}  // namespace zi::mssql
