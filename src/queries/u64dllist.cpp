/*
 * Links the used slots in a circle, so the back is simply the front's prev. PushBack takes a slot
 * and Remove gives it back, with length_ both the count and the top of the free-slot stack.
 * MoveToBack only relinks, so a value keeps its slot number until it is removed.
 */
#include "queries/u64dllist.h"

namespace zi::queries {

base::Result<List> List::New(uint32_t capacity) {
  if (capacity == 0) return base::Fail("invalid list capacity", base::ErrorKind::kInvalidArgument);
  return List(capacity);
}

List::List(uint32_t capacity) : node_(capacity), freelist_(capacity), capacity_(capacity) {}

void List::InsertBeforeFront(uint32_t slot) {
  uint32_t back = node_[first_idx_].prev;
  node_[slot].prev = back;
  node_[slot].next = first_idx_;
  node_[back].next = slot;
  node_[first_idx_].prev = slot;
}

void List::Unlink(uint32_t slot) {
  node_[node_[slot].prev].next = node_[slot].next;
  node_[node_[slot].next].prev = node_[slot].prev;
}

uint32_t List::PushBack(uint64_t v) {
  if (length_ >= capacity_) throw base::Fault("PushBack on a full list");
  uint32_t slot;
  // Some slot has been freed, and the last one freed goes out first: with slots 0, 1, 2 filled,
  // Remove(0) writes freelist_[2] = 0 and the next push reads it back.
  if (length_ < fresh_) {
    slot = freelist_[length_];
  } else {
    slot = fresh_++;  // length_ never passes fresh_, so this is entry length_ itself
  }
  ++length_;
  node_[slot].val = v;
  if (first_idx_ == kNone) {
    node_[slot].prev = slot;
    node_[slot].next = slot;
    first_idx_ = slot;
  } else {
    InsertBeforeFront(slot);
  }
  return slot;
}

List::Forced List::ForceBack(uint64_t v) {
  if (length_ < capacity_) return Forced{PushBack(v), std::nullopt, 0};
  uint32_t front = first_idx_;
  // PushBack takes the slot freed here, so slot and evicted_slot come out equal.
  uint64_t old = Remove(front);
  return Forced{PushBack(v), front, old};
}

void List::MoveToBack(uint32_t slot) {
  if (slot == node_[first_idx_].prev) return;  // already the back
  if (slot == first_idx_) {
    first_idx_ = node_[slot].next;  // rotating the circle makes the old front the back
    return;
  }
  Unlink(slot);
  InsertBeforeFront(slot);
}

uint64_t List::Remove(uint32_t slot) {
  if (slot >= capacity_ || !InUse(slot)) {
    throw base::Fault("Remove and item not present");
  }
  --length_;
  freelist_[length_] = slot;
  if (length_ > 0) {
    // The front must step on before slot's links are cleared below.
    if (slot == first_idx_) first_idx_ = node_[slot].next;
    Unlink(slot);
  } else {
    first_idx_ = kNone;
  }
  node_[slot].next = kNone;
  node_[slot].prev = kNone;
  return node_[slot].val;
}

}  // namespace zi::queries
