// A per-tick table of values keyed by a non-zero 64-bit number (a query
// identifier), laid out flat: entries in the order their keys first came, and
// an open-addressed index of entry numbers kept at most half full.
//
// The query poller rebuilds one of these every second with up to tens of
// thousands of identifiers; a node-based map cost an allocation and a cache
// miss per identifier and was the poller's largest entry in the profile.
// Clear keeps the room for the next tick unless it far exceeds the last use.
//
// Not thread-safe; the poller owns its table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zi::queries {

template <class V>
class U64Table {
 public:
  using Entry = std::pair<uint64_t, V>;

  // The value under `key`, value-initialised on first use. Key 0 is the
  // empty-slot mark and a Fault.
  V& operator[](uint64_t key) {
    if (key == 0) throw base::Fault("U64Table: key 0");
    if (2 * (entries_.size() + 1) > slots_.size()) Grow(2 * (entries_.size() + 1));
    const size_t mask = slots_.size() - 1;
    size_t i = Home(key, mask);
    for (;; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      if (s == 0) break;
      if (entries_[s - 1].first == key) return entries_[s - 1].second;
    }
    entries_.emplace_back(key, V{});
    slots_[i] = static_cast<uint32_t>(entries_.size());
    return entries_.back().second;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  void Clear() {
    const size_t used = entries_.size();
    entries_.clear();
    if (slots_.size() > kMinSlots && slots_.size() > 8 * used) {
      // A burst is over: give its room back rather than keep it for ever.
      slots_ = std::vector<uint32_t>();
      std::vector<Entry>().swap(entries_);
      return;
    }
    std::fill(slots_.begin(), slots_.end(), 0);
  }

 private:
  static constexpr size_t kMinSlots = 64;

  // Fibonacci hashing: the top bits of key times 2^64/phi spread any keys,
  // including ones that differ only in their high bits.
  static size_t Home(uint64_t key, size_t mask) {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  }

  void Grow(size_t min_slots) {
    size_t n = kMinSlots;
    while (n < min_slots) n *= 2;
    slots_.assign(n, 0);
    const size_t mask = n - 1;
    for (size_t k = 0; k < entries_.size(); ++k) {
      size_t i = Home(entries_[k].first, mask);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(k + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // 0: empty; otherwise entry number + 1
};

}  // namespace zi::queries
