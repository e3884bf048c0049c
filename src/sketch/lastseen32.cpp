#include "sketch/lastseen32.h"

#include <algorithm>

#include "sketch/primes.h"

namespace zi::sketch::lastseen32 {

Sketch NewSketch(int64_t capacity) {
  Sketch sk;
  sk.moduli_ = lastseen::SketchSizes(capacity);
  for (size_t i = 0; i < 7; ++i) sk.s_[i].assign(sk.moduli_[i], 0);
  return sk;
}

uint32_t Sketch::Get(uint64_t key) const {
  uint32_t min = 0;
  for (size_t i = 0; i < 7; ++i) {
    uint32_t v = s_[i][key % moduli_[i]];
    if (v == 0) return 0;
    if (i == 0 || v < min) min = v;
  }
  return min;
}

void Sketch::Record(uint64_t key, uint32_t v) {
  for (size_t i = 0; i < 7; ++i) s_[i][key % moduli_[i]] = v;
}

void Sketch::Reset() {
  for (auto& a : s_) std::fill(a.begin(), a.end(), 0);
}

std::string Sketch::String() const {
  std::string out;
  for (size_t i = 0; i < 7; ++i) {
    out += "Modulus ";
    out += std::to_string(moduli_[i]);
    out += ": [";
    for (size_t j = 0; j < s_[i].size(); ++j) {
      if (j > 0) out.push_back(' ');
      out += std::to_string(s_[i][j]);
    }
    out += "]\n";
  }
  return out;
}

}  // namespace zi::sketch::lastseen32
