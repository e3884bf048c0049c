#include "queries/u64_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace zi::queries {
namespace {

// Keys that share their low bits, their high bits, or neither: every shape
// must land on its own entry, and a key seen again must find it through any
// number of regrowths of the index.
TEST(U64Table, KeysOfEveryShapeSumInArrivalOrder) {
  std::vector<uint64_t> keys;
  for (uint64_t i = 1; i <= 3000; ++i) keys.push_back(i);                 // dense
  for (uint64_t i = 1; i <= 3000; ++i) keys.push_back(i << 40);           // low bits all 0
  for (uint64_t i = 1; i <= 3000; ++i) keys.push_back(~uint64_t{0} - i);  // high bits all 1
  U64Table<int> t;
  for (int round = 1; round <= 2; ++round) {
    for (uint64_t k : keys) t[k] += round;
  }
  ASSERT_EQ(t.size(), keys.size());
  size_t i = 0;
  for (const auto& [key, sum] : t) {
    EXPECT_EQ(key, keys[i]) << i;
    EXPECT_EQ(sum, 3) << i;
    ++i;
  }
}

TEST(U64Table, ClearStartsAfreshAndKeyZeroIsRefused) {
  U64Table<int> t;
  for (uint64_t k = 1; k <= 1000; ++k) t[k] = 1;
  t.Clear();  // a full tick's room is kept
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t[7], 0) << "a key from before the clear starts from zero";
  t.Clear();  // one key used: the room goes back
  EXPECT_TRUE(t.empty());
  t[5] = 2;
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t.begin()->second, 2);
  EXPECT_THROW(t[0], base::Fault);
}

}  // namespace
}  // namespace zi::queries
