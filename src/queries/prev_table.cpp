#include "queries/prev_table.h"

#include <algorithm>
#include <limits>

#include "queries/mix.h"

namespace zi::queries {
namespace {

constexpr size_t kMinCapacity = 16;

uint64_t HashOf(uint64_t query_hash, std::string_view procedure, int64_t creation_ns) {
  uint64_t h = MixBits(query_hash ^ MixBits(static_cast<uint64_t>(creation_ns)));
  if (!procedure.empty()) h = MixBits(h ^ std::hash<std::string_view>()(procedure));
  return h;
}

// At most 80% full: a longer probe run costs less than the memory a lower
// load would.
bool TooFull(size_t entries, size_t capacity) { return entries * 5 > capacity * 4; }

// The smallest capacity that holds `entries` at most 40% full, so a table
// that just shrank has room to grow again before it doubles.
size_t RoomyCapacity(size_t entries) {
  size_t c = kMinCapacity;
  while (entries * 5 > c * 2) c *= 2;
  return c;
}

}  // namespace

size_t PrevTable::Home(const Key& key) const {
  return static_cast<size_t>(HashOf(key.query_hash, key.procedure, key.creation_ns)) &
         (slots_.size() - 1);
}

size_t PrevTable::HomeOf(const Slot& s) const {
  return static_cast<size_t>(HashOf(s.query_hash, NameOf(s), s.creation_ns)) & (slots_.size() - 1);
}

bool PrevTable::Matches(const Slot& s, const Key& key) const {
  if (s.query_hash != key.query_hash || s.creation_ns != key.creation_ns) return false;
  if (s.name == kStatement) return key.procedure.empty();
  return !key.procedure.empty() && names_[s.name] == key.procedure;
}

int32_t PrevTable::Relative(int64_t tick_s) {
  if (!has_base_) {
    has_base_ = true;
    base_s_ = tick_s;
  }
  // A clock more than 68 years off the first tick saturates rather than
  // wraps, so such a plan reads as seen at the far end of the range.
  const int64_t d = std::clamp<int64_t>(tick_s - base_s_, std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(d);
}

std::optional<PrevTable::Counters> PrevTable::Exchange(const Key& key, const Counters& now,
                                                       int64_t tick_s) {
  const int32_t seen = Relative(tick_s);
  if (slots_.empty()) Rehash(kMinCapacity);
  size_t mask = slots_.size() - 1;
  size_t i = Home(key);
  for (; slots_[i].name != kEmpty; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (Matches(s, key)) {
      const Counters before{s.execution_count, s.total_worker_time};
      s.execution_count = now.execution_count;
      s.total_worker_time = now.total_worker_time;
      s.seen = seen;
      return before;
    }
  }
  if (TooFull(size_ + 1, slots_.size())) {
    Rehash(slots_.size() * 2);
    mask = slots_.size() - 1;
    for (i = Home(key); slots_[i].name != kEmpty; i = (i + 1) & mask) {
    }
  }
  uint32_t name = kStatement;
  if (!key.procedure.empty()) {
    if (free_names_.empty()) {
      name = static_cast<uint32_t>(names_.size());
      names_.emplace_back(key.procedure);
    } else {
      name = free_names_.back();
      free_names_.pop_back();
      names_[name].assign(key.procedure);
    }
  }
  slots_[i] =
      Slot{key.query_hash, key.creation_ns, now.execution_count, now.total_worker_time, seen, name};
  ++size_;
  return std::nullopt;
}

std::optional<PrevTable::Counters> PrevTable::Find(const Key& key) const {
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  for (size_t i = Home(key); slots_[i].name != kEmpty; i = (i + 1) & mask) {
    if (Matches(slots_[i], key))
      return Counters{slots_[i].execution_count, slots_[i].total_worker_time};
  }
  return std::nullopt;
}

void PrevTable::Rehash(size_t capacity) {
  std::vector<Slot> old(capacity, Slot{0, 0, 0, 0, 0, kEmpty});
  old.swap(slots_);
  const size_t mask = capacity - 1;
  for (const Slot& s : old) {
    if (s.name == kEmpty) continue;
    size_t i = HomeOf(s);
    while (slots_[i].name != kEmpty) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void PrevTable::EraseAt(size_t i) {
  if (slots_[i].name != kStatement) {
    std::string& n = names_[slots_[i].name];
    n.clear();
    n.shrink_to_fit();
    free_names_.push_back(slots_[i].name);
  }
  --size_;
  // Backward shift: an entry further along the run moves into the hole
  // unless its home lies cyclically in (hole, its position], where the hole
  // would put it before its home.
  const size_t mask = slots_.size() - 1;
  for (size_t j = (i + 1) & mask; slots_[j].name != kEmpty; j = (j + 1) & mask) {
    const size_t home = HomeOf(slots_[j]);
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i].name = kEmpty;
}

size_t PrevTable::Scan(const std::function<bool(const Slot&)>& drop) {
  if (size_ == 0) return 0;
  const size_t cap = slots_.size();
  const size_t mask = cap - 1;
  // Starting just after an empty slot, no probe run wraps past the start, so
  // the entries a backward shift moves all come from slots not yet visited.
  size_t start = 0;
  while (slots_[start].name != kEmpty) ++start;
  size_t erased = 0;
  for (size_t step = 1; step < cap;) {
    const size_t i = (start + step) & mask;
    if (slots_[i].name != kEmpty && drop(slots_[i])) {
      EraseAt(i);
      ++erased;
      continue;  // slot i may hold a shifted entry now
    }
    ++step;
  }
  if (cap > kMinCapacity && size_ * 8 < cap) Rehash(RoomyCapacity(size_));
  return erased;
}

size_t PrevTable::EraseIf(const std::function<bool(const Seen&)>& drop) {
  return Scan([&](const Slot& s) { return drop(Seen{s.creation_ns, SeenSeconds(s)}); });
}

size_t PrevTable::EraseOldest(size_t n, const std::function<void(const Seen&)>& gone) {
  n = std::min(n, size_);
  if (n == 0) return 0;
  // The n-th oldest time: everything seen before it goes, and as many seen
  // at it as make up n.
  std::vector<int32_t> seen;
  seen.reserve(size_);
  for (const Slot& s : slots_) {
    if (s.name != kEmpty) seen.push_back(s.seen);
  }
  std::nth_element(seen.begin(), seen.begin() + static_cast<ptrdiff_t>(n - 1), seen.end());
  const int32_t cut = seen[n - 1];
  size_t at_cut = n - static_cast<size_t>(std::count_if(seen.begin(), seen.end(),
                                                        [&](int32_t v) { return v < cut; }));
  return Scan([&](const Slot& s) {
    if (s.seen > cut) return false;
    if (s.seen == cut) {
      if (at_cut == 0) return false;
      --at_cut;
    }
    gone(Seen{s.creation_ns, SeenSeconds(s)});
    return true;
  });
}

}  // namespace zi::queries
