#include "queries/u64_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>

namespace zi::queries {
namespace {

// Random inserts, lookups and erasures against std::unordered_map, over key
// sets that stress the index differently: few keys reused often (long runs
// of erasures and re-inserts), keys that differ only in their high bits, and
// wide random keys with 0 among them.
TEST(U64Map, BehavesLikeAnUnorderedMap) {
  struct Case {
    const char* what;
    uint64_t (*key)(std::mt19937_64&);
  } cases[] = {
      {"few keys", [](std::mt19937_64& r) { return r() % 300; }},
      {"high bits only", [](std::mt19937_64& r) { return (r() % 5000) << 48; }},
      {"wide", [](std::mt19937_64& r) { return r() % 4 == 0 ? uint64_t{0} : r(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937_64 rng(42);
    U64Map<std::string> got;
    std::unordered_map<uint64_t, std::string> want;
    for (int step = 0; step < 40000; ++step) {
      const uint64_t k = c.key(rng);
      switch (rng() % 8) {
        case 0: {  // age: drop every entry whose value ends in a given digit
          const char digit = static_cast<char>('0' + rng() % 10);
          size_t gone =
              got.EraseIf([&](uint64_t, const std::string& v) { return v.back() == digit; });
          size_t want_gone =
              std::erase_if(want, [&](const auto& kv) { return kv.second.back() == digit; });
          ASSERT_EQ(gone, want_gone) << step;
          break;
        }
        case 1:
        case 2: {
          std::string* v = got.Find(k);
          auto it = want.find(k);
          ASSERT_EQ(v != nullptr, it != want.end()) << step;
          if (v != nullptr) {
            ASSERT_EQ(*v, it->second) << step;
          }
          break;
        }
        default:
          got[k] = want[k] = std::to_string(step);
      }
      ASSERT_EQ(got.size(), want.size()) << step;
    }
    size_t n = 0;
    for (const auto& [k, v] : got) {
      ASSERT_TRUE(want.count(k)) << k;
      EXPECT_EQ(v, want.at(k));
      ++n;
    }
    EXPECT_EQ(n, want.size());
  }
}

TEST(U64Map, AgeingEverythingGivesTheRoomBackAndStaysUsable) {
  U64Map<int> m;
  for (uint64_t k = 0; k < 20000; ++k) m[k] = 1;
  EXPECT_EQ(m.EraseIf([](uint64_t k, int) { return k != 7; }), 19999u);
  ASSERT_EQ(m.size(), 1u);
  ASSERT_NE(m.Find(7), nullptr);
  EXPECT_EQ(m.Find(8), nullptr);
  m[8] = 2;
  EXPECT_EQ(*m.Find(8), 2);
  EXPECT_EQ(m.EraseIf([](uint64_t, int) { return true; }), 2u);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.Find(7), nullptr);
}

// A tick's sums: keys in arrival order; Clear starts afresh and keeps the
// room of a full tick, but not that of a burst far larger than the last use.
TEST(U64Map, ClearStartsTheNextRoundAfresh) {
  U64Map<int> m;
  for (uint64_t k = 1; k <= 1000; ++k) m[k << 40] += 1;
  uint64_t want = 1;
  for (const auto& [k, v] : m) {
    EXPECT_EQ(k, want++ << 40);
    EXPECT_EQ(v, 1);
  }
  m.Clear();  // a full round's room is kept
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.Find(7ull << 40), nullptr);
  EXPECT_EQ(m[7ull << 40], 0) << "a key from before the clear starts from zero";
  m.Clear();  // one key used: the room goes back
  EXPECT_TRUE(m.empty());
  m[5] = 2;
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(*m.Find(5), 2);
}

}  // namespace
}  // namespace zi::queries
