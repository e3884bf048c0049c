/*
 * Checks the lookup of consecutive primes in a bounded table, and the choice of seven array sizes
 * from a capacity. GetPrimesFrom returns primes in ascending order, starting at the first one not
 * below start, and gives fewer or none when the table runs out. SketchSizes needs a full seven, so
 * a capacity whose primes would run past the table's end is a fault.
 */
#include "sketch/primes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"

namespace zi::sketch::lastseen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

bool IsPrimeByTrialDivision(uint64_t n) {
  // Without this, 0 and 1 would skip the loop, as 2 * 2 exceeds them, and count as prime.
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

TEST(GetPrimesFrom, Examples) {
  EXPECT_THAT(GetPrimesFrom(0, 3), ElementsAre(2, 3, 5));
  EXPECT_THAT(GetPrimesFrom(1, 3), ElementsAre(2, 3, 5));
  EXPECT_THAT(GetPrimesFrom(2, 2), ElementsAre(2, 3));
  EXPECT_THAT(GetPrimesFrom(3, 2), ElementsAre(3, 5));
  EXPECT_THAT(GetPrimesFrom(4, 2), ElementsAre(5, 7));
  EXPECT_THAT(GetPrimesFrom(172, 7), ElementsAre(173, 179, 181, 191, 193, 197, 199));
  EXPECT_THAT(GetPrimesFrom(173, 1), ElementsAre(173));
  EXPECT_TRUE(GetPrimesFrom(1500000, 7).empty());
  EXPECT_TRUE(GetPrimesFrom(1498112, 7).empty());
  EXPECT_TRUE(GetPrimesFrom(5, 0).empty());
}

TEST(GetPrimesFrom, TableEndsBelowTheLimit) {
  // The last primes of the table; asking for more gives fewer.
  EXPECT_THAT(GetPrimesFrom(1497990, 100),
              ElementsAre(1497997, 1498001, 1498009, 1498027, 1498073, 1498097));
  // Every prime of the table, counted: pi(1498111) = 114035.
  EXPECT_EQ(GetPrimesFrom(0, 1000000).size(), 114035u);
}

TEST(GetPrimesFrom, AgreesWithTrialDivisionOnRanges) {
  for (uint64_t start : {0ull, 1000ull, 999000ull, 1497000ull}) {
    SCOPED_TRACE(start);
    std::vector<uint32_t> want;
    for (uint64_t x = start; x < start + 1000 && x < kPrimeTableLimit; ++x)
      if (IsPrimeByTrialDivision(x)) want.push_back(static_cast<uint32_t>(x));
    // Asking for exactly want.size() primes exposes a gap: a missing prime would be replaced by
    // one from beyond the range.
    EXPECT_THAT(GetPrimesFrom(start, want.size()), ElementsAreArray(want));
  }
}

TEST(SketchSizes, SpecifiedCapacitiesAndTheLimit) {
  EXPECT_THAT(SketchSizes(120), ElementsAre(173, 179, 181, 191, 193, 197, 199));
  EXPECT_THAT(SketchSizes(7500), ElementsAre(10723, 10729, 10733, 10739, 10753, 10771, 10781));
  EXPECT_THAT(SketchSizes(1000000),
              ElementsAre(1428587, 1428593, 1428601, 1428613, 1428631, 1428649, 1428671));
  EXPECT_THAT(SketchSizes(0), ElementsAre(2, 3, 5, 7, 11, 13, 17));
  EXPECT_THAT(SketchSizes(1048588),
              ElementsAre(1497983, 1497997, 1498001, 1498009, 1498027, 1498073, 1498097));
  // The first value is one above the largest accepted capacity: 1048589 / 0.7 is about 1497984.3,
  // and only six table primes lie above that, from 1497997 to 1498097.
  for (int64_t bad : {int64_t{1048589}, int64_t{2000000}, int64_t{-1}, int64_t{1} << 62}) {
    SCOPED_TRACE(bad);
    try {
      SketchSizes(bad);
      ADD_FAILURE() << "no fault";
    } catch (const base::Fault& f) {
      EXPECT_STREQ(f.what(), "NewSketch unsupported size");
    }
  }
}

}  // namespace
}  // namespace zi::sketch::lastseen
