/*
 * Stores seven rows of counters back to back in one block, row i having moduli[i] cells, and hands
 * them out as read-only views.
 */
#include "sketch/cells.h"

namespace zi::sketch::internal {

namespace {
size_t Total(const std::array<uint32_t, 7>& moduli) {
  size_t n = 0;
  for (uint32_t m : moduli) n += m;
  return n;
}
}  // namespace

Cells::Cells(const std::array<uint32_t, 7>& moduli) : moduli_(moduli), cells_(Total(moduli)) {
  size_t at = 0;
  for (size_t i = 0; i < 7; ++i) {
    // Each row starts where the previous one ends: sizes 3, 5, 7 give starts 0, 3, 8.
    start_[i] = at;
    at += moduli_[i];
  }
}

std::array<std::span<const uint32_t>, 7> Cells::Arrays() const {
  std::array<std::span<const uint32_t>, 7> out;
  for (size_t i = 0; i < 7; ++i) out[i] = cells_.Span().subspan(start_[i], moduli_[i]);
  return out;
}

}  // namespace zi::sketch::internal
