#include "sketch/set.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "support/rss.h"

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
  const auto before = sk.Arrays();
  for (uint64_t k = 1; k < 100000; ++k) sk.Update(k * 2654435761u);
  const auto after = sk.Arrays();
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(after[i].data(), before[i].data());
    EXPECT_EQ(after[i].size(), sk.Moduli()[i]);
  }
  EXPECT_LE(sk.UsedLower(), sk.UsedUpper());
}

// The query-tag sketch is sized for a million tags (40 MB of cells); an
// agent that has seen a hundred must not hold them all resident.
TEST(SetSketch, AMillionSlotSketchIsResidentOnlyWhereWritten) {
  if (zi::testing::kShadowMemory) GTEST_SKIP() << "a sanitizer's shadow memory grows with writes";
  constexpr size_t kMiB = size_t{1} << 20;
  const size_t before = zi::testing::ResidentBytes();
  ASSERT_GT(before, 0u);
  Sketch sk = NewSketch(1000000);
  size_t bytes = 0;
  for (const auto& a : sk.Arrays()) bytes += a.size_bytes();
  ASSERT_GT(bytes, 38 * kMiB);
  EXPECT_LT(zi::testing::ResidentBytes(), before + 4 * kMiB);
  // Each key writes seven cells on (usually) seven different pages, so a
  // hundred keys make at most 700 pages resident.
  for (uint64_t k = 1; k <= 100; ++k) EXPECT_EQ(sk.Update(k * 0x9E3779B97F4A7C15ull), kNew);
  EXPECT_LT(zi::testing::ResidentBytes(), before + 8 * kMiB);
  for (uint64_t k = 1; k <= 100; ++k) EXPECT_EQ(sk.Update(k * 0x9E3779B97F4A7C15ull), kPresent);
}

}  // namespace
}  // namespace zi::sketch::set
