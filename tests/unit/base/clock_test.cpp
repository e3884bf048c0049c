#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/uptime.h"

namespace zi::base {
namespace {

TEST(FakeClock, StandsStillUntilAdvanced) {
  FakeClock clock(Time(seconds(100)));
  EXPECT_EQ(clock.Now(), Time(seconds(100)));
  clock.Advance(milliseconds(1500));
  EXPECT_EQ(clock.Now(), Time(milliseconds(101500)));
  EXPECT_THROW(clock.Advance(seconds(-1)), Fault);
}

TEST(FakeClock, TimerFiresOnceWithItsDueTime) {
  FakeClock clock(Time(seconds(100)));
  auto t = clock.NewTimer(seconds(2));
  clock.Advance(seconds(1));
  EXPECT_EQ(t->C().TryRecv(), std::nullopt);
  clock.Advance(seconds(5));
  EXPECT_EQ(t->C().TryRecv(), Time(seconds(102)));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_FALSE(t->Stop()) << "already fired";
}

TEST(FakeClock, StoppedTimerNeverFires) {
  FakeClock clock;
  auto t = clock.NewTimer(seconds(1));
  EXPECT_TRUE(t->Stop());
  clock.Advance(seconds(2));
  EXPECT_EQ(t->C().TryRecv(), std::nullopt);
}

TEST(FakeClock, TimersFireInDueOrderWithNowAtTheirTime) {
  FakeClock clock(Time(seconds(0)));
  auto late = clock.NewTimer(seconds(3));
  auto early = clock.NewTimer(seconds(1));
  clock.Advance(seconds(10));
  EXPECT_EQ(early->C().TryRecv(), Time(seconds(1)));
  EXPECT_EQ(late->C().TryRecv(), Time(seconds(3)));
  EXPECT_EQ(clock.Now(), Time(seconds(10)));
}

TEST(FakeClock, TickerKeepsOnlyTheNewestUnreadTick) {
  FakeClock clock(Time(seconds(0)));
  auto tk = clock.NewTicker(seconds(1));
  clock.Advance(seconds(1));
  EXPECT_EQ(tk->C().TryRecv(), Time(seconds(1)));
  clock.Advance(seconds(3));
  // The ticks at 3 and 4 found the queue full: only the one at 2 waits.
  EXPECT_EQ(tk->C().TryRecv(), Time(seconds(2)));
  EXPECT_EQ(tk->C().TryRecv(), std::nullopt);
  tk->Stop();
  clock.Advance(seconds(3));
  EXPECT_EQ(tk->C().TryRecv(), std::nullopt);
  EXPECT_THROW(clock.NewTicker(seconds(0)), Fault);
}

TEST(FakeClock, SleepReturnsWhenAdvanced) {
  FakeClock clock;
  std::atomic<bool> woke{false};
  std::thread t([&] {
    clock.Sleep(seconds(30));
    woke = true;
  });
  clock.WaitForTimers(1);
  clock.Advance(seconds(29));
  EXPECT_FALSE(woke.load());
  clock.Advance(seconds(1));
  t.join();
  EXPECT_TRUE(woke.load());
}

TEST(RealClock, TimerAndTickerFire) {
  RealClock clock;
  Time start = clock.Now();
  auto t = clock.NewTimer(milliseconds(20));
  auto fired = t->C().Recv();
  ASSERT_TRUE(fired.has_value());
  EXPECT_GE(clock.Now() - start, milliseconds(20));
  auto tk = clock.NewTicker(milliseconds(5));
  EXPECT_TRUE(tk->C().Recv().has_value());
  EXPECT_TRUE(tk->C().Recv().has_value());
}

TEST(Uptime, StartsAtOneAndCountsWholeSeconds) {
  FakeClock clock(Time(milliseconds(1000300)));
  Uptime up(clock);
  struct Case {
    Duration advance;
    uint32_t want;
  } cases[] = {
      {seconds(0), 1}, {milliseconds(999), 1}, {milliseconds(1), 1},
      {seconds(1), 2}, {seconds(3), 5},        {milliseconds(500), 5},
  };
  for (const auto& c : cases) {
    clock.Advance(c.advance);
    SCOPED_TRACE(c.want);
    EXPECT_EQ(up.Seconds(), c.want);
  }
}

}  // namespace
}  // namespace zi::base
