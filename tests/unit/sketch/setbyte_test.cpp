/*
 * Checks that byte strings are reduced to a 64-bit CRC and then handled as keys of the plain set
 * sketch, with the same results and counters.
 */
#include "sketch/setbyte.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/error.h"

namespace zi::sketch::setbyte {
namespace {

TEST(SetByteSketch, KeysAreTheCrc64OfTheBytes) {
  Sketch sk = NewSketch(120);
  set::Sketch plain = set::NewSketch(120);
  EXPECT_EQ(sk.Update("123456789"), set::kNew);
  EXPECT_EQ(plain.Update(0x995DC9BBDF1939FAull), set::kNew);  // CRC-64/XZ check value
  // Comparing whole arrays shows that both sketches stored the same fingerprint in the same cells,
  // which equal return values alone would not.
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(std::ranges::equal(sk.Set().Arrays()[i], plain.Arrays()[i])) << i;
  }
  EXPECT_EQ(sk.Update("123456789"), set::kPresent);
  EXPECT_EQ(sk.Update("12345678"), set::kNew);
  EXPECT_EQ(sk.Set().UsedLower(), 2u);
  EXPECT_EQ(sk.Set().UsedUpper(), 2u);
}

TEST(SetByteSketch, EmptyBytesAndUnsupportedSize) {
  Sketch sk = NewSketch(0);
  EXPECT_EQ(sk.Update(""), set::kNew);  // CRC-64/XZ of nothing is 0, fingerprint 0x89A50209
  EXPECT_EQ(sk.Update(""), set::kPresent);
  EXPECT_THROW(NewSketch(2000000), base::Fault);
}

}  // namespace
}  // namespace zi::sketch::setbyte
