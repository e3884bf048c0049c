#include "task/launcher.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"

namespace zi::task {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const base::Time kStart = base::Time(seconds(1715000000));

// What a detached task touches must outlive the test that started it: a
// test keeps such objects here until the process ends. The list is held
// through a static pointer, so the leak checker sees them as reachable.
template <class T, class... Args>
T& KeepAlive(Args&&... args) {
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  auto object = std::make_shared<T>(std::forward<Args>(args)...);
  kept->push_back(object);
  return *object;
}

// How the frame leaves for each way out of the worker: the check-in status,
// the subscription, the exit token and the feature that mirrors the state.
TEST(LauncherTest, EveryWayOutLeavesTheFrame) {
  struct Case {
    std::string what;
    std::function<void(Context&)> work;
    bool fault;
    std::string status;   // the check-in status after the task
    std::string feature;  // the mirrored feature's state after the task
  } cases[] = {
      {"ends after OK", [](Context& c) { c.State().Ok(); }, false, "ExitedOK", "Cancelled"},
      {"ends after an error", [](Context& c) { c.State().Error("x"); }, false, "Exited", "Failed"},
      {"ends without a mark", [](Context&) {}, false, "ExitedOK", "Cancelled"},
      {"fault after OK",
       [](Context& c) {
         c.State().Ok();
         throw base::Fault("boom");
       },
       true, "Exited", "Failed"},
      {"other exception", [](Context&) { throw std::runtime_error("odd"); }, true, "Exited",
       "Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    base::FakeClock clock(kStart);
    health::checkin::Table table(clock);
    health::features::Table feats(clock);
    auto feature = feats.Register("Test Feature", "a feature");
    auto ticker = polytick::New(clock, seconds(1), seconds(1));
    base::Chan<std::monostate> token(1);
    Plan plan;
    plan.name = "getX";
    plan.checkins = &table;
    plan.mirror = feature;
    plan.ticker = ticker.get();
    plan.exit_token = &token;
    auto run = [&] {
      task::Run(plan, [&](Context& ctx) {
        EXPECT_EQ(ctx.Name(), "getX");
        EXPECT_EQ(ctx.State().Name(), "getX");
        EXPECT_TRUE(ticker->IsSubscribed("getX"));
        EXPECT_FALSE(ctx.Ticks().Closed());
        EXPECT_EQ(table.Lookup("getX")->status, "Started");
        EXPECT_FALSE(token.TryRecv().has_value()) << "token handed back before the end";
        c.work(ctx);
      });
    };
    if (c.fault) {
      EXPECT_ANY_THROW(run());
    } else {
      run();
    }
    EXPECT_FALSE(ticker->IsSubscribed("getX"));
    EXPECT_EQ(table.Lookup("getX")->status, c.status);
    EXPECT_TRUE(token.TryRecv().has_value()) << "no exit token";
    EXPECT_EQ(feature->Snapshot().state, c.feature);
    ticker->Stop();
  }
}

// What the worker gets for each kind of plan; asking for what the plan did
// not set up is a fault, not a crash.
TEST(LauncherTest, ContextFollowsThePlan) {
  base::FakeClock clock(kStart);
  health::checkin::Table table(clock);
  auto ticker = polytick::New(clock, seconds(1), seconds(1));

  Plan bare;
  bare.name = "bare";
  task::Run(bare, [&](Context& ctx) {
    EXPECT_THROW(ctx.State(), base::Fault);
    EXPECT_THROW(ctx.Ticks(), base::Fault);
  });
  EXPECT_FALSE(table.Lookup("bare").has_value());

  Plan dry;
  dry.name = "dry";
  dry.checkins = &table;
  dry.ticker = ticker.get();
  dry.ticks = Ticks::kDry;
  task::Run(dry, [&](Context& ctx) {
    EXPECT_TRUE(ticker->IsSubscribed("dry"));
    EXPECT_TRUE(ctx.Ticks().Closed());  // holds the name's place only
  });
  EXPECT_FALSE(ticker->IsSubscribed("dry"));
  EXPECT_EQ(table.Lookup("dry")->status, "ExitedOK");

  Plan no_ticker;
  no_ticker.name = "x";
  no_ticker.ticks = Ticks::kSubscribe;
  EXPECT_THROW(task::Run(no_ticker, [](Context&) { FAIL() << "ran without its ticker"; }),
               base::Fault);
  Plan no_table;
  no_table.name = "y";
  no_table.mirror = health::features::Table(clock).Register("F", "f");
  EXPECT_THROW(task::Run(no_table, [](Context&) { FAIL() << "ran without its table"; }),
               base::Fault);
  ticker->Stop();
}

// A task paced by a real ticker on a fake clock: it gets the ticks, and
// stopping the ticker ends it, which lets the ticker finish.
TEST(LauncherTest, TicksUntilTheTickerStops) {
  base::FakeClock clock(kStart + milliseconds(300));
  health::checkin::Table table(clock);
  auto ticker = polytick::New(clock, seconds(1), seconds(1));
  base::Chan<base::Time> seen(4);
  base::Chan<std::monostate> token(1);
  base::Signal running;
  Plan plan;
  plan.name = "ticked";
  plan.checkins = &table;
  plan.ticker = ticker.get();
  plan.exit_token = &token;
  std::thread task([&] {
    task::Run(plan, [&](Context& ctx) {
      base::Chan<base::Time>& ticks = ctx.Ticks();
      running.Fire();  // the tick queue is taken: ticks are delivered from now on
      while (auto tick = ticks.Recv()) {
        ctx.State().Ok();
        (void)seen.Send(*tick);
      }
    });
  });
  running.Wait();
  clock.WaitForTimers(1);  // the ticker waits for the next whole second
  clock.Advance(milliseconds(700));
  auto tick = seen.Recv();
  ASSERT_TRUE(tick);
  EXPECT_EQ(*tick, kStart + seconds(1));
  ticker->Stop();
  ASSERT_TRUE(token.Recv().has_value());
  EXPECT_EQ(table.Lookup("ticked")->status, "ExitedOK") << "the token comes after the state's end";
  task.join();
  ticker->FinishCh().Wait();
  EXPECT_FALSE(ticker->IsSubscribed("ticked"));
}

// A token nobody took yet does not hold up the end of the next frame.
TEST(LauncherTest, AFullTokenQueueDoesNotBlockTheEnd) {
  base::FakeClock clock(kStart);
  health::checkin::Table table(clock);
  base::Chan<std::monostate> token(1);
  ASSERT_TRUE(token.TrySend({}));
  Plan plan;
  plan.name = "again";
  plan.checkins = &table;
  plan.exit_token = &token;
  task::Run(plan, [](Context& ctx) { ctx.State().Ok(); });
  EXPECT_EQ(table.Lookup("again")->status, "ExitedOK");
  EXPECT_EQ(token.Len(), 1u);
}

// Go runs the frame on a thread of its own, named after the task as far as
// the kernel's 15 bytes allow; the token says when it is over.
TEST(LauncherTest, GoRunsTheFrameOnItsOwnNamedThread) {
  auto& clock = KeepAlive<base::FakeClock>(kStart);
  auto& table = KeepAlive<health::checkin::Table>(clock);
  auto& token = KeepAlive<base::Chan<std::monostate>>(1);
  auto& worker_thread = KeepAlive<base::Chan<std::pair<std::thread::id, std::string>>>(1);
  Plan plan;
  plan.name = "getOsPerformanceCounters";
  plan.checkins = &table;
  plan.exit_token = &token;
  Go(plan, [ids = &worker_thread](Context& ctx) {
    ctx.State().Ok();
    char name[16] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    (void)ids->Send({std::this_thread::get_id(), name});
  });
  auto got = worker_thread.Recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->first, std::this_thread::get_id());
  EXPECT_EQ(got->second, "getOsPerformanc");
  ASSERT_TRUE(token.Recv().has_value());
  EXPECT_EQ(table.Lookup("getOsPerformanceCounters")->status, "ExitedOK");
}

// Under the runner a fault runs the whole frame again; a later normal end
// leaves it for good.
TEST(LauncherTest, GoRobustRunsTheFrameAgainAfterAFault) {
  auto& clock = KeepAlive<base::FakeClock>(kStart);
  auto& table = KeepAlive<health::checkin::Table>(clock);
  auto& runs = KeepAlive<base::Chan<int>>(4);
  auto& token = KeepAlive<base::Chan<std::monostate>>(2);
  Plan plan;
  plan.name = "flaky";
  plan.checkins = &table;
  plan.exit_token = &token;
  robustly::RunOptions options;
  options.rate_limit = 100;
  options.timeout = seconds(60);
  options.logger = [](std::string_view) {};
  options.clock = &clock;
  GoRobust(
      plan,
      [runs = &runs, calls = std::make_shared<int>(0)](Context& ctx) {
        ++*calls;
        (void)runs->Send(*calls);
        if (*calls == 1) throw base::Fault("first run fails");
        ctx.State().Ok();
      },
      options);
  EXPECT_EQ(runs.Recv(), 1);
  ASSERT_TRUE(token.Recv().has_value()) << "the failed frame hands its token back too";
  EXPECT_EQ(runs.Recv(), 2);
  ASSERT_TRUE(token.Recv().has_value());
  EXPECT_EQ(table.Lookup("flaky")->status, "ExitedOK");
}

}  // namespace
}  // namespace zi::task
