// Ts: the 32-bit Unix-seconds timestamp every metric carries, and
// RandomlyWithinNext, which spreads periodic work of many agents over a
// window deterministically.
// All functions are pure and thread-safe (Now reads the given clock).
#pragma once

#include <cstdint>
#include <initializer_list>

#include "base/clock.h"

namespace zi::telemetry::ts {

// Whole seconds since 1970-01-01T00:00:00Z. Arithmetic wraps modulo 2^32.
using Ts = uint32_t;

// The clock's current time as a Ts (truncated to 32 bits).
Ts Now(base::Clock& clock);

// The time `t` seconds after the Unix epoch, UTC, with no sub-second part.
base::Time Time(Ts t);

// A value in [t, t + window - 1] (wrapping), chosen by hashing t plus the
// first seed (if any), so the same inputs always give the same answer while
// different seeds spread evenly. Seeds after the first are ignored.
// Requires window > 0 (a zero window is a Fault).
Ts RandomlyWithinNext(Ts t, uint32_t window, std::initializer_list<uint32_t> seeds = {});

}  // namespace zi::telemetry::ts
