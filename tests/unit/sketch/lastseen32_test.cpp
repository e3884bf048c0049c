/*
 * Checks a fixed-size sketch that maps 64-bit keys to 32-bit values through seven arrays, each
 * indexed by the key modulo its own prime. Record overwrites the key's cell in each array, and Get
 * returns the smallest of those cells, or 0 when one is still empty. Collisions can therefore
 * raise a reading, or make an unseen key read as non-zero.
 */
#include "sketch/lastseen32.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace zi::sketch::lastseen32 {
namespace {

TEST(Lastseen32, RecordedValueReadsBackAndNeverIsZero) {
  Sketch sk = NewSketch(120);
  EXPECT_EQ(sk.Get(42), 0u);
  sk.Record(42, 100);
  EXPECT_EQ(sk.Get(42), 100u);
  EXPECT_EQ(sk.Get(43), 0u);
  sk.Record(42, 150);
  EXPECT_EQ(sk.Get(42), 150u);
}

TEST(Lastseen32, LaterCollisionInOneCellKeepsTheMinimum) {
  Sketch sk = NewSketch(120);
  const uint64_t k = 1000;
  // With moduli starting at 173, other is 1173 and both keys use cell 135 of the first array; k's
  // six untouched cells still hold 100.
  const uint64_t other = k + sk.Moduli()[0];  // shares k's cell in the first array only
  sk.Record(k, 100);
  sk.Record(other, 200);
  EXPECT_EQ(sk.Arrays()[0][k % sk.Moduli()[0]], 200u);
  EXPECT_EQ(sk.Get(k), 100u);
  EXPECT_EQ(sk.Get(other), 200u);
  // Once all of k's cells are overwritten, k reads the later value.
  for (size_t i = 1; i < 7; ++i) sk.Record(k + sk.Moduli()[i], 300);
  EXPECT_EQ(sk.Get(k), 200u);
}

TEST(Lastseen32, ReadStopsAtTheFirstEmptyCell) {
  Sketch sk = NewSketch(120);
  // Fill k's cells in the first six arrays only through colliding keys.
  const uint64_t k = 77;
  for (size_t i = 0; i < 6; ++i) sk.Record(k + sk.Moduli()[i], 5);
  ASSERT_EQ(sk.Arrays()[6][k % sk.Moduli()[6]], 0u);
  EXPECT_EQ(sk.Get(k), 0u);
  sk.Record(k + sk.Moduli()[6], 9);
  EXPECT_EQ(sk.Get(k), 5u);
}

TEST(Lastseen32, ResetAndString) {
  Sketch sk = NewSketch(0);  // arrays of 2, 3, 5, 7, 11, 13, 17 cells
  // 1 modulo any of these primes is 1, so the value lands at index 1 in each array.
  sk.Record(1, 9);
  EXPECT_EQ(sk.String(),
            "Modulus 2: [0 9]\n"
            "Modulus 3: [0 9 0]\n"
            "Modulus 5: [0 9 0 0 0]\n"
            "Modulus 7: [0 9 0 0 0 0 0]\n"
            "Modulus 11: [0 9 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 13: [0 9 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 9 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
  sk.Reset();
  EXPECT_EQ(sk.Get(1), 0u);
  // None of the moduli printed in the headings contains a 9, so a match could only come from a
  // cell.
  EXPECT_EQ(sk.String().find('9'), std::string::npos);
}

TEST(Lastseen32, MemoryIsFixedAtSevenPrimeSizedArrays) {
  Sketch sk = NewSketch(7500);
  size_t cells = 0;
  const auto before = sk.Arrays();
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(before[i].size(), sk.Moduli()[i]);
    cells += before[i].size();
  }
  EXPECT_EQ(cells, 10723u + 10729 + 10733 + 10739 + 10753 + 10771 + 10781);  // ~ 7 x 1.43 x 7500
  for (uint64_t k = 0; k < 200000; ++k)
    sk.Record(k * 0x9E3779B97F4A7C15ull, static_cast<uint32_t>(k + 1));
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(sk.Arrays()[i].data(), before[i].data());
}

TEST(Lastseen32, UnsupportedSizeIsAFault) {
  EXPECT_THROW(NewSketch(1100000), base::Fault);
  EXPECT_NO_THROW(NewSketch(1000000));
}

}  // namespace
}  // namespace zi::sketch::lastseen32
