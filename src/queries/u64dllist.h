// u64dllist: a circular doubly-linked list of 64-bit values in fixed storage.
//
// All storage (nodes and free list) is allocated at creation, so no
// operation allocates; every operation is O(1). The storage starts as
// untouched zero pages (base/zeroed.h) and slots are handed out in index
// order until the first removal, so resident memory follows the number of
// values ever held, not the capacity. The front is the least
// recently used value; the node before the front is the back (most recent).
//
// Thread-safety: none; the owner serialises access (the digest queue holds
// its dictionary mutex).
#pragma once

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/zeroed.h"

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
  // Slots from fresh_ on have never held a value and read as all zero.
  struct Node {
    uint64_t val;
    uint32_t prev;
    uint32_t next;  // kNone marks a freed slot
  };

  explicit List(uint32_t capacity);
  void Unlink(uint32_t slot);
  void InsertBeforeFront(uint32_t slot);  // i.e. as the new back

  bool InUse(uint32_t slot) const { return slot < fresh_ && node_[slot].next != kNone; }

  base::ZeroedArray<Node> node_;
  // Entries from length_ on are free, next to use at length_. An entry at or
  // after fresh_ has never been written and stands for its own index.
  base::ZeroedArray<uint32_t> freelist_;
  uint32_t fresh_ = 0;
  uint32_t first_idx_ = kNone;
  uint32_t length_ = 0;
  uint32_t capacity_;
};

}  // namespace zi::queries
