#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/signal.h"

namespace zi::base {
namespace {

TEST(Chan, BuffersUpToCapacityInOrder) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "full";
  EXPECT_EQ(ch.Len(), 2u);
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.TryRecv(), std::nullopt) << "empty";
}

TEST(Chan, ZeroCapacityIsAFault) { EXPECT_THROW(Chan<int>(0), Fault); }

TEST(Chan, CloseDrainsThenReportsEnd) {
  Chan<std::string> ch(3);
  ASSERT_TRUE(ch.Send("a"));
  ASSERT_TRUE(ch.Send("b"));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close()) << "second close is a no-op";
  EXPECT_FALSE(ch.Send("c")) << "send after close fails";
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Recv(), "a");
  EXPECT_EQ(ch.Recv(), "b");
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.Recv(), std::nullopt) << "stays ended";
}

TEST(Chan, CloseWakesBlockedSenderAndReceiver) {
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(1));
  Chan<int> empty(1);
  std::atomic<int> results{0};
  std::thread sender([&] { results += full.Send(2) ? 100 : 1; });
  std::thread receiver([&] { results += empty.Recv().has_value() ? 100 : 1; });
  full.Close();
  empty.Close();
  sender.join();
  receiver.join();
  EXPECT_EQ(results.load(), 2);
}

TEST(Chan, BlockingSendWaitsForRoom) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(1));
  std::thread t([&] { EXPECT_TRUE(ch.Send(2)); });
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  t.join();
}

// Many producers and consumers: every value arrives exactly once.
TEST(ChanConcurrency, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
  Chan<int> ch(8);
  std::vector<std::thread> producers, consumers;
  std::vector<std::vector<int>> got(kConsumers);
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
    });
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&, c] {
      while (auto v = ch.Recv()) got[c].push_back(*v);
    });
  for (auto& t : producers) t.join();
  ch.Close();
  for (auto& t : consumers) t.join();
  std::vector<int> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::vector<int> want(kProducers * kPerProducer);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(all, want);
}

TEST(Select, PicksFirstReadyCaseInOrder) {
  Chan<int> a(1), b(1);
  ASSERT_TRUE(a.TrySend(1));
  ASSERT_TRUE(b.TrySend(2));
  std::optional<int> va, vb;
  EXPECT_EQ(Select({OnRecv(b, vb), OnRecv(a, va)}), 0);
  EXPECT_EQ(vb, 2);
  EXPECT_EQ(Select({OnRecv(b, vb), OnRecv(a, va)}), 1);
  EXPECT_EQ(va, 1);
  EXPECT_EQ(TrySelect({OnRecv(b, vb), OnRecv(a, va)}), kSelectTimeout);
}

TEST(Select, ClosedQueueIsReadyWithNoValue) {
  Chan<int> a(1);
  a.Close();
  std::optional<int> v = 7;
  EXPECT_EQ(TrySelect({OnRecv(a, v)}), 0);
  EXPECT_EQ(v, std::nullopt);
}

TEST(Select, SendCaseWaitsForRoomAndReportsClosed) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  int value = 2;
  bool sent = false;
  EXPECT_EQ(TrySelect({OnSend(ch, value, &sent)}), kSelectTimeout) << "full";
  std::thread t([&] { EXPECT_EQ(ch.Recv(), 1); });
  EXPECT_EQ(Select({OnSend(ch, value, &sent)}), 0);
  EXPECT_TRUE(sent);
  t.join();
  EXPECT_EQ(ch.TryRecv(), 2);
  ch.Close();
  EXPECT_EQ(Select({OnSend(ch, value, &sent)}), 0);
  EXPECT_FALSE(sent);
}

TEST(Select, WakesWhenAnotherThreadSends) {
  Chan<int> a(1), b(1);
  std::thread t([&] { b.Send(5); });
  std::optional<int> va, vb;
  EXPECT_EQ(Select({OnRecv(a, va), OnRecv(b, vb)}), 1);
  EXPECT_EQ(vb, 5);
  t.join();
}

TEST(Select, TimesOutOnTheGivenClock) {
  FakeClock clock;
  Chan<int> a(1);
  std::atomic<int> result{-2};
  std::thread t([&] {
    std::optional<int> v;
    result = SelectFor(clock, seconds(5), {OnRecv(a, v)});
  });
  clock.WaitForTimers(1);
  clock.Advance(seconds(4));
  EXPECT_EQ(result.load(), -2) << "not yet";
  clock.Advance(seconds(1));
  t.join();
  EXPECT_EQ(result.load(), kSelectTimeout);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the timeout timer is released";
}

TEST(Select, ReadyCaseBeatsTimeout) {
  FakeClock clock;
  Chan<int> a(1);
  a.TrySend(3);
  std::optional<int> v;
  EXPECT_EQ(SelectFor(clock, seconds(0), {OnRecv(a, v)}), 0) << "zero timeout still polls";
  EXPECT_EQ(v, 3);
  EXPECT_EQ(SelectFor(clock, seconds(0), {OnRecv(a, v)}), kSelectTimeout);
}

// Threads select on overlapping queues while others feed and close them:
// each value is received once and every selector ends.
TEST(SelectConcurrency, OverlappingSelectorsShareQueues) {
  Chan<int> a(2), b(2);
  Signal stop;
  std::atomic<long> sum{0};
  std::vector<std::thread> selectors;
  for (int i = 0; i < 4; ++i)
    selectors.emplace_back([&] {
      for (;;) {
        std::optional<int> va, vb;
        int k = Select({stop.Case(), OnRecv(a, va), OnRecv(b, vb)});
        if (k == 0) return;
        if (k == 1 && va) sum += *va;
        if (k == 2 && vb) sum += *vb;
      }
    });
  long want = 0;
  for (int i = 1; i <= 3000; ++i) {
    (i % 2 ? a : b).Send(i);
    want += i;
  }
  while (a.Len() + b.Len() > 0) std::this_thread::yield();
  stop.Fire();
  for (auto& t : selectors) t.join();
  EXPECT_EQ(sum.load(), want);
}

TEST(Signal, FiresOnceAndStaysFired) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_EQ(TrySelect({s.Case()}), kSelectTimeout);
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  EXPECT_TRUE(s.Fired());
  s.Wait();
  EXPECT_EQ(TrySelect({s.Case()}), 0);
  EXPECT_EQ(TrySelect({s.Case()}), 0) << "still fired";
}

TEST(Signal, WaitForTimesOut) {
  FakeClock clock;
  Signal s;
  std::thread t([&] { EXPECT_FALSE(s.WaitFor(clock, seconds(1))); });
  clock.WaitForTimers(1);
  clock.Advance(seconds(1));
  t.join();
  s.Fire();
  EXPECT_TRUE(s.WaitFor(clock, seconds(1)));
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  wg.Add(3);
  for (int i = 0; i < 3; ++i)
    ts.emplace_back([&] {
      ++done;
      wg.Done();
    });
  wg.Wait();
  EXPECT_EQ(done.load(), 3);
  for (auto& t : ts) t.join();
  EXPECT_THROW(wg.Done(), Fault);
}

}  // namespace
}  // namespace zi::base
