// The CloudWatch side of the RDS monitor: which metrics CloudWatch lists for
// the instance (cached for the life of the process), and the once-a-minute
// fetch of their latest one-minute statistics into the metric pool.
//
// Thread-safety: the metric-list cache is guarded by one mutex, held across
// the ListMetrics calls so that one listing serves every caller. The
// statistics workers write into the pool concurrently (the pool locks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aggregator/metricpool.h"
#include "aws/rds_host.h"
#include "aws/services.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "telemetry/ts.h"

namespace zi::aws {

using TickQueue = base::Chan<base::Time>;

// The host info as one line: "{AccountID Region Instance InstanceType
// CwNamespace Cluster}", fields separated by single spaces.
std::string HostInfoString(const host::AWSHostInfo& info);

// The metrics CloudWatch lists for the instance (or cluster) of `info`, in
// the namespace of `info`, sorted by name. A non-empty list is kept per host
// info for the life of the process; an empty one is listed again on the next
// call. A failed page gives ErrCWListMetrics and remembers nothing.
base::Result<std::vector<Metric>> FetchCloudWatchMetricsList(CloudWatchAPI& cw,
                                                             const host::AWSHostInfo& info);
// Forgets every listing (tests).
void ClearCloudWatchMetricsCache();

inline constexpr int kCloudWatchWorkers = 5;
inline constexpr auto kStatsLookback = std::chrono::seconds(600);
inline constexpr int kStatsPeriodSecs = 60;

// Fetches the statistics of the last ten minutes of `metric` and stores the
// newest datapoint's SampleCount, Sum, Minimum and Maximum as gauges
// "<name>.count", ".sum", ".min", ".max" (a missing statistic counts as 0),
// where <name> is CwToKXMetricName("aws", namespace, metric name). A failed
// call is logged as a warning and changes nothing.
void CollectCloudWatchStats(CloudWatchAPI& cw, const Metric& metric,
                            aggregator::metricpool::Pool& pool, base::Clock& clock);

// When statistics are due: at the first tick, then once a minute at a
// second between 20 and 59 past the minute chosen from `seed` (the host).
class StatsSchedule {
 public:
  explicit StatsSchedule(uint32_t seed) : seed_(seed) {}
  // Whether the tick at `t` is due; a due tick sets the next due time.
  bool Due(telemetry::ts::Ts t);
  telemetry::ts::Ts next() const { return next_; }

 private:
  const uint32_t seed_;
  telemetry::ts::Ts next_ = 0;
};

// The statistics scheduler: on each due tick from `ticks` hands every metric
// to kCloudWatchWorkers workers running CollectCloudWatchStats. Returns when
// `ticks` closes, after the workers have finished.
void CollectCloudWatchMetrics(CloudWatchAPI& cw, const std::vector<Metric>& metrics,
                              aggregator::metricpool::Pool& pool, uint32_t seed, TickQueue& ticks,
                              base::Clock& clock);

}  // namespace zi::aws
