// The process's shared pseudo-random generator, for jitter and spreading
// work: never for secrets (those come from the operating system's
// cryptographic source, see OpenSSL RAND_bytes).
//
// Start-up seeds it once with the current time in nanoseconds, so two agents
// started together on different hosts still spread their work apart. Code
// whose randomness a test must control takes its own generator instead.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <cstdint>

namespace zi::base {

// Restarts the sequence: the same seed always gives the same numbers.
void SeedProcessRandom(uint64_t seed);

// The next 64 random bits.
uint64_t RandomUint64();

// A number uniformly drawn from [0, n); n must be positive (0 for n <= 0).
int64_t RandomIntn(int64_t n);

// A number uniformly drawn from [0, 1).
double RandomFloat64();

}  // namespace zi::base
