// The seven prime-sized cell arrays of a sketch, in one allocation that
// starts as untouched zero pages: a sketch sized for a million keys holds
// resident memory only for the cells its keys have written.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/zeroed.h"

namespace zi::sketch::internal {

class Cells {
 public:
  explicit Cells(const std::array<uint32_t, 7>& moduli);

  // Key k's cell in array i: element k mod length(i).
  uint32_t& At(size_t i, uint64_t key) { return cells_[start_[i] + key % moduli_[i]]; }
  uint32_t At(size_t i, uint64_t key) const { return cells_[start_[i] + key % moduli_[i]]; }

  const std::array<uint32_t, 7>& Moduli() const { return moduli_; }
  std::array<std::span<const uint32_t>, 7> Arrays() const;
  // Every cell becomes 0, and the memory behind them is given back.
  void Clear() { cells_.Clear(); }

 private:
  std::array<uint32_t, 7> moduli_;
  std::array<size_t, 7> start_;
  base::ZeroedArray<uint32_t> cells_;
};

}  // namespace zi::sketch::internal
