// The poller's previous-values table: keys that differ in any part are
// different plans, erasing keeps every other plan reachable (checked against
// a plain map through thousands of random steps in a small table, where probe
// runs wrap around the end), the oldest plans go first, and the array grows
// and shrinks with the plans it holds.
#include "queries/prev_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace zi::queries {
namespace {

using Counters = PrevTable::Counters;

struct PlanKey {
  uint64_t query_hash;
  std::string procedure;
  int64_t creation_ns;
  auto operator<=>(const PlanKey&) const = default;
  PrevTable::Key View() const { return {query_hash, procedure, creation_ns}; }
};

TEST(PrevTableTest, EveryPartOfTheKeyCounts) {
  const std::vector<PlanKey> keys = {
      {0xA1, "", 100},           // a statement
      {0xA1, "", 101},           // the same hash, recompiled
      {0xA2, "", 100},           // another hash
      {0xA1, "1|5|usp_x", 100},  // a procedure beside a statement of the same numbers
      {0, "1|5|usp_x", 100},     // how the poller keys a procedure
      {0, "1|6|usp_x", 100},     // the same procedure in another database
      {0, "1|5|usp_x", 101},
  };
  PrevTable t;
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_FALSE(t.Exchange(keys[i].View(), {int64_t(i), 10 * int64_t(i)}, 1).has_value()) << i;
  }
  EXPECT_EQ(t.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    auto before = t.Exchange(keys[i].View(), {int64_t(i) + 100, 0}, 2);
    ASSERT_TRUE(before.has_value()) << i;
    EXPECT_EQ(before->execution_count, int64_t(i)) << i;
    EXPECT_EQ(before->total_worker_time, 10 * int64_t(i)) << i;
  }
  EXPECT_EQ(t.size(), keys.size());
}

// The array doubles before it is more than 80% full and shrinks when a
// sweep leaves it less than an eighth full; plans stay reachable across both.
TEST(PrevTableTest, GrowsAndShrinks) {
  PrevTable t;
  EXPECT_EQ(t.capacity(), 0u);
  for (uint64_t h = 1; h <= 10000; ++h) t.Exchange({h, {}, 7}, {int64_t(h), 0}, int64_t(h % 100));
  EXPECT_EQ(t.size(), 10000u);
  EXPECT_EQ(t.capacity(), 16384u);  // 8192 slots would be 122% full
  EXPECT_EQ(t.EraseIf([](const PrevTable::Seen& s) { return s.seen_s != 42; }), 9900u);
  EXPECT_EQ(t.capacity(), 256u);  // 100 plans at most 40% full
  for (uint64_t h = 1; h <= 10000; ++h) {
    auto held = t.Find({h, {}, 7});
    ASSERT_EQ(held.has_value(), h % 100 == 42) << h;
    if (held) {
      EXPECT_EQ(held->execution_count, int64_t(h));
    }
  }
}

// Ticks are kept to the second in 32 bits from the first one; a clock
// further off than that saturates instead of wrapping round.
TEST(PrevTableTest, FarOffTicksSaturate) {
  PrevTable t;
  const int64_t first = 1714557600;
  const int64_t far = first + 100LL * 365 * 86400;
  t.Exchange({1, {}, 0}, {1, 1}, first);
  t.Exchange({2, {}, 0}, {1, 1}, first + 5);
  t.Exchange({3, {}, 0}, {1, 1}, far);
  std::vector<int64_t> all;
  t.EraseIf([&](const PrevTable::Seen& s) {
    all.push_back(s.seen_s);
    return false;
  });
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all,
            (std::vector<int64_t>{first, first + 5, first + std::numeric_limits<int32_t>::max()}));
}

// Random exchanges and erasures against a map of what the table must hold.
// 40 query hashes by 3 creation times, some as procedures, in a table that
// stays between 16 and 128 slots.
TEST(PrevTableTest, MatchesAMapThroughRandomSteps) {
  struct Value {
    Counters c;
    int64_t seen_s;
  };
  std::map<PlanKey, Value> model;
  PrevTable t;
  std::mt19937_64 rng(21);
  auto key = [&] {
    const uint64_t h = rng() % 40;
    const int64_t created = int64_t(rng() % 3);
    if (h < 8) return PlanKey{0, "7|" + std::to_string(h) + "|usp", created};
    return PlanKey{h, "", created};
  };
  auto check_all = [&](int step) {
    ASSERT_EQ(t.size(), model.size()) << step;
    for (const auto& [k, v] : model) {
      auto held = t.Find(k.View());
      ASSERT_TRUE(held.has_value()) << step;
      ASSERT_EQ(held->execution_count, v.c.execution_count) << step;
      ASSERT_EQ(held->total_worker_time, v.c.total_worker_time) << step;
    }
  };
  int64_t now = 1000;
  for (int step = 0; step < 4000; ++step) {
    const uint64_t op = rng() % 100;
    if (op < 85) {
      const PlanKey k = key();
      const Counters c{int64_t(rng() % 1000), int64_t(rng() % 1000)};
      auto before = t.Exchange(k.View(), c, now);
      auto it = model.find(k);
      ASSERT_EQ(before.has_value(), it != model.end()) << step;
      if (before) {
        ASSERT_EQ(before->execution_count, it->second.c.execution_count) << step;
      }
      model[k] = Value{c, now};
    } else if (op < 95) {
      // Plans not seen for a while go, as in a sweep.
      const int64_t limit = int64_t(rng() % 20);
      size_t want = 0;
      for (auto it = model.begin(); it != model.end();) {
        if (now - it->second.seen_s > limit) {
          it = model.erase(it);
          ++want;
        } else {
          ++it;
        }
      }
      const size_t got =
          t.EraseIf([&](const PrevTable::Seen& s) { return now - s.seen_s > limit; });
      ASSERT_EQ(got, want) << step;
      check_all(step);
    } else {
      // The oldest go: all seen before the n-th oldest time, and enough
      // seen at it to make n.
      const size_t n = rng() % 12;
      const size_t want = std::min(n, model.size());
      std::vector<int64_t> times;
      for (const auto& [k, v] : model) times.push_back(v.seen_s);
      std::sort(times.begin(), times.end());
      const int64_t cut = want > 0 ? times[want - 1] : std::numeric_limits<int64_t>::min();
      std::multiset<std::pair<int64_t, int64_t>> reported, missing;
      const size_t got = t.EraseOldest(
          n, [&](const PrevTable::Seen& s) { reported.emplace(s.creation_ns, s.seen_s); });
      ASSERT_EQ(got, want) << step;
      for (auto it = model.begin(); it != model.end();) {
        if (t.Find(it->first.View())) {
          ASSERT_GE(it->second.seen_s, cut) << step;
          ++it;
        } else {
          ASSERT_LE(it->second.seen_s, cut) << step;
          missing.emplace(it->first.creation_ns, it->second.seen_s);
          it = model.erase(it);
        }
      }
      ASSERT_EQ(reported, missing) << step;
      check_all(step);
    }
    if (rng() % 4 == 0) ++now;
  }
  check_all(-1);
}

}  // namespace
}  // namespace zi::queries
