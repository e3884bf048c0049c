#include "polytick/polytick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zi::polytick {
namespace {

using base::FakeClock;
using base::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;

Time At(int64_t secs) { return Time(seconds(secs)); }

// Drives a New(1 s, 1 s) ticker on a fake clock that starts 0.3 s past a
// whole second. A "probe" subscriber that the harness reads on every tick
// tells it when a delivery pass is over.
class TickerTest : public ::testing::Test {
 protected:
  TickerTest() : clock_(Time(milliseconds(1000300))), ticker_(New(clock_, seconds(1), seconds(1))) {
    probe_ = ticker_->Subscribe("~probe");
    probe_->C();
  }

  // Lets the aligning wait end and the immediate first tick (at 1001 s) go out.
  void Start() {
    clock_.WaitForTimers(1);
    clock_.Advance(milliseconds(700));
    AwaitPass(At(1001));
  }

  // One base tick later.
  void Step() {
    clock_.Advance(seconds(1));
    AwaitPass(clock_.Now());
  }

  void AwaitPass(Time want) {
    auto t = probe_->C().Recv();
    ASSERT_TRUE(t.has_value());
    ASSERT_EQ(*t, want);
    ticker_->Dropped();  // waits for the pass to release the ticker's lock
  }

  // Which of `steps` further base ticks reach `sub`, which is read after each.
  std::vector<int> TicksOver(Subscriber& sub, int steps) {
    std::vector<int> got;
    for (int i = 1; i <= steps; ++i) {
      Step();
      if (sub.C().TryRecv().has_value()) got.push_back(i);
    }
    return got;
  }

  FakeClock clock_;
  std::shared_ptr<Ticker> ticker_;
  std::shared_ptr<Subscriber> probe_;
};

TEST_F(TickerTest, FirstTickAtNextWholeSecondThenEverySecond) {
  auto s = ticker_->Subscribe("a");
  s->C();
  Start();
  EXPECT_EQ(s->C().TryRecv(), At(1001));
  for (int64_t want = 1002; want <= 1004; ++want) {
    Step();
    EXPECT_EQ(s->C().TryRecv(), At(want));
  }
  EXPECT_EQ(ticker_->Dropped(), 0);
}

TEST_F(TickerTest, NotStartedSubscriberGetsAndDropsNothing) {
  auto s = ticker_->Subscribe("lazy");
  Start();
  Step();
  Step();
  EXPECT_EQ(ticker_->DroppedDetails().at("lazy"), 0);
  EXPECT_EQ(s->C().TryRecv(), std::nullopt);
  Step();
  EXPECT_EQ(s->C().TryRecv(), At(1004)) << "started now, so ticks flow";
}

TEST_F(TickerTest, SlowReaderDropsOnePerTickAndKeepsTheNewest) {
  auto s = ticker_->Subscribe("slow");
  s->C();
  Start();
  for (int i = 1; i <= 3; ++i) {
    Step();
    auto d = ticker_->DroppedDetails();
    EXPECT_EQ(d.at("slow"), i);
    EXPECT_EQ(d.at("ticker"), i);
    EXPECT_EQ(d.at("~probe"), 0);
  }
  EXPECT_EQ(ticker_->Dropped(), 3);
  EXPECT_EQ(s->C().TryRecv(), At(1004));
  EXPECT_EQ(s->C().TryRecv(), std::nullopt) << "never more than one tick queued";
}

TEST_F(TickerTest, SetPeriodSchedules) {
  struct Case {
    const char* name;
    bool leave_pending;  // leave the first tick unread before SetPeriod
    int64_t period, offset;
    std::vector<int> want;  // which of the next 12 base ticks arrive
  } cases[] = {
      {"every5", false, 5, 0, {5, 10}},
      {"every5_pending", true, 5, 0, {4, 9}},
      {"next_tick", false, 3, -1, {1, 4, 7, 10}},
      {"offset_eq_period", false, 3, 3, {1, 4, 7, 10}},
      {"offset1", false, 4, 1, {3, 7, 11}},
      {"paused", false, 0, 7, {}},
      {"same_period_pending", true, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
  };
  std::vector<std::shared_ptr<Subscriber>> subs;
  for (const auto& c : cases) {
    subs.push_back(ticker_->Subscribe(c.name));
    subs.back()->C();
  }
  Start();
  for (size_t i = 0; i < subs.size(); ++i) {
    if (!cases[i].leave_pending) {
      ASSERT_TRUE(subs[i]->C().TryRecv().has_value());
    }
    subs[i]->SetPeriod(cases[i].period, cases[i].offset);
  }
  std::vector<std::vector<int>> got(subs.size());
  for (int step = 1; step <= 12; ++step) {
    Step();
    for (size_t i = 0; i < subs.size(); ++i) {
      if (subs[i]->C().TryRecv().has_value()) got[i].push_back(step);
    }
  }
  for (size_t i = 0; i < subs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i], cases[i].want);
  }
}

