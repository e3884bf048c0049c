// The bit mixer of the plan-cache poller's flat tables.
#pragma once

#include <cstdint>

namespace zi::queries {

// The finaliser of SplitMix64: every input bit reaches every output bit, so
// whichever bits pick a slot depend on the whole key, and a key a server
// chooses cannot crowd one stretch of a table cheaply.
inline uint64_t MixBits(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

}  // namespace zi::queries
