/*
 * Checks that a jittered second depends repeatably on the time, the window and the first seed, and
 * lands from t up to but not including t plus the window, and that clock readings become 32-bit
 * seconds.
 */
#include "telemetry/ts.h"

#include <gtest/gtest.h>

#include <set>

#include "base/error.h"

namespace zi::telemetry::ts {
namespace {

TEST(RandomlyWithinNext, WorkedValues) {
  EXPECT_EQ(RandomlyWithinNext(600, 60, {42}), 637u);  // hashes 00 00 02 9a
  EXPECT_EQ(RandomlyWithinNext(600, 60), 654u);        // hashes 00 00 02 58
  EXPECT_EQ(RandomlyWithinNext(600, 60, {42, 7}), 637u) << "only the first seed counts";
}

TEST(RandomlyWithinNext, StaysInWindowAndWraps) {
  struct Case {
    Ts t;
    uint32_t window;
    uint32_t seed;
  } cases[] = {
      {600, 1, 9}, {0, 40, 0}, {0xFFFFFFF0u, 60, 3}, {0xFFFFFFFFu, 60, 0xFFFFFFFFu}, {12345, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    Ts got = RandomlyWithinNext(c.t, c.window, {c.seed});
    // Unsigned subtraction keeps the distance right past the 32-bit limit: from 0xFFFFFFF0, a
    // result of 5 is 21 seconds ahead although it compares as smaller.
    EXPECT_LT(static_cast<uint32_t>(got - c.t), c.window);  // wrap-around distance
    if (c.window == 1) {
      EXPECT_EQ(got, c.t);
    }
  }
  EXPECT_THROW(RandomlyWithinNext(1, 0), base::Fault);
}

TEST(RandomlyWithinNext, SeedsSpreadOverTheWindow) {
  std::set<Ts> seen;
  // Ten seeds per slot on average, and fixed ones, so coverage does not vary between runs.
  for (uint32_t seed = 0; seed < 600; ++seed) seen.insert(RandomlyWithinNext(1000, 60, {seed}));
  EXPECT_EQ(seen.size(), 60u) << "600 seeds should hit every second of a 60 s window";
}

TEST(Ts, NowAndTime) {
  // The trailing 999 ms must be dropped, not rounded up to 1700000001.
  base::FakeClock clock(base::Time(std::chrono::milliseconds(1700000000999)));
  EXPECT_EQ(Now(clock), 1700000000u);
  EXPECT_EQ(Time(0).time_since_epoch().count(), 0);
  EXPECT_EQ(Time(1700000000), base::Time(std::chrono::seconds(1700000000)));
  // Beyond 2106 the seconds wrap to 32 bits.
  base::FakeClock late(base::Time(std::chrono::seconds((int64_t{1} << 32) + 5)));
  EXPECT_EQ(Now(late), 5u);
}

}  // namespace
}  // namespace zi::telemetry::ts
