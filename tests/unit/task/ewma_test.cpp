#include "task/ewma.h"

#include <gtest/gtest.h>

namespace zi::task::ewma {
namespace {

TEST(SimpleEWMA, FirstSampleSetsTheValueThenBlends) {
  SimpleEWMA e;
  EXPECT_EQ(e.Value(), 0);
  e.Add(4);
  EXPECT_EQ(e.Value(), 4);
  e.Add(35);
  EXPECT_DOUBLE_EQ(e.Value(), 35 * 2.0 / 31 + 4 * 29.0 / 31);  // 5.0
  EXPECT_DOUBLE_EQ(e.Value(), 6.0);
}

TEST(VariableEWMA, ReadsZeroDuringWarmUpThenTheMeanBlended) {
  VariableEWMA e(1.0 / 3);
  for (int i = 1; i <= 10; ++i) {
    e.Add(i);
    EXPECT_EQ(e.Value(), 0) << "sample " << i;
  }
  e.Add(2.5);  // mean of 1..10 is 5.5, blended with 2.5 at 1/3
  EXPECT_DOUBLE_EQ(e.Value(), 5.5 * 2 / 3 + 2.5 / 3);
  const double before = e.Value();
  e.Add(10);
  EXPECT_DOUBLE_EQ(e.Value(), before * 2 / 3 + 10.0 / 3);
  for (int i = 0; i < 300; ++i) e.Add(7);  // the 8-bit count does not wrap into a new warm-up
  EXPECT_NEAR(e.Value(), 7, 1e-9);
}

}  // namespace
}  // namespace zi::task::ewma
