// A set sketch: approximate membership of 64-bit keys in fixed memory.
//
// Seven arrays of 32-bit fingerprints sized as in lastseen32.h, resident only
// where keys have written (cells.h). Update(k)
// writes k's fingerprint into its seven cells and answers
//   0 (kNew)      at least one of k's cells was empty: k is certainly new;
//   2 (kPresent)  none was empty and one held k's fingerprint: k was most
//                 likely inserted before;
//   1 (kUnknown)  all seven held other fingerprints.
// UsedLower() and UsedUpper() bound the number of distinct keys inserted.
//
// Thread-safety: none; each sketch belongs to one task.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sketch/cells.h"

namespace zi::sketch::set {

inline constexpr int kNew = 0;
inline constexpr int kUnknown = 1;
inline constexpr int kPresent = 2;

// The fingerprint of a key: its low 32 bits; when those are 0, its high 32
// bits if any are set, else 0x89A50209. Never 0.
uint32_t Fingerprint(uint64_t key);

class Sketch {
 public:
  int Update(uint64_t key);

  // (length of the first array x 7 + 9) / 10.
  uint32_t Capacity() const { return capacity_; }
  uint32_t UsedLower() const { return used_lower_; }
  uint32_t UsedUpper() const { return used_upper_; }
  const std::array<uint32_t, 7>& Moduli() const { return s_.Moduli(); }
  std::array<std::span<const uint32_t>, 7> Arrays() const { return s_.Arrays(); }

 private:
  friend Sketch NewSketch(int64_t capacity);
  explicit Sketch(const std::array<uint32_t, 7>& moduli) : s_(moduli) {}
  internal::Cells s_;
  uint32_t capacity_ = 0;
  uint32_t used_lower_ = 0;
  uint32_t used_upper_ = 0;
};

// Raises base::Fault "NewSketch unsupported size" like lastseen32::NewSketch.
Sketch NewSketch(int64_t capacity);

}  // namespace zi::sketch::set
