// The text form operators already know for a moment in time: Go's
// Time.String() without the monotonic part, e.g.
//   2020-01-01 00:01:23 +0000 UTC
//   2020-01-01 00:01:23.25 +0100 CET
// Fractions of a second are printed with trailing zeros removed.
// Thread-safe (reads the time zone through localtime_r).
#pragma once

#include <string>

#include "base/clock.h"

namespace zi::base {

// In the process's local time zone.
std::string FormatTime(Time t);
// In UTC ("+0000 UTC").
std::string FormatTimeUTC(Time t);

}  // namespace zi::base
