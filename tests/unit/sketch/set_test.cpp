#include "sketch/set.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace zi::sketch::set {
namespace {

TEST(SetSketch, CapacityFromTheFirstArray) {
  EXPECT_EQ(NewSketch(7500).Capacity(), 7507u);  // (10723 * 7 + 9) / 10
  EXPECT_EQ(NewSketch(120).Capacity(), 122u);    // (173 * 7 + 9) / 10
  EXPECT_THROW(NewSketch(1100000), base::Fault);
}

TEST(SetSketch, NewThenPresent) {
  Sketch sk = NewSketch(120);
  EXPECT_EQ(sk.Update(12345), kNew);
  EXPECT_EQ(sk.UsedLower(), 1u);
  EXPECT_EQ(sk.UsedUpper(), 1u);
  EXPECT_EQ(sk.Update(12345), kPresent);
  EXPECT_EQ(sk.UsedLower(), 1u);
  EXPECT_EQ(sk.UsedUpper(), 1u);
  EXPECT_EQ(sk.Update(54321), kNew);
  EXPECT_EQ(sk.UsedLower(), 2u);
}

TEST(SetSketch, Fingerprints) {
  EXPECT_EQ(Fingerprint(0), 0x89A50209u);
  EXPECT_EQ(Fingerprint(0x89A50209u), 0x89A50209u);
  EXPECT_EQ(Fingerprint(0x500000000ull), 5u);
  EXPECT_EQ(Fingerprint(0x1234567800000001ull), 1u);
  // Key 0 leaves a non-empty fingerprint, so a second insertion is seen.
  Sketch sk = NewSketch(0);
  EXPECT_EQ(sk.Update(0), kNew);
  EXPECT_EQ(sk.Update(0), kPresent);
}

TEST(SetSketch, AllCellsTakenByOthersIsUnknown) {
  Sketch sk = NewSketch(120);
  const uint64_t k = 1000;
  // Each colliding key shares k's cell in exactly one array.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(sk.Update(k + sk.Moduli()[i]), kNew);
  EXPECT_EQ(sk.Update(k), kUnknown);
  EXPECT_EQ(sk.UsedLower(), 7u);
  EXPECT_EQ(sk.UsedUpper(), 8u);
  // k's fingerprint is now in all its cells.
  EXPECT_EQ(sk.Update(k), kPresent);
  EXPECT_EQ(sk.UsedUpper(), 8u);
}

TEST(SetSketch, OnePresentCellAmongOthersIsPresent) {
  Sketch sk = NewSketch(120);
  const uint64_t k = 2024;
  EXPECT_EQ(sk.Update(k), kNew);
  for (size_t i = 0; i < 6; ++i) sk.Update(k + sk.Moduli()[i]);  // overwrite six of k's seven cells
  EXPECT_EQ(sk.Update(k), kPresent);
}

TEST(SetSketch, MemoryNeverGrows) {
  Sketch sk = NewSketch(120);
  std::array<size_t, 7> caps;
  for (size_t i = 0; i < 7; ++i) caps[i] = sk.Arrays()[i].capacity();
  for (uint64_t k = 1; k < 100000; ++k) sk.Update(k * 2654435761u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(sk.Arrays()[i].capacity(), caps[i]);
    EXPECT_EQ(sk.Arrays()[i].size(), sk.Moduli()[i]);
  }
  EXPECT_LE(sk.UsedLower(), sk.UsedUpper());
}

}  // namespace
}  // namespace zi::sketch::set