TEST_F(TickerTest, PausedSubscriberResumesWithNewPeriod) {
  auto s = ticker_->Subscribe("p");
  s->C();
  Start();
  s->C().TryRecv();
  s->SetPeriod(0, 0);
  EXPECT_EQ(TicksOver(*s, 3), std::vector<int>{});
  s->SetPeriod(2, 0);
  EXPECT_EQ(TicksOver(*s, 6), (std::vector<int>{2, 4, 6}));
}

TEST_F(TickerTest, ResubscribingClosesTheOldQueueAndKeepsDropped) {
  auto first = ticker_->Subscribe("dup");
  first->C();
  Start();
  Step();
  Step();
  ASSERT_EQ(ticker_->DroppedDetails().at("dup"), 2);
  auto second = ticker_->Subscribe("dup");
  first->C().TryRecv();  // the pending tick
  EXPECT_EQ(first->C().Recv(), std::nullopt) << "old queue closed";
  EXPECT_EQ(ticker_->DroppedDetails().at("dup"), 2) << "count carried over";
  first->Unsubscribe();  // the stale handle must not remove its replacement
  EXPECT_TRUE(ticker_->IsSubscribed("dup"));
  second->C();
  Step();
  EXPECT_EQ(second->C().TryRecv(), At(1004));
}

TEST_F(TickerTest, StopClosesQueuesAndFinishWaitsForEveryUnsubscribe) {
  auto a = ticker_->Subscribe("a");
  auto b = ticker_->DrySubscribe("b");
  a->C();
  Start();
  ticker_->Stop();
  EXPECT_TRUE(ticker_->Stopped());
  EXPECT_TRUE(ticker_->StopCh().Fired());
  a->C().TryRecv();
  EXPECT_EQ(a->C().Recv(), std::nullopt);
  EXPECT_EQ(b->C().Recv(), std::nullopt);
  EXPECT_EQ(probe_->C().Recv(), std::nullopt);
  EXPECT_FALSE(ticker_->FinishCh().Fired());
  a->Unsubscribe();
  probe_->Unsubscribe();
  EXPECT_FALSE(ticker_->FinishCh().Fired()) << "the dry subscription still holds its place";
  EXPECT_EQ(ticker_->String(),
            "polytick.ticker{subscribers:{b(chClosed:true)}, stopChClosed:true, "
            "finishChClosed:false, dropped:0}");
  b->Unsubscribe();
  EXPECT_TRUE(ticker_->FinishCh().Fired());
  b->Unsubscribe();  // idempotent
  auto late = ticker_->Subscribe("late");
  EXPECT_EQ(late->C().Recv(), std::nullopt) << "subscribing after Stop gives a closed queue";
}

TEST(Ticker, StopWithNoSubscribersFinishesAtOnce) {
  FakeClock clock;
  auto t = New(clock, seconds(1), seconds(1));
  t->Stop();
  t->Stop();
  EXPECT_TRUE(t->FinishCh().Fired());
  EXPECT_EQ(t->String(),
            "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:0}");
}

TEST(Ticker, NegativeOffsetTicksOneIntervalFromNow) {
  FakeClock clock(Time(milliseconds(5250)));
  auto t = New(clock, seconds(2), seconds(-1));
  auto s = t->Subscribe("s");
  s->C();
  clock.WaitForTimers(1);
  clock.Advance(seconds(2));
  EXPECT_EQ(s->C().Recv(), Time(milliseconds(7250)));
}

TEST(Ticker, WithContextStopsOnCancel) {
  FakeClock clock;
  auto t = New(clock, seconds(1), seconds(1));
  auto cancel = std::make_shared<base::Signal>();
  EXPECT_EQ(t->WithContext(cancel), t);
  auto s = t->Subscribe("s");
  s->C();
  cancel->Fire();
  EXPECT_EQ(s->C().Recv(), std::nullopt);
  EXPECT_TRUE(t->Stopped());
}

