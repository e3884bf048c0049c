#include "base/random.h"

#include <random>

#include "base/mutex.h"

namespace zi::base {
namespace {

struct Shared {
  Mutex mu;                                  // guards gen; a leaf
  std::mt19937_64 gen ZI_GUARDED_BY(mu){1};  // the fixed default until start-up seeds it
};

Shared& Get() {
  static Shared* s = new Shared();  // never destroyed: threads may draw during exit
  return *s;
}

}  // namespace

void SeedProcessRandom(uint64_t seed) {
  Shared& s = Get();
  MutexLock lock(s.mu);
  s.gen.seed(seed);
}

uint64_t RandomUint64() {
  Shared& s = Get();
  MutexLock lock(s.mu);
  return s.gen();
}

int64_t RandomIntn(int64_t n) {
  if (n <= 0) return 0;
  Shared& s = Get();
  MutexLock lock(s.mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(s.gen);
}

double RandomFloat64() {
  // 53 random bits give every double in [0, 1) a multiple of 2^-53 apart.
  return static_cast<double>(RandomUint64() >> 11) * 0x1.0p-53;
}

}  // namespace zi::base
