// PrevTable: the plan-cache poller's previous counters of each plan, keyed by
// (query hash, procedure text, creation time).
//
// Every row of every tick looks its plan up here, so the table is one flat
// array probed linearly (open addressing, at most 80% full): a lookup touches
// one or two adjacent cache lines instead of chasing a bucket list to a heap
// node per plan. An entry is 40 bytes. Statement plans (no procedure text)
// are stored entirely in their slot; procedure texts, which are few, live in
// a side list the slot points into. Erasing shifts the following entries of
// the probe run back, so no tombstones pile up between sweeps.
//
// Thread-safety: none; the poller owns its table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zi::queries {

class PrevTable {
 public:
  struct Key {
    uint64_t query_hash = 0;
    std::string_view procedure;  // empty for a statement plan
    int64_t creation_ns = 0;
  };
  struct Counters {
    int64_t execution_count = 0;
    int64_t total_worker_time = 0;
  };
  // What a sweep sees of a plan.
  struct Seen {
    int64_t creation_ns = 0;
    int64_t seen_s = 0;  // the tick, whole seconds, that last saw the plan
  };

  PrevTable() = default;
  PrevTable(const PrevTable&) = delete;
  PrevTable& operator=(const PrevTable&) = delete;

  // Stores `now` as the plan's counters, seen at `tick_s`; returns what it
  // held before, or nothing for a plan the table did not know.
  std::optional<Counters> Exchange(const Key& key, const Counters& now, int64_t tick_s);

  // Starts loading the plan's slot into the cache ahead of an Exchange.
  void Prefetch(const Key& key) const {
    if (slots_.empty()) return;
    // Both ends: a 40-byte slot may straddle two cache lines.
    const Slot* s = &slots_[Home(key)];
    __builtin_prefetch(s);
    __builtin_prefetch(&s->name);
  }

  // The plan's counters, without touching it.
  std::optional<Counters> Find(const Key& key) const;

  // Erases every plan `drop` chooses; returns how many went.
  size_t EraseIf(const std::function<bool(const Seen&)>& drop);

  // Erases the `n` plans seen longest ago (ties in no particular order),
  // telling `gone` about each; returns how many went.
  size_t EraseOldest(size_t n, const std::function<void(const Seen&)>& gone);

  size_t size() const { return size_; }
  // Slots allocated, for tests of growth and shrinking.
  size_t capacity() const { return slots_.size(); }

 private:
  // A slot's `name`: empty, a statement plan, or the index of a procedure
  // text in names_.
  static constexpr uint32_t kEmpty = 0xFFFFFFFF;
  static constexpr uint32_t kStatement = 0xFFFFFFFE;
  struct Slot {
    uint64_t query_hash;
    int64_t creation_ns;
    int64_t execution_count;
    int64_t total_worker_time;
    // Seconds after base_s_; 32 bits keep the slot at 40 bytes and cover
    // 68 years either side of the first tick.
    int32_t seen;
    uint32_t name;
  };
  static_assert(sizeof(Slot) == 40);

  size_t Home(const Key& key) const;
  size_t HomeOf(const Slot& s) const;
  bool Matches(const Slot& s, const Key& key) const;
  std::string_view NameOf(const Slot& s) const {
    return s.name == kStatement ? std::string_view() : std::string_view(names_[s.name]);
  }
  int64_t SeenSeconds(const Slot& s) const { return base_s_ + s.seen; }
  int32_t Relative(int64_t tick_s);
  void Rehash(size_t capacity);
  // The one pass both erasures make: visits every plan once, erasing those
  // `drop` chooses; shrinks the array when it ends up mostly empty.
  size_t Scan(const std::function<bool(const Slot&)>& drop);
  // Empties slot i and closes the gap in its probe run; the caller looks at
  // slot i again, which may now hold a later entry.
  void EraseAt(size_t i);

  std::vector<Slot> slots_;  // empty, or a power of two long
  size_t size_ = 0;
  std::vector<std::string> names_;
  std::vector<uint32_t> free_names_;
  bool has_base_ = false;
  int64_t base_s_ = 0;
};

}  // namespace zi::queries
