/*
 * Turns the API client's running totals into one sample per tick, until either channel closes. The
 * totals go out as deltas under this agent's prefix, while growth since the last tick goes out as
 * counts under names shared by all agents. Metric names are built once before the loop, except
 * those that depend on a path segment.
 */
#include "aggregator/apitraffic.h"

#include <chrono>

#include "telemetry/ts.h"

namespace zi::aggregator::sys {
namespace {

// Rounds down to the whole second, so a tick at 12.9 s is stamped 12.
telemetry::ts::Ts SecondOf(base::Time t) {
  return static_cast<telemetry::ts::Ts>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

}  // namespace

void GetApiTraffic(base::Chan<telemetry::Sample>& samples, uint64_t host,
                   const std::string& agent_name, base::Chan<base::Time>& ticks,
                   health::checkin::State& state, const StatsSource& stats) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".api.";
  const std::string req_total = prefix + "total.req_count";
  const std::string bytes_total = prefix + "total.bytes_sent";
  // Both baselines start at zero, so the first tick reports the whole total as growth. Totals of
  // 100, 100 and 130 give counts of 100, none and 30.
  uint64_t last_bytes = 0;
  uint64_t last_requests = 0;
  while (std::optional<base::Time> tick = ticks.Recv()) {
    const api::Stats s = stats();
    telemetry::Sample sample{host, SecondOf(*tick), {}};
    sample.Put(req_total, static_cast<double>(s.requests), telemetry::kDelta);
    sample.Put(bytes_total, static_cast<double>(s.bytes_total), telemetry::kDelta);
    if (s.bytes_total > last_bytes) {
      sample.Put("agents.all.api.total.bytes_sent", static_cast<double>(s.bytes_total - last_bytes),
                 telemetry::kCount);
      last_bytes = s.bytes_total;
    }
    if (s.requests > last_requests) {
      sample.Put("agents.all.api.total.req_count", static_cast<double>(s.requests - last_requests),
                 telemetry::kCount);
      last_requests = s.requests;
    }
    for (const auto& [segment, bytes] : s.bytes_by_segment) {
      sample.Put(prefix + telemetry::ScrubMetricNameComponent(segment) + ".bytes_sent",
                 static_cast<double>(bytes), telemetry::kDelta);
    }
    if (!samples.Send(std::move(sample))) return;
    state.Ok();
  }
}

}  // namespace zi::aggregator::sys
