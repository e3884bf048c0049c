// u64lru: a bounded least-recently-used set of 64-bit values (the digest
// queue's memory of identifiers it has already published).
//
// O(1) operations over a u64dllist plus a hash map from value to slot.
// Thread-safety: none; the owner serialises access.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "queries/u64dllist.h"

namespace zi::queries {

enum PushStatus : uint8_t {
  kAdded = 0,     // v was new
  kMoved = 1,     // v was present and is now the most recently used
  kReplaced = 2,  // v was new and the returned value was dropped to make room
};

struct PushResult {
  uint64_t evicted = 0;  // meaningful only with kReplaced
  PushStatus status = kAdded;
};

class Lru {
 public:
  // Requires capacity >= 1: zero gives the error "invalid list capacity".
  static base::Result<Lru> New(uint32_t capacity);

  PushResult Push(uint64_t v);
  // Forgets v; false when it was not known.
  bool Evict(uint64_t v);
  bool Contains(uint64_t v) const { return known_.count(v) > 0; }
  size_t Len() const { return known_.size(); }
  uint32_t Capacity() const { return list_.Capacity(); }
  // The values from most to least recently used, decimal, single spaces.
  std::string String() const;

 private:
  explicit Lru(queries::List list) : list_(std::move(list)) {}

  queries::List list_;
  // value -> slot; grows with use rather than being sized for the capacity
  std::unordered_map<uint64_t, uint32_t> known_;
};

}  // namespace zi::queries
