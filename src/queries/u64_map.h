// A map from 64-bit keys (query hashes) to values, laid out flat: the values
// sit in one dense array, and an open-addressed index of 8-byte slots, at
// most half full, holds for each entry its position and 32 bits of its key's
// hash. A lookup compares those bits in the index and touches the dense
// array only for the entry it returns.
//
// The query identifier provider answers every row of the plan cache once a
// second from one of these, and the poller sums each tick's executions per
// identifier in another; node-based maps cost dependent cache misses per row
// there and led the poller's profile. Erasing (ageing) moves the last entry
// into the hole and shifts the index back, so no tombstones pile up.
//
// Any key is allowed, 0 included. Not thread-safe; the provider's mutex
// guards it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/error.h"
#include "queries/mix.h"

namespace zi::queries {

template <class V>
class U64Map {
 public:
  using Entry = std::pair<uint64_t, V>;

  V* Find(uint64_t key) {
    if (entries_.empty()) return nullptr;
    size_t i = Lookup(key);
    return slots_[i] == 0 ? nullptr : &entries_[Index(slots_[i])].second;
  }

  // The value under `key`, value-initialised when the key is new.
  V& operator[](uint64_t key) {
    if (2 * (entries_.size() + 1) > slots_.size()) Rebuild(2 * (entries_.size() + 1));
    size_t i = Lookup(key);
    if (slots_[i] != 0) return entries_[Index(slots_[i])].second;
    if (entries_.size() >= 0xFFFFFFFEu) throw base::Fault("U64Map: over 4 billion entries");
    entries_.emplace_back(key, V{});
    slots_[i] = (uint64_t{Mix(key) >> 32} << 32) | entries_.size();
    return entries_.back().second;
  }

  // Erases every entry for which pred(key, value) is true; returns how many.
  template <class Pred>
  size_t EraseIf(Pred pred) {
    size_t gone = 0;
    for (size_t e = 0; e < entries_.size();) {
      if (pred(entries_[e].first, entries_[e].second)) {
        Erase(e);
        ++gone;
      } else {
        ++e;
      }
    }
    if (slots_.size() > kMinSlots && slots_.size() > 8 * entries_.size()) {
      // Most entries aged out: give their room back.
      std::vector<Entry>(std::make_move_iterator(entries_.begin()),
                         std::make_move_iterator(entries_.end()))
          .swap(entries_);
      slots_.clear();
      Rebuild(2 * entries_.size());
    }
    return gone;
  }

  // Empties the map for the next round (a tick), keeping its room unless
  // that far exceeds what this round used.
  void Clear() {
    const size_t used = entries_.size();
    entries_.clear();
    if (slots_.size() > kMinSlots && slots_.size() > 8 * used) {
      std::vector<Entry>().swap(entries_);
      slots_.clear();
      return;
    }
    std::fill(slots_.begin(), slots_.end(), 0);
  }

  // Starts fetching the index slot `key` would be found in.
  void Prefetch(uint64_t key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(Mix(key))]);
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  typename std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  typename std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  static constexpr size_t kMinSlots = 64;

  static uint64_t Mix(uint64_t key) { return MixBits(key); }
  size_t Home(uint64_t mixed) const {
    return static_cast<size_t>(mixed >> 32) & (slots_.size() - 1);
  }
  static size_t Index(uint64_t slot) { return static_cast<size_t>(slot & 0xFFFFFFFFu) - 1; }

  // The slot holding `key`, or the empty slot where it would go.
  size_t Lookup(uint64_t key) const {
    const uint64_t mixed = Mix(key);
    const uint64_t tag = mixed >> 32;
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(mixed);; i = (i + 1) & mask) {
      const uint64_t s = slots_[i];
      if (s == 0) return i;
      if ((s >> 32) == tag && entries_[Index(s)].first == key) return i;
    }
  }

  // The slot that points at entry `e`.
  size_t SlotOf(size_t e) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(Mix(entries_[e].first));; i = (i + 1) & mask) {
      if (slots_[i] != 0 && Index(slots_[i]) == e) return i;
    }
  }

  void Erase(size_t e) {
    const size_t mask = slots_.size() - 1;
    // Take the entry's slot out and shift later members of its run back, so
    // every key stays reachable from its home without a gap.
    size_t hole = SlotOf(e);
    slots_[hole] = 0;
    for (size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
      const size_t home = static_cast<size_t>(slots_[j] >> 32) & mask;
      // The member at j may move to the hole unless its home lies cyclically
      // within (hole, j].
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = slots_[j];
      slots_[j] = 0;
      hole = j;
    }
    // Move the last entry into the freed place.
    const size_t last = entries_.size() - 1;
    if (e != last) {
      const size_t s = SlotOf(last);
      entries_[e] = std::move(entries_[last]);
      slots_[s] = (slots_[s] & ~uint64_t{0xFFFFFFFFu}) | (e + 1);
    }
    entries_.pop_back();
  }

  void Rebuild(size_t min_slots) {
    size_t n = kMinSlots;
    while (n < min_slots) n *= 2;
    if (n == slots_.size()) return;
    slots_.assign(n, 0);
    const size_t mask = n - 1;
    for (size_t e = 0; e < entries_.size(); ++e) {
      const uint64_t mixed = Mix(entries_[e].first);
      size_t i = Home(mixed);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = ((mixed >> 32) << 32) | (e + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint64_t> slots_;  // 0: empty; else hash tag << 32 | entry number + 1
};

}  // namespace zi::queries
