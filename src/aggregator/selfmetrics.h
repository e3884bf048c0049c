// Telemetry about the agent itself rather than the monitored server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "polytick/polytick.h"
#include "telemetry/telemetry.h"

namespace zi::aggregator::sys {

// Reports, once a second on its own timer, how many ticks the watched
// multi-rate tickers have dropped: "agents.<agent>.<subscriber>.dropped_ticks"
// (g) for every subscriber with drops when the total changed, and
// "agents.<agent>.dropped_ticks" (c) with the total. Ends, without a last
// sample, once every watched ticker has stopped (or when `samples` closes).
// Blocks while `samples` is full. `clock` must outlive the call.
void GetMissedMultiticks(base::Clock& clock, base::Chan<telemetry::Sample>& samples, uint64_t host,
                         const std::string& agent_name,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers);

// The kernel release: the first line of `path` (/proc/sys/kernel/osrelease
// by default) without its line feed. On a read error, the error; the text
// read so far is then discarded.
base::Result<std::string> GetOsRelease(const std::string& path = "/proc/sys/kernel/osrelease");

}  // namespace zi::aggregator::sys
