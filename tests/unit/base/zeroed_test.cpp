#include "base/zeroed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>

#include "support/rss.h"

namespace zi::base {
namespace {

using zi::testing::ResidentBytes;

constexpr size_t kMiB = size_t{1} << 20;

struct Cell {
  uint64_t a;
  uint32_t b;
  uint32_t c;
};

TEST(ZeroedArray, SmallAndLargeArraysStartZero) {
  for (size_t n : {size_t{1}, size_t{100}, internal::kZeroedMapMin / sizeof(Cell) + 1}) {
    ZeroedArray<Cell> a(n);
    ASSERT_EQ(a.size(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(a[i].a, 0u) << n;
      ASSERT_EQ(a[i].b | a[i].c, 0u) << n;
    }
    a[n - 1].b = 7;
    EXPECT_EQ(a.Span().back().b, 7u);
  }
  ZeroedArray<uint32_t> none(0);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.data(), nullptr);
}

TEST(ZeroedArray, ClearZeroesEveryCellOfBothKinds) {
  for (size_t n : {size_t{10}, size_t{1} << 20}) {
    ZeroedArray<uint32_t> a(n);
    for (size_t i = 0; i < n; i += 97) a[i] = static_cast<uint32_t>(i + 1);
    a.Clear();
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(a[i], 0u) << n << " at " << i;
    a[3] = 5;  // still usable after Clear
    EXPECT_EQ(a[3], 5u);
  }
}

TEST(ZeroedArray, MoveHandsOverTheStorage) {
  ZeroedArray<uint32_t> a(1000);
  a[999] = 42;
  uint32_t* p = a.data();
  ZeroedArray<uint32_t> b(std::move(a));
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b[999], 42u);
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  ZeroedArray<uint32_t> c(5);
  c = std::move(b);
  EXPECT_EQ(c.size(), 1000u);
  EXPECT_EQ(c[999], 42u);
}

// The point of the type: 256 MiB of cells cost resident memory only for the
// pages written, and Clear gives those pages back.
TEST(ZeroedArray, ResidentMemoryFollowsTheCellsWritten) {
  if (zi::testing::kShadowMemory) GTEST_SKIP() << "a sanitizer's shadow memory grows with writes";
  const size_t before = ResidentBytes();
  ASSERT_GT(before, 0u);
  ZeroedArray<uint32_t> a(256 * kMiB / sizeof(uint32_t));
  EXPECT_LT(ResidentBytes(), before + 16 * kMiB);

  // Write one cell on every page of the first 64 MiB.
  const size_t per_page = static_cast<size_t>(sysconf(_SC_PAGESIZE)) / sizeof(uint32_t);
  for (size_t i = 0; i < 64 * kMiB / sizeof(uint32_t); i += per_page) a[i] = 1;
  const size_t used = ResidentBytes();
  EXPECT_GT(used, before + 56 * kMiB);
  EXPECT_LT(used, before + 96 * kMiB);

  a.Clear();
  EXPECT_LT(ResidentBytes(), before + 16 * kMiB);
  EXPECT_EQ(a[0], 0u);
}

}  // namespace
}  // namespace zi::base
