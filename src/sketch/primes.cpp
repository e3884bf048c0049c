/*
 * Turns a capacity into seven array lengths: SketchSizes scales it by 10/7, and GetPrimesFrom
 * walks the odd numbers from there, testing each against a sieve that is built on the first lookup
 * and only read afterwards.
 */
#include "sketch/primes.h"

#include "base/error.h"

namespace zi::sketch::lastseen {
namespace {

// Bit i set means 2*i+1 is composite (1 included).
class OddSieve {
 public:
  OddSieve() : composite_((kPrimeTableLimit / 2 + 63) / 64, 0) {
    Set(0);  // 1
    for (uint64_t p = 3; p * p < kPrimeTableLimit; p += 2) {
      if (IsComposite(p)) continue;
      // Smaller odd multiples of p have a smaller prime factor and are already marked, and the
      // step of 2 * p skips the even ones. For p = 3 this marks 9, 15 and 21 as bits 4, 7 and 10.
      for (uint64_t m = p * p; m < kPrimeTableLimit; m += 2 * p) Set(m / 2);
    }
  }
  bool IsComposite(uint64_t odd) const { return (composite_[odd / 2 / 64] >> (odd / 2 % 64)) & 1; }

 private:
  void Set(uint64_t i) { composite_[i / 64] |= uint64_t{1} << (i % 64); }
  std::vector<uint64_t> composite_;
};

const OddSieve& Sieve() {
  static const OddSieve sieve;
  return sieve;
}

}  // namespace

std::vector<uint32_t> GetPrimesFrom(uint64_t a, size_t n) {
  std::vector<uint32_t> out;
  if (n == 0) return out;
  if (a <= 2) out.push_back(2);
  const OddSieve& sieve = Sieve();
  // An even start moves up to the next odd number: 10 becomes 11.
  uint64_t x = a <= 3 ? 3 : (a | 1);
  for (; out.size() < n && x < kPrimeTableLimit; x += 2) {
    if (!sieve.IsComposite(x)) out.push_back(static_cast<uint32_t>(x));
  }
  return out;
}

std::array<uint32_t, 7> SketchSizes(int64_t capacity) {
  constexpr int64_t kMaxCapacity = int64_t{kPrimeTableLimit} * 7 / 10 + 1;
  if (capacity < 0 || capacity > kMaxCapacity) throw base::Fault("NewSketch unsupported size");
  // capacity * 10 as an integer, divided by 7 and rounded up.
  uint64_t from = (static_cast<uint64_t>(capacity) * 10 + 6) / 7;
  std::vector<uint32_t> primes = GetPrimesFrom(from, 7);
  // A capacity that passes the bound can still start too near the table's end: 1048679 gives from
  // = 1498113, which leaves no primes at all.
  if (primes.size() < 7) throw base::Fault("NewSketch unsupported size");
  std::array<uint32_t, 7> sizes;
  for (size_t i = 0; i < 7; ++i) sizes[i] = primes[i];
  return sizes;
}

}  // namespace zi::sketch::lastseen
