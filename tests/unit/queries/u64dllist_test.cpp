/*
 * Exercises a fixed-capacity list of uint64_t values through the slot numbers its pushes hand out.
 * Those slots are the handles for moving and removing, so the tests keep the ones they need, and a
 * slot freed by a removal or an eviction can come back from a later push. Order is checked by
 * walking the circle from the front, either against literal values or against a deque that replays
 * the same random operations.
 */
#include "queries/u64dllist.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "support/rss.h"

namespace zi::queries {
namespace {

// Front-to-back values, checking that the links agree in both directions.
std::vector<uint64_t> Walk(const List& l) {
  std::vector<uint64_t> out;
  if (l.Len() == 0) {
    EXPECT_EQ(l.Front(), kNone);
    return out;
  }
  uint32_t s = l.Front();
  for (uint32_t i = 0; i < l.Len(); ++i) {
    out.push_back(l.Value(s));
    // Checked at every node, so the link from the back round to the front is covered as well.
    EXPECT_EQ(l.Prev(l.Next(s)), s);
    s = l.Next(s);
  }
  EXPECT_EQ(s, l.Front()) << "the list is a circle of exactly Len() nodes";
  return out;
}

TEST(List, ZeroCapacityIsRefused) {
  auto l = List::New(0);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().message(), "invalid list capacity");
}

TEST(List, PushForceMoveRemove) {
  auto l = *List::New(3);
  uint32_t a = l.PushBack(10);
  uint32_t b = l.PushBack(20);
  l.PushBack(30);
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{10, 20, 30}));
  EXPECT_THROW(l.PushBack(40), base::Fault);

  auto f = l.ForceBack(40);  // full: the front (10) goes
  ASSERT_TRUE(f.evicted_slot.has_value());
  EXPECT_EQ(*f.evicted_slot, a);
  EXPECT_EQ(f.evicted_value, 10u);
  EXPECT_EQ(f.slot, a) << "the freed slot is reused";
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{20, 30, 40}));

  l.MoveToBack(b);  // b is the front: the circle rotates
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{30, 40, 20}));
  l.MoveToBack(b);  // already the back
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{30, 40, 20}));
  l.MoveToBack(a);  // a middle node (40)
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{30, 20, 40}));

  EXPECT_EQ(l.Remove(b), 20u);
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{30, 40}));
  // The removal above freed b, so a second one must throw; 99 lies beyond the capacity of 3.
  EXPECT_THROW(l.Remove(b), base::Fault);
  EXPECT_THROW(l.Remove(99), base::Fault);
  // Two of the three places are taken, so this push evicts nothing.
  auto nf = l.ForceBack(50);
  EXPECT_FALSE(nf.evicted_slot.has_value());
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{30, 40, 50}));
}

TEST(List, MoveFrontOfTwoSwapsWithoutRelinking) {
  auto l = *List::New(2);
  uint32_t a = l.PushBack(1);
  uint32_t b = l.PushBack(2);
  // In a circle of two, each node is both the next and the previous of the other, so only the
  // front has to change: a still leads to b and b to a.
  l.MoveToBack(a);
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(l.Front(), b);
  EXPECT_EQ(l.Next(a), b);
  EXPECT_EQ(l.Next(b), a);
}

TEST(List, RemovingTheLastValueEmptiesIt) {
  auto l = *List::New(1);
  uint32_t s = l.PushBack(7);
  EXPECT_EQ(l.Remove(s), 7u);
  EXPECT_EQ(l.Len(), 0u);
  EXPECT_EQ(l.Front(), kNone);
  EXPECT_EQ(l.Back(), kNone);
  l.PushBack(8);
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{8}));
}

TEST(List, UnusedSlotsComeInIndexOrderAfterFreedOnes) {
  auto l = *List::New(10);
  EXPECT_EQ(l.PushBack(1), 0u);
  EXPECT_EQ(l.PushBack(2), 1u);
  EXPECT_EQ(l.PushBack(3), 2u);
  // Both 5 and 3 are within the capacity of 10, but only slots 0 to 2 have been handed out; 3 is
  // the very next one.
  EXPECT_THROW(l.Remove(5), base::Fault) << "a slot never handed out is not present";
  EXPECT_THROW(l.Remove(3), base::Fault);
  l.Remove(0);
  l.Remove(2);
  EXPECT_EQ(l.PushBack(4), 2u) << "the last freed slot first";
  EXPECT_EQ(l.PushBack(5), 0u);
  EXPECT_EQ(l.PushBack(6), 3u) << "then the first slot never used";
  // Value 2 never left slot 1, so it leads, followed by the later pushes in call order, whatever
  // slots they got.
  EXPECT_EQ(Walk(l), (std::vector<uint64_t>{2, 4, 5, 6}));
}

// The digest queue's list is sized by max-query-slots (up to a million, 20
// MB of slots); a few values must not make all of it resident.
TEST(List, ResidentMemoryFollowsTheValuesHeld) {
  if (zi::testing::kShadowMemory) GTEST_SKIP() << "a sanitizer's shadow memory grows with writes";
  constexpr size_t kMiB = size_t{1} << 20;
  // Taken before the list exists, so the growth measured below includes its own allocation.
  const size_t before = zi::testing::ResidentBytes();
  ASSERT_GT(before, 0u);
  auto l = *List::New(1000000);
  for (uint64_t v = 1; v <= 1000; ++v) l.ForceBack(v);
  for (uint32_t i = 0; i < 500; ++i) l.Remove(l.Front());
  // The first 500 of these refill the freed slots and the other 500 take new ones, so about 1500
  // slots of the million are ever used.
  for (uint64_t v = 1; v <= 1000; ++v) l.ForceBack(v);
  EXPECT_EQ(l.Len(), 1500u);
  EXPECT_LT(zi::testing::ResidentBytes(), before + 4 * kMiB);
}

// Random operations against a deque model.
TEST(List, MatchesAModelUnderRandomOperations) {
  std::mt19937 rng(12345);
  auto l = *List::New(16);
  std::deque<std::pair<uint64_t, uint32_t>> model;  // value, slot; front first
  for (int step = 0; step < 20000; ++step) {
    int op = static_cast<int>(rng() % 3);
    if (op == 0) {
      uint64_t v = rng();
      auto f = l.ForceBack(v);
      // The model has not been trimmed yet, so its size still tells whether the list was full
      // before the push.
      if (model.size() == 16) {
        ASSERT_TRUE(f.evicted_slot);
        ASSERT_EQ(f.evicted_value, model.front().first);
        model.pop_front();
      }
      model.emplace_back(v, f.slot);
    } else if (!model.empty()) {
      // Picking from the model means that only slots now in the list are moved or removed.
      size_t i = rng() % model.size();
      auto item = model[i];
      model.erase(model.begin() + static_cast<long>(i));
      if (op == 1) {
        l.MoveToBack(item.second);
        model.push_back(item);
      } else {
        ASSERT_EQ(l.Remove(item.second), item.first);
      }
    }
    if (step % 97 == 0) {
      std::vector<uint64_t> want;
      for (auto& [v, s] : model) want.push_back(v);
      ASSERT_EQ(Walk(l), want) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace zi::queries
