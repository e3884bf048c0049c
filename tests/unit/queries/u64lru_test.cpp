/*
 * Checks a fixed-capacity set of keys that drops the least recently pushed one when a new key
 * finds it full. Each push reports whether the key was added, moved or put in place of another,
 * and String shows the keys with the newest first.
 */
#include "queries/u64lru.h"

#include <gtest/gtest.h>

namespace zi::queries {
namespace {

TEST(Lru, PushStatusesAndEviction) {
  auto made = Lru::New(2);
  ASSERT_TRUE(made.has_value());
  Lru& lru = *made;
  struct Step {
    uint64_t push;
    PushStatus status;
    uint64_t evicted;
    const char* after;
  } steps[] = {
      {1, kAdded, 0, "1"},      {2, kAdded, 0, "2 1"},    {1, kMoved, 0, "1 2"},
      {3, kReplaced, 2, "3 1"}, {2, kReplaced, 1, "2 3"}, {2, kMoved, 0, "2 3"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.push);
    auto r = lru.Push(s.push);
    EXPECT_EQ(r.status, s.status);
    // The evicted key is compared only for a replacement; the 0 in the other rows is a filler.
    if (s.status == kReplaced) {
      EXPECT_EQ(r.evicted, s.evicted);
    }
    EXPECT_EQ(lru.String(), s.after);
  }
  EXPECT_EQ(lru.Len(), 2u);
  EXPECT_TRUE(lru.Evict(3));
  EXPECT_FALSE(lru.Evict(3));
  EXPECT_FALSE(lru.Contains(3));
  EXPECT_EQ(lru.String(), "2");
  EXPECT_EQ(lru.Push(3).status, kAdded) << "room again after the eviction";
  EXPECT_EQ(lru.String(), "3 2");
}

TEST(Lru, CapacityTwoForgetsTheOldest) {
  auto made = Lru::New(2);
  ASSERT_TRUE(made.has_value());
  Lru& lru = *made;
  lru.Push(1);
  lru.Push(2);
  lru.Push(3);
  EXPECT_FALSE(lru.Contains(1));
  // 2 and 3 fill both places, so 1 returns as a new key and pushes one out.
  EXPECT_EQ(lru.Push(1).status, kReplaced);
}

TEST(Lru, EmptyAndInvalid) {
  auto made = Lru::New(5);
  ASSERT_TRUE(made.has_value());
  Lru& lru = *made;
  EXPECT_EQ(lru.String(), "");
  EXPECT_EQ(lru.Len(), 0u);
  EXPECT_FALSE(lru.Evict(1));
  auto bad = Lru::New(0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid list capacity");
}

}  // namespace
}  // namespace zi::queries
