/*
 * Spreads each key over seven cells and reads back their minimum, so a larger value left by a
 * colliding key is ignored while another cell still holds a smaller one.
 */
#include "sketch/lastseen32.h"

#include "sketch/primes.h"

namespace zi::sketch::lastseen32 {

Sketch NewSketch(int64_t capacity) { return Sketch(lastseen::SketchSizes(capacity)); }

uint32_t Sketch::Get(uint64_t key) const {
  uint32_t min = 0;
  for (size_t i = 0; i < 7; ++i) {
    uint32_t v = s_.At(i, key);
    if (v == 0) return 0;
    // The first cell must seed the minimum: min starts at 0, and no later value would be below it.
    if (i == 0 || v < min) min = v;
  }
  return min;
}

void Sketch::Record(uint64_t key, uint32_t v) {
  for (size_t i = 0; i < 7; ++i) s_.At(i, key) = v;
}

void Sketch::Reset() { s_.Clear(); }

std::string Sketch::String() const {
  std::string out;
  const auto arrays = s_.Arrays();
  for (size_t i = 0; i < 7; ++i) {
    out += "Modulus ";
    out += std::to_string(arrays[i].size());
    out += ": [";
    for (size_t j = 0; j < arrays[i].size(); ++j) {
      if (j > 0) out.push_back(' ');
      out += std::to_string(arrays[i][j]);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace zi::sketch::lastseen32
