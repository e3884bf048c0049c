/*
 * Pairs a recency list with a map from value to slot, so finding, reordering and dropping a value
 * need no scan. Push and Evict change both together to keep them in step.
 */
#include "queries/u64lru.h"

namespace zi::queries {

base::Result<Lru> Lru::New(uint32_t capacity) {
  auto list = queries::List::New(capacity);
  if (!list) return std::unexpected(list.error());
  return Lru(std::move(*list));
}

PushResult Lru::Push(uint64_t v) {
  auto it = known_.find(v);
  if (it != known_.end()) {
    list_.MoveToBack(it->second);
    return {0, kMoved};
  }
  auto forced = list_.ForceBack(v);
  PushResult result;
  if (forced.evicted_slot) {
    // With capacity 2, pushing 5, 7, 5, 9 drops 7, since the second 5 left it at the front.
    known_.erase(forced.evicted_value);
    result = {forced.evicted_value, kReplaced};
  }
  known_[v] = forced.slot;
  return result;
}

bool Lru::Evict(uint64_t v) {
  auto it = known_.find(v);
  if (it == known_.end()) return false;
  // Copied first, as erase invalidates the iterator.
  uint32_t slot = it->second;
  known_.erase(it);
  list_.Remove(slot);
  return true;
}

std::string Lru::String() const {
  std::string out;
  uint32_t back = list_.Back();
  if (back == queries::kNone) return out;
  uint32_t slot = back;
  // The circle has no end mark, so the count stops the walk.
  for (uint32_t i = 0; i < list_.Len(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(list_.Value(slot));
    slot = list_.Prev(slot);
  }
  return out;
}

}  // namespace zi::queries
