// The prime source of the sketches: every prime below 1,498,112, computed
// once (a sieve over the odd numbers, about 94 KB) on first use.
// Thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zi::sketch::lastseen {

// One past the largest number the prime table covers.
inline constexpr uint32_t kPrimeTableLimit = 1498112;

// The first n primes >= a, in increasing order; shorter than n when the
// table runs out, empty when a > 1,498,111.
std::vector<uint32_t> GetPrimesFrom(uint64_t a, size_t n);

// The seven array lengths of a sketch for `capacity`: the first seven primes
// >= ceil(capacity * 10 / 7). Raises base::Fault "NewSketch unsupported size"
// when the table holds fewer than seven such primes (or capacity < 0).
std::array<uint32_t, 7> SketchSizes(int64_t capacity);

}  // namespace zi::sketch::lastseen
