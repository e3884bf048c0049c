// A last-seen sketch: for an unbounded set of 64-bit keys, a 32-bit value per
// key (typically an uptime second), in fixed memory.
//
// Seven arrays of 32-bit cells whose lengths are seven different primes
// (primes.h); key k owns cell k mod length(i) of array i. Recording v for k
// writes v into all seven of its cells; reading k gives the minimum of its
// cells, stopping at the first 0 ("never"). Collisions can only make a value
// read larger than the key's own last recording (if recorded later), never
// smaller. Memory is 7 x about 1.43 x capacity x 4 bytes and never grows,
// reserved at creation but resident only where keys have written (cells.h);
// every operation touches exactly seven cells.
//
// Thread-safety: none; each sketch belongs to one task or is guarded by its
// owner.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "sketch/cells.h"

namespace zi::sketch::lastseen32 {

class Sketch {
 public:
  // The value of `key`: 0 when never recorded.
  uint32_t Get(uint64_t key) const;
  // Records `v` for `key` in all seven of its cells.
  void Record(uint64_t key, uint32_t v);
  // Sets every cell to 0 (and gives their memory back).
  void Reset();
  // One line "Modulus <length>: [<cells separated by spaces>]\n" per array.
  std::string String() const;

  const std::array<uint32_t, 7>& Moduli() const { return s_.Moduli(); }
  // The seven arrays, in order.
  std::array<std::span<const uint32_t>, 7> Arrays() const { return s_.Arrays(); }

 private:
  friend Sketch NewSketch(int64_t capacity);
  explicit Sketch(const std::array<uint32_t, 7>& moduli) : s_(moduli) {}
  internal::Cells s_;
};

// A sketch for about `capacity` keys. Raises base::Fault
// "NewSketch unsupported size" for a capacity beyond the prime table
// (above about 1,048,000) or below 0.
Sketch NewSketch(int64_t capacity);

}  // namespace zi::sketch::lastseen32
