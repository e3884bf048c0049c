// The variables sender: the last-queued map, Go's map text, the debounce
// (a send 5 base ticks after the latest map, at most 10 postponements, the
// "hammered" line once), failed sends kept for the next tick, the exits,
// and the task on a real ticker.
#include "mssql/sendvars.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/serviceapi/fake_serviceapi.h"
#include "log/log.h"
#include "support/fake_subscriber.h"
#include "support/logtext.h"

namespace zi::mssql {
namespace {

using showall::Vars;
using std::chrono::seconds;

TEST(GoMapTextTest, Table) {
  // Keys come out sorted whatever the order given, and nothing is quoted, so a space inside a key
  // or value looks the same as the one between entries.
  EXPECT_EQ(GoMapText({}), "map[]");
  EXPECT_EQ(GoMapText({{"b", "2"}, {"a", "x y"}}), "map[a:x y b:2]");
  EXPECT_EQ(GoMapText({{"max degree of parallelism", "0"}}), "map[max degree of parallelism:0]");
}

TEST(LastQueuedTest, RecordsEverythingAndFiltersUnchangedOnRequest) {
  LastQueued last;
  // Record stores the whole map and returns the part that counts as queued. With the filter on,
  // {a:1, b:3} after {a:1, b:2} returns just b.
  EXPECT_EQ(last.Record({{"a", "1"}, {"b", "2"}}, true), (Vars{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(last.Record({{"a", "1"}, {"b", "3"}}, true), (Vars{{"b", "3"}}));
  EXPECT_EQ(last.Record({{"a", "1"}}, true), Vars{});
  // Without the filter every entry counts, known or not.
  EXPECT_EQ(last.Record({{"a", "1"}, {"c", "4"}}, false), (Vars{{"a", "1"}, {"c", "4"}}));
  // Names absent from a later map are kept: b was last seen in the second call and still reads 3.
  EXPECT_EQ(last.Snapshot(), (Vars{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(&DefaultLastQueued(), &DefaultLastQueued());
}

// A subscription that follows the ticker's period rules, one base tick at a
// time, without a ticker: BaseTick says whether the tick was delivered.
class SimSubscriber : public polytick::Subscriber {
 public:
  base::Chan<base::Time>& C() override { return ch_; }
  const std::string& Name() const override { return name_; }
  void Nuke() override { ch_.Close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() const override { return false; }
  // Sets how many base ticks pass undelivered before the next one. Period 317 with offset 312
  // gives 317 - 312 - 1 = 4, so the fifth tick is delivered. An offset outside the period delivers
  // the very next tick. With a period of 0 or less the count starts at -1 and moves away from
  // zero, so no tick comes: this is the idle state.
  void SetPeriod(int64_t period, int64_t offset) override {
    ++set_period_calls;
    last_period = period;
    last_offset = offset;
    bool changed = true;
    if (period <= 0) {
      period_ = 0;
      skip_ = -1;
    } else {
      changed = period != period_;
      period_ = period;
      skip_ = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
    }
    if (changed && ch_.TryRecv() && skip_ > 0) --skip_;
  }
  void Unsubscribe() override { ch_.Close(); }

  bool BaseTick() {
    if (skip_ != 0) {
      --skip_;
      return false;
    }
    // After a delivery the offset no longer matters: the next one comes a full period later, 317
    // ticks for period 317.
    skip_ = period_ - 1;
    return true;
  }
  // Base ticks until one is delivered, at most `limit`; 0 when none is.
  int TicksToNext(int limit) {
    // The ticks are used up even when none is delivered, so TicksToNext(4) returning 0 has still
    // moved time on by four. The caller must then call OnTick itself.
    for (int i = 1; i <= limit; ++i)
      if (BaseTick()) return i;
    return 0;
  }

  int set_period_calls = 0;
  // Starts at 1 so that a 0 read later proves the sender asked for the idle state.
  int64_t last_period = 1, last_offset = 0;

 private:
  std::string name_ = "SendVarsToAPI";
  base::Chan<base::Time> ch_{1};
  int64_t period_ = 1;
  int64_t skip_ = 0;
};

std::vector<std::string> Lines(const log::ScopedCapture& capture) {
  return zi::testing::BareLines(capture.Lines());
}

// One server serves the whole suite and is reset before each test, so request counts start afresh.
// The sender gets the fixture's own LastQueued, which keeps values from leaking between tests
// through the process-wide one.
class SendVarsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new fakes::FakeServiceApi(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    fake_->Reset();
    client_ = api::NewClient("tok", fake_->HttpUrl() + "/api",
                             std::make_shared<net::Transport>(net::TransportConfig{}));
    log::SetLevel(log::LogLevel::kInfo);
  }
  // The variables of each recorded PUT.
  static std::vector<Vars> Puts(size_t at_least) {
    std::vector<Vars> out;
    for (const auto& r : fake_->Requests(at_least)) {
      EXPECT_EQ(r["method"], "PUT");
      EXPECT_EQ(r["path"], "/api/v2/hosts/9/variables");
      out.push_back(nlohmann::json::parse(r["body"].get<std::string>()).get<Vars>());
    }
    return out;
  }
  // The draw is fixed at 17 so the period is predictable. The sender keeps working on `sub`, which
  // must therefore outlive it.
  VarsSender NewSender(polytick::Subscriber& sub, bool only_changed = false) {
    return VarsSender(*client_, 9, sub, *state_, only_changed, last_, [] { return 17; });
  }

  static fakes::FakeServiceApi* fake_;
  std::shared_ptr<api::Client> client_;
  // Order matters: members are initialised as declared, the table needs the clock, and the state
  // is started from the table.
  base::FakeClock clock_;
  health::checkin::Table table_{clock_};
  std::shared_ptr<health::checkin::State> state_ =
      table_.StartWithTimeout("SendVarsToAPI", seconds(0));
  LastQueued last_;
};
fakes::FakeServiceApi* SendVarsTest::fake_ = nullptr;

TEST_F(SendVarsTest, MapsInABurstGoOutTogetherFiveTicksAfterTheLast) {
  log::ScopedCapture capture;
  SimSubscriber sub;
  VarsSender sender = NewSender(sub);
  EXPECT_EQ(sub.last_period, 0);  // idle until a map arrives
  EXPECT_EQ(sub.TicksToNext(1000), 0);

  // The first map arms the ticker and already counts as one of the three rearms checked below.
  sender.OnVars({{"a", "1"}});
  EXPECT_EQ(sub.last_period, 317);  // 300 + r
  // The offset is the period minus 5, 317 - 5 = 312, which is what puts the send five ticks after
  // the map.
  EXPECT_EQ(sub.last_offset, 312);
  EXPECT_FALSE(sub.BaseTick());
  EXPECT_FALSE(sub.BaseTick());
  sender.OnVars({{"b", "2"}});
  EXPECT_FALSE(sub.BaseTick());
  sender.OnVars({{"a", "3"}, {"c", "4"}});
  EXPECT_EQ(sender.Rearms(), 3);
  // Three ticks have passed since the first map, but the count restarted with the last one, so the
  // full five remain.
  EXPECT_EQ(sub.TicksToNext(1000), 5);
  sender.OnTick();

  // One request carries the merged maps; the later a=3 replaced a=1.
  EXPECT_EQ(Puts(1), (std::vector<Vars>{{{"a", "3"}, {"b", "2"}, {"c", "4"}}}));
  EXPECT_TRUE(sender.Pending().empty());
  EXPECT_EQ(sender.Rearms(), 0);
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_EQ(sub.last_period, 0);  // idle again
  // Covers more than six periods of 317, so a sender left armed would be noticed.
  EXPECT_EQ(sub.TicksToNext(2000), 0);
  EXPECT_EQ(Lines(capture), std::vector<std::string>{"[INFO] sending 3 variables to API"});
}

TEST_F(SendVarsTest, TenPostponementsThenHammeredOnceAndNoMore) {
  struct Case {
    std::string what;
    int vars_per_map;
    std::string want_line;
  } cases[] = {
      {"few variables are listed", 1,
       "[INFO] SendVarsToAPI hammered by map[v0_0:0 v1_0:1 v2_0:2 v3_0:3 v4_0:4 v5_0:5 v6_0:6 "
       "v7_0:7 v8_0:8 v9_0:9]"},
      {"many variables are counted", 5, "[INFO] SendVarsToAPI hammered by 50 vars"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->Reset();
    log::ScopedCapture capture;
    SimSubscriber sub;
    VarsSender sender = NewSender(sub);
    // The map number is part of each key, so maps never overlap and the pending count is exact: 10
    // maps of 5 give 50 variables.
    auto map = [&](int i) {
      Vars m;
      for (int j = 0; j < c.vars_per_map; ++j)
        m["v" + std::to_string(i) + "_" + std::to_string(j)] = std::to_string(i);
      return m;
    };
    for (int i = 0; i < 10; ++i) {
      sender.OnVars(map(i));
      EXPECT_EQ(sender.Rearms(), i + 1);
      // Uses up four ticks, one short of the send, before the next map restarts the wait.
      EXPECT_EQ(sub.TicksToNext(4), 0);  // each map pushes the send back
    }
    // Checked before the eleventh map: the line is written when the tenth postponement is made.
    EXPECT_EQ(Lines(capture), std::vector<std::string>{c.want_line});
    const int rearmed = sub.set_period_calls;
    // No longer postponed: the send comes 5 ticks after the tenth map.
    sender.OnVars(map(10));
    EXPECT_EQ(sub.set_period_calls, rearmed);
    EXPECT_EQ(sender.Rearms(), 10);
    // Four of the five ticks after the tenth map are already spent and the eleventh map did not
    // restart the count, so one is left.
    EXPECT_EQ(sub.TicksToNext(1000), 1);
    sender.OnTick();
    auto puts = Puts(1);
    ASSERT_EQ(puts.size(), 1u);
    // The eleventh map could not delay the send but still goes out with it: 11 or 55 variables.
    EXPECT_EQ(puts[0].size(), static_cast<size_t>(11 * c.vars_per_map));
    // A new burst postpones again, and the line is not repeated.
    capture.Clear();
    // The good send reset the count, so ten more postponements are allowed. The line is once per
    // sender, not per burst: the next case builds a new sender and gets its own.
    for (int i = 0; i < 10; ++i) sender.OnVars(map(20 + i));
    EXPECT_EQ(sender.Rearms(), 10);
    EXPECT_EQ(Lines(capture), std::vector<std::string>{});
  }
}

TEST_F(SendVarsTest, UnchangedValuesDoNotPostponeWhenOnlyChangedIsSet) {
  SimSubscriber sub;
  VarsSender sender = NewSender(sub, /*only_changed=*/true);
  sender.OnVars({{"a", "1"}});
  EXPECT_FALSE(sub.BaseTick());
  EXPECT_FALSE(sub.BaseTick());
  // The filter returns an empty map, so the ticker is left alone. Two of the five ticks are gone
  // and three remain; a rearm would make it five again.
  sender.OnVars({{"a", "1"}});  // nothing new
  EXPECT_EQ(sender.Rearms(), 1);
  EXPECT_EQ(sub.TicksToNext(1000), 3);
}

TEST_F(SendVarsTest, FailedSendKeepsTheVariablesForTheNextTick) {
  struct Case {
    std::string what;
    nlohmann::json rule;
    std::string want_warning;  // prefix
  } cases[] = {
      {"server error",
       {{"path", "/api/v2/hosts/9/variables"}, {"status", 500}, {"times", 1}},
       "[WARN] error sending variables: HTTP Status Code: 500 Internal Server Error"},
      {"success other than 200",
       {{"path", "/api/v2/hosts/9/variables"}, {"status", 204}, {"times", 1}},
       "[WARN] error sending variables: 204 No Content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->Reset();
    fake_->SetRules(nlohmann::json::array({c.rule}));
    log::ScopedCapture capture;
    SimSubscriber sub;
    VarsSender sender = NewSender(sub);
    sender.OnVars({{"a", "1"}});
    sender.OnVars({{"b", "2"}});
    EXPECT_EQ(sub.TicksToNext(1000), 5);
    sender.OnTick();
    EXPECT_EQ(state_->Get(), "Error");
    EXPECT_EQ(sender.Pending(), (Vars{{"a", "1"}, {"b", "2"}}));
    EXPECT_EQ(sender.Rearms(), 0);
    auto lines = Lines(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[INFO] sending 2 variables to API");
    EXPECT_TRUE(lines[1].starts_with(c.want_warning)) << lines[1];
    // Still armed: the retry comes a whole period later.
    EXPECT_EQ(sub.TicksToNext(1000), 317);
    sender.OnTick();
    EXPECT_EQ(Puts(2), (std::vector<Vars>{{{"a", "1"}, {"b", "2"}}, {{"a", "1"}, {"b", "2"}}}));
    EXPECT_EQ(state_->Get(), "OK");
    EXPECT_TRUE(sender.Pending().empty());
    EXPECT_EQ(sub.TicksToNext(2000), 0);
  }
}

TEST_F(SendVarsTest, FailedSendResetsThePostponements) {
  // Without "times" the rule keeps failing every send.
  fake_->SetRules({{{"path", "/api/v2/hosts/9/variables"}, {"status", 503}}});
  log::ScopedCapture capture;
  SimSubscriber sub;
  VarsSender sender = NewSender(sub);
  // Rearms count maps, not variables: the ten maps share one key, so a single variable is pending,
  // yet the limit is reached.
  for (int i = 0; i < 10; ++i) sender.OnVars({{"a", std::to_string(i)}});
  EXPECT_EQ(sender.Rearms(), 10);
  EXPECT_EQ(sub.TicksToNext(1000), 5);
  sender.OnTick();
  EXPECT_EQ(sender.Rearms(), 0);
  sender.OnVars({{"b", "1"}});  // postpones again: 5 ticks from now
  EXPECT_EQ(sender.Rearms(), 1);
  // Had the count stayed at 10, this map could not have rearmed and the next tick would be 317
  // away.
  EXPECT_EQ(sub.TicksToNext(1000), 5);
}

// ---- The loop's exits, with hand-delivered ticks ----

TEST_F(SendVarsTest, ExitRules) {
  struct Case {
    std::string what;
    std::vector<Vars> maps;  // queued before the loop starts
    bool close_vars;
    // With one tick queued and no more to come, the loop has to take the waiting maps first;
    // otherwise that tick would find nothing pending and the map would have no tick to go out on.
    int ticks;  // delivered before the loop starts (0 or 1)
    bool close_ticks;
    int status;  // of the service API
    size_t want_puts;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"vars closed with nothing pending: at once", {}, true, 0, false, 200, 0, {}},
      {"vars closed with pending: after the next good send",
       {{{"a", "1"}}},
       true,
       1,
       false,
       200,
       1,
       {"[INFO] sending 1 variables to API"}},
      {"ticks closed with pending",
       {{{"a", "1"}}, {{"b", "2"}}},
       false,
       0,
       true,
       200,
       0,
       {"[WARN] exiting SendVarsToAPI with 2 unsent variables"}},
      {"vars closed, send failed, then ticks closed",
       {{{"a", "1"}}},
       true,
       1,
       true,
       500,
       1,
       {"[INFO] sending 1 variables to API",
        "[WARN] error sending variables: HTTP Status Code: 500 Internal Server Error",
        "[WARN] exiting SendVarsToAPI with 1 unsent variables"}},
      {"ticks closed with nothing pending", {}, false, 0, true, 200, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_->Reset();
    if (c.status != 200) fake_->SetRules({{{"status", c.status}}});
    base::Chan<Vars> vars_queue(10);
    for (const auto& m : c.maps) ASSERT_TRUE(vars_queue.TrySend(m));
    // Closed after the maps are queued; the loop still receives those before it sees the close.
    if (c.close_vars) vars_queue.Close();
    zi::testing::FakeSubscriber sub("SendVarsToAPI");
    for (int i = 0; i < c.ticks; ++i) ASSERT_TRUE(sub.C().TrySend(base::Time{}));
    if (c.close_ticks) sub.C().Close();
    log::ScopedCapture capture;
    VarsSender sender = NewSender(sub);
    // Every way out is reached from what was queued: this returns without
    // more help.
    RunVarsSender(vars_queue, sub.C(), sender);
    auto lines = Lines(capture);
    ASSERT_EQ(lines.size(), c.want_lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // Compares prefixes, because the error line may continue after the status text.
      EXPECT_TRUE(lines[i].starts_with(c.want_lines[i])) << lines[i];
    }
    EXPECT_EQ(fake_->Requests(c.want_puts).size(), c.want_puts);
  }
}

// ---- The task on a real ticker ----

TEST_F(SendVarsTest, TaskSubscribesAndChecksInUnderItsName) {
  base::FakeClock clock(base::Time(seconds(1715000000)) + std::chrono::milliseconds(300));
  auto ticker = polytick::New(clock, seconds(1), seconds(1));
  base::Chan<Vars> vars_queue(10);
  std::thread task([&] {
    SendVarsToAPI(vars_queue, *client_, 9, *ticker, false,
                  {.last_queued = &last_, .draw = [] { return 0; }, .checkins = &table_});
  });
  // The task is known to the ticker and to the check-in table while it runs.
  while (!ticker->IsSubscribed("SendVarsToAPI")) std::this_thread::yield();
  EXPECT_EQ(table_.Lookup("SendVarsToAPI")->status, "Started");
  vars_queue.Close();  // nothing pending: the task ends
  task.join();
  EXPECT_FALSE(ticker->IsSubscribed("SendVarsToAPI"));
  EXPECT_EQ(table_.Lookup("SendVarsToAPI")->status, "ExitedOK");
  ticker->Stop();
}

TEST_F(SendVarsTest, TaskEndsWhenTheTickerStops) {
  // The clock is never advanced, so the map stays pending until the ticker stops.
  base::FakeClock clock(base::Time(seconds(1715000000)));
  auto ticker = polytick::New(clock, seconds(1), seconds(1));
  base::Chan<Vars> vars_queue(10);
  log::ScopedCapture capture;
  ASSERT_TRUE(vars_queue.TrySend({{"a", "1"}}));
  std::thread task([&] {
    SendVarsToAPI(vars_queue, *client_, 9, *ticker, false,
                  {.last_queued = &last_, .draw = [] { return 0; }, .checkins = &table_});
  });
  while (vars_queue.Len() != 0) std::this_thread::yield();  // the map was taken
  ticker->Stop();
  task.join();
  EXPECT_TRUE(ticker->FinishCh().Fired());
  // The map was recorded when it was taken from the queue, although it was never sent: the record
  // follows queueing, not delivery.
  EXPECT_EQ(last_.Snapshot(), (Vars{{"a", "1"}}));
  EXPECT_EQ(fake_->Requests(0, 0).size(), 0u);
}

}  // namespace
}  // namespace zi::mssql
