/*
 * Overwrites a key's seven cells with its fingerprint and judges from their old contents whether
 * the key was new.
 */
#include "sketch/set.h"

#include "sketch/primes.h"

namespace zi::sketch::set {

uint32_t Fingerprint(uint64_t key) {
  uint32_t f = static_cast<uint32_t>(key);
  if (f != 0) return f;
  if (key > 0xFFFFFFFFu) return static_cast<uint32_t>(key >> 32);
  return 0x89A50209u;
}

Sketch NewSketch(int64_t capacity) {
  Sketch sk(lastseen::SketchSizes(capacity));
  // Derived from the first prime, so it can exceed the request: 7 gives length 11 and (77 + 9) /
  // 10 = 8.
  sk.capacity_ = static_cast<uint32_t>((uint64_t{sk.Moduli()[0]} * 7 + 9) / 10);
  return sk;
}

int Sketch::Update(uint64_t key) {
  const uint32_t f = Fingerprint(key);
  int code = kUnknown;
  for (size_t i = 0; i < 7; ++i) {
    uint32_t& cell = s_.At(i, key);
    // An empty cell settles the answer, while a match can still be overruled by an empty cell in a
    // later array.
    if (code != kNew) {
      if (cell == 0) {
        code = kNew;
      } else if (cell == f) {
        code = kPresent;
      }
    }
    cell = f;
  }
  if (code == kNew) {
    ++used_lower_;
    ++used_upper_;
  } else if (code == kUnknown) {
    ++used_upper_;
  }
  return code;
}

}  // namespace zi::sketch::set
