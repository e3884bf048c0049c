// Text forms of numbers and durations that the agent's peers and operators
// already know: the service, log readers and existing configuration files
// expect Go's renderings, so these reproduce them exactly.
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace zi::base {

// A float as Go's %v prints it: the shortest text that reads back as the
// same value, in exponent form when the decimal exponent is below -4 or at
// least 6 (10, 0.5, 123456, 1e+06, 1.5e-05, -0, NaN, +Inf).
std::string FormatFloat(double v);

// The same shortest digits, never in exponent form (Go's 'f' format with
// precision -1): 3, 0.1, 0.00000015, 1000000000000000000000, NaN, +Inf.
std::string FormatFloatPlain(double v);

// A duration as Go prints it: 0s, 1.5µs, 300ms, 15s, 4.21s, 1m0.5s, 2m0s, 1h0m0s, -2s.
std::string FormatDuration(Duration d);

// Parses Go duration syntax: an optional sign, then one or more decimal
// numbers (with optional fraction) each followed by a unit of ns, us, µs,
// ms, s, m or h ("15s", "1h30m", "300ms", "1.5h", "-2m"). "0" alone is
// accepted. Errors, with the input quoted:
//   time: invalid duration "x"
//   time: missing unit in duration "x"
//   time: unknown unit "u" in duration "x"
Result<Duration> ParseDuration(std::string_view s);

}  // namespace zi::base
