// u64dllist: a circular doubly-linked list of 64-bit values in fixed storage.
//
// All storage (nodes and free list) is allocated at creation, so no
// operation allocates; every operation is O(1). The front is the least
// recently used value; the node before the front is the back (most recent).
//
// Thread-safety: none; the owner serialises access (the digest queue holds
// its dictionary mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error.h"

namespace zi::queries {

inline constexpr uint32_t kNone = 0xFFFFFFFF;

class List {
 public:
  // Requires capacity >= 1: zero gives the error "invalid list capacity".
  static base::Result<List> New(uint32_t capacity);

  struct Forced {
    uint32_t slot;  // where the value went
    std::optional<uint32_t> evicted_slot;
    uint64_t evicted_value = 0;  // meaningful only with evicted_slot
  };

  // Appends v as the back. Requires Len() < Capacity() (a Fault otherwise:
  // callers that may be full use ForceBack).
  uint32_t PushBack(uint64_t v);
  // Appends v as the back, first removing the front when full.
  Forced ForceBack(uint64_t v);
  // Makes the value in `slot` the most recently used.
  void MoveToBack(uint32_t slot);
  // Removes and returns the value in `slot`. A free slot is a Fault
  // ("Remove and item not present").
  uint64_t Remove(uint32_t slot);

  uint32_t Len() const { return length_; }
  uint32_t Capacity() const { return capacity_; }
  uint32_t Front() const { return first_idx_; }  // kNone when empty
  uint32_t Back() const { return length_ == 0 ? kNone : node_[first_idx_].prev; }
  uint64_t Value(uint32_t slot) const { return node_[slot].val; }
  uint32_t Next(uint32_t slot) const { return node_[slot].next; }
  uint32_t Prev(uint32_t slot) const { return node_[slot].prev; }

 private:
  struct Node {
    uint64_t val = 0;
    uint32_t prev = kNone;
    uint32_t next = kNone;  // kNone marks a free slot
  };

  explicit List(uint32_t capacity);
  void Unlink(uint32_t slot);
  void InsertBeforeFront(uint32_t slot);  // i.e. as the new back

  std::vector<Node> node_;
  std::vector<uint32_t> freelist_;  // entries from length_ on are free; next to use at length_
  uint32_t first_idx_ = kNone;
  uint32_t length_ = 0;
  uint32_t capacity_;
};

}  // namespace zi::queries
