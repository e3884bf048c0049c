// The service API traffic self-metrics: on every tick, the API client's
// running totals of requests and bytes sent (and bytes per first path
// segment), plus the growth of the two totals since the previous tick.
//
// Thread-safety: runs on its own task; the statistics it reads are guarded
// by the API client's own mutexes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "api/client.h"
#include "base/chan.h"
#include "health/checkin.h"
#include "telemetry/telemetry.h"

namespace zi::aggregator::sys {

inline constexpr std::string_view kApiTrafficName = "GetApiTraffic";

// Where the statistics come from (the process-wide api::GetStats in
// the agent).
using StatsSource = std::function<api::Stats()>;

// For each tick from `ticks` until it closes, puts one sample on `samples`
// (waiting while it is full) stamped with the tick's second:
//   agents.<agent>.api.total.req_count    d  total requests
//   agents.<agent>.api.total.bytes_sent   d  total bytes sent
//   agents.all.api.total.bytes_sent       c  bytes since the last tick, only when they grew
//   agents.all.api.total.req_count        c  requests since the last tick, only when they grew
//   agents.<agent>.api.<segment>.bytes_sent  d  per first path segment
// and marks `state` OK. Returns when `ticks` closes or `samples` closes
// early; the task launcher exits `state`.
void GetApiTraffic(
    base::Chan<telemetry::Sample>& samples, uint64_t host, const std::string& agent_name,
    base::Chan<base::Time>& ticks, health::checkin::State& state,
    const StatsSource& stats = [] { return api::GetStats(); });

}  // namespace zi::aggregator::sys
