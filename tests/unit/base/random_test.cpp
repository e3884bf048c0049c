#include "base/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace zi::base {
namespace {

std::vector<uint64_t> Draw(int n) {
  std::vector<uint64_t> v;
  for (int i = 0; i < n; ++i) v.push_back(RandomUint64());
  return v;
}

TEST(ProcessRandom, SameSeedSameSequence) {
  SeedProcessRandom(42);
  auto a = Draw(8);
  SeedProcessRandom(42);
  EXPECT_EQ(Draw(8), a);
  SeedProcessRandom(43);
  EXPECT_NE(Draw(8), a);
}

TEST(ProcessRandom, Ranges) {
  SeedProcessRandom(7);
  std::vector<int> seen(5, 0);
  for (int i = 0; i < 5000; ++i) {
    int64_t v = RandomIntn(5);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 5);
    ++seen[static_cast<size_t>(v)];
    double f = RandomFloat64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
  for (int c : seen) EXPECT_GT(c, 800);  // about 1000 each
  EXPECT_EQ(RandomIntn(0), 0);
  EXPECT_EQ(RandomIntn(-3), 0);
}

TEST(ProcessRandom, SharedAcrossThreads) {
  SeedProcessRandom(1);
  std::vector<std::thread> ts;
  std::vector<std::vector<uint64_t>> got(4);
  for (int t = 0; t < 4; ++t) ts.emplace_back([&, t] { got[t] = Draw(1000); });
  for (auto& t : ts) t.join();
  // One sequence handed out in turns: no number is given twice.
  std::vector<uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  SeedProcessRandom(1);
  std::vector<uint64_t> expect = Draw(4000);
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(all, expect);
}

}  // namespace
}  // namespace zi::base