TEST_F(TickerTest, StringListsSubscribersSorted) {
  auto b = ticker_->Subscribe("b");
  auto a = ticker_->Subscribe("a");
  a->Nuke();
  Start();
  b->C();
  Step();
  Step();
  EXPECT_EQ(
      ticker_->String(),
      "polytick.ticker{subscribers:{a(chClosed:true),b(chClosed:false),~probe(chClosed:false)}, "
      "stopChClosed:false, finishChClosed:false, dropped:1}");
}

TEST_F(TickerTest, DropRateGuardClosesASubscriberThatKeepsMissing) {
  auto s = ticker_->Subscribe("g");
  s->C();
  s->NukeOnDroppedRate(90);
  Start();
  s->C().TryRecv();
  for (int i = 0; i < 32; ++i) {  // a full history of successes
    Step();
    ASSERT_TRUE(s->C().TryRecv().has_value());
  }
  // Miss a tick, catch up, repeat: each miss is one 0 in a 32-bit history.
  // With 31, 30 and 29 successes of 32 the rate is 96, 93 and 90 percent;
  // the fourth miss brings it to 87 and closes the queue.
  for (int miss = 1; miss <= 4; ++miss) {
    Step();  // delivered, left unread
    Step();  // dropped
    if (miss < 4) {
      ASSERT_FALSE(s->NukedByDroppedRate()) << miss;
      ASSERT_TRUE(s->C().TryRecv().has_value());
    }
  }
  EXPECT_TRUE(s->NukedByDroppedRate());
  EXPECT_EQ(s->C().Recv(), std::nullopt);
  EXPECT_EQ(ticker_->DroppedDetails().at("g"), 4);
}

TEST_F(TickerTest, ConsecutiveDropsCountOnceInTheGuardHistory) {
  auto s = ticker_->Subscribe("g");
  s->C();
  s->NukeOnDroppedRate(90);
  Start();
  s->C().TryRecv();
  for (int i = 0; i < 32; ++i) {
    Step();
    s->C().TryRecv();
  }
  for (int i = 0; i < 20; ++i) Step();  // 19 drops in a row: one failure
  EXPECT_FALSE(s->NukedByDroppedRate());
  EXPECT_EQ(ticker_->DroppedDetails().at("g"), 19);
}

// Many subscribers subscribe, read slowly, re-subscribe and unsubscribe while
// a fast real-clock ticker runs and is stopped; run under ThreadSanitizer.
TEST(TickerConcurrency, ChurningSubscribersAndStop) {
  constexpr int kThreads = 8;
  base::RealClock clock;
  auto t = New(clock, milliseconds(1), milliseconds(-1));
  std::atomic<int> remaining{kThreads};
  std::atomic<int> early_finish{0};
  // A thread between Unsubscribe and its new Subscribe holds no place; when
  // Stop lands in that gap and every other thread is gone, the finish fires
  // legitimately before that thread counts itself out.
  std::atomic<bool> gap_met_stop{false};
  std::atomic<long> ticks{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::string name = "task" + std::to_string(i);
      auto sub = t->Subscribe(name);
      for (int round = 0;; ++round) {
        auto tick = sub->C().Recv();
        if (!tick) break;  // only Stop closes a queue here
        ++ticks;
        if (round % 7 == 0) sub->SetPeriod(1 + round % 3, round % 2);
        if (round % 11 == 0) std::this_thread::sleep_for(milliseconds(2));  // a slow reader
        if (round % 13 == 0) {
          // Replace the subscription while the old handle lives on; the
          // stale handle's Unsubscribe must not remove its replacement.
          auto old = sub;
          sub = t->Subscribe(name);
          old->Unsubscribe();
        }
        if (round % 17 == 0) {
          sub->Unsubscribe();
          sub = t->Subscribe(name);
          if (sub->C().Closed()) gap_met_stop = true;
        }
        (void)t->DroppedDetails();
      }
      if (--remaining > 0 && t->FinishCh().Fired()) ++early_finish;
      sub->Unsubscribe();
    });
  }
  while (ticks.load() < 400) std::this_thread::sleep_for(milliseconds(1));
  t->Stop();
  for (auto& th : threads) th.join();
  if (!gap_met_stop) {
    EXPECT_EQ(early_finish.load(), 0);
  }
  EXPECT_TRUE(t->FinishCh().Fired());
  EXPECT_FALSE(t->FinishCh().Fire()) << "fired exactly once";
}

}  // namespace
}  // namespace zi::polytick
