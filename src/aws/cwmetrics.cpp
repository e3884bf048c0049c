/*
 * Lists an instance's CloudWatch metrics and copies their latest statistics into a metric pool.
 * FetchCloudWatchMetricsList gathers the pages and keeps the result in a process-wide cache.
 * CollectCloudWatchMetrics takes such a list and, on ticks that StatsSchedule finds due, sends
 * pointers to its metrics through a channel to worker threads running CollectCloudWatchStats. The
 * workers share the caller's client, pool and clock by reference, so these must bear concurrent
 * use; the threads are joined before the call returns.
 */
#include "aws/cwmetrics.h"

#include <algorithm>
#include <map>
#include <thread>
#include <tuple>

#include "aws/cwerror.h"
#include "aws/cwnames.h"
#include "base/mutex.h"
#include "log/log.h"
#include "telemetry/telemetry.h"

namespace zi::aws {
namespace {

using CacheKey = std::tuple<std::string, std::string, std::string, std::string, std::string, bool>;

// Cluster belongs in the key because it decides which dimension the listing filters on, so the
// same identifier can give two different lists.
CacheKey KeyOf(const host::AWSHostInfo& i) {
  return {i.AccountID, i.Region, i.Instance, i.InstanceType, i.CwNamespace, i.Cluster};
}

struct Cache {
  base::Mutex mu;  // guards entries; held across the listing calls
  std::map<CacheKey, std::vector<Metric>> entries ZI_GUARDED_BY(mu);
};

Cache& TheCache() {
  static Cache cache;
  return cache;
}

// Log form, such as "[{A 1} {B 2}]"; no dimensions give "[]".
std::string DimensionsString(const std::vector<Dimension>& dims) {
  std::string out = "[";
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) out += " ";
    out += "{" + dims[i].Name + " " + dims[i].Value + "}";
  }
  return out + "]";
}

}  // namespace

std::string HostInfoString(const host::AWSHostInfo& i) {
  return "{" + i.AccountID + " " + i.Region + " " + i.Instance + " " + i.InstanceType + " " +
         i.CwNamespace + " " + (i.Cluster ? "true" : "false") + "}";
}

base::Result<std::vector<Metric>> FetchCloudWatchMetricsList(CloudWatchAPI& cw,
                                                             const host::AWSHostInfo& info) {
  Cache& cache = TheCache();
  base::MutexLock lock(cache.mu);
  const CacheKey key = KeyOf(info);
  if (auto it = cache.entries.find(key); it != cache.entries.end()) return it->second;

  ListMetricsInput in;
  in.Namespace = info.CwNamespace;
  in.Dimensions.push_back(
      Dimension{info.Cluster ? "DBClusterIdentifier" : "DBInstanceIdentifier", info.Instance});
  std::vector<Metric> metrics;
  int page = 0;
  while (true) {
    ++page;
    log::Debugln("fetching cloudwatch metrics, page", page);
    auto out = cw.ListMetrics(in);
    if (!out) return std::unexpected(ErrCWListMetrics(out.error(), page));
    for (auto& m : out->Metrics) metrics.push_back(std::move(m));
    if (!out->NextToken || out->NextToken->empty()) break;
    in.NextToken = out->NextToken;
  }
  // Stable, so metrics with the same name but different dimensions keep the order in which they
  // were listed.
  std::stable_sort(metrics.begin(), metrics.end(),
                   [](const Metric& a, const Metric& b) { return a.MetricName < b.MetricName; });
  std::string names;
  for (const auto& m : metrics) names += m.MetricName + " ";
  log::Printf("fetchCloudWatchMetricsList found %d metrics in %d pages for %v: %s", metrics.size(),
              page, HostInfoString(info), names);
  // An empty list is not kept: CloudWatch lists a new instance's metrics
  // only once it has reported for a while, and a remembered empty answer
  // would stop this instance's collection for the life of the process.
  if (!metrics.empty()) cache.entries[key] = metrics;
  return metrics;
}

void ClearCloudWatchMetricsCache() {
  Cache& cache = TheCache();
  base::MutexLock lock(cache.mu);
  cache.entries.clear();
}

void CollectCloudWatchStats(CloudWatchAPI& cw, const Metric& metric,
                            aggregator::metricpool::Pool& pool, base::Clock& clock) {
  GetMetricStatisticsInput in;
  in.Namespace = metric.Namespace;
  in.MetricName = metric.MetricName;
  in.Dimensions = metric.Dimensions;
  in.EndTime = clock.Now();
  // The window spans ten periods of 60 seconds: at 12:10:00 it starts at 12:00:00. A datapoint
  // that is published late can thus still be found.
  in.StartTime = in.EndTime - kStatsLookback;
  in.Period = kStatsPeriodSecs;
  in.Statistics = {"SampleCount", "Sum", "Minimum", "Maximum"};
  log::Debugf("fetching cloudwatch stats for %s", metric.MetricName);
  auto out = cw.GetMetricStatistics(in);
  if (!out) {
    log::Warnf("error fetching cloudwatch stats for %s, dimensions %s: %s", metric.MetricName,
               DimensionsString(metric.Dimensions), out.error().message());
    return;
  }
  // Leaves the pool untouched, so a metric without data is not reported as zeros.
  if (out->Datapoints.empty()) return;
  // CloudWatch does not promise datapoints in time order, so all are compared. `latest` points
  // into `out`, which must stay alive until the pool updates are done.
  const Datapoint* latest = &out->Datapoints.front();
  for (const auto& d : out->Datapoints) {
    if (d.Timestamp > latest->Timestamp) latest = &d;
  }
  const std::string base = CwToKXMetricName("aws", metric.Namespace, metric.MetricName) + ".";
  pool.Update(base + "count", telemetry::kGauge, latest->SampleCount.value_or(0));
  pool.Update(base + "sum", telemetry::kGauge, latest->Sum.value_or(0));
  pool.Update(base + "min", telemetry::kGauge, latest->Minimum.value_or(0));
  pool.Update(base + "max", telemetry::kGauge, latest->Maximum.value_or(0));
}

// `next_` starts at 0, which makes the first tick due. The next time is counted from `t` rounded
// up to a full minute: t = 130 gives 180, so the next round falls between 200 and 239. Since it is
// reckoned from the tick itself, minutes that went by without a tick are not made up.
bool StatsSchedule::Due(telemetry::ts::Ts t) {
  if (t < next_) return false;
  const telemetry::ts::Ts minute = t % 60 == 0 ? t : t + (60 - t % 60);
  next_ = telemetry::ts::RandomlyWithinNext(minute + 20, 40, {seed_});
  return true;
}

void CollectCloudWatchMetrics(CloudWatchAPI& cw, const std::vector<Metric>& metrics,
                              aggregator::metricpool::Pool& pool, uint32_t seed, TickQueue& ticks,
                              base::Clock& clock) {
  // The smallest queue there is: the scheduler waits for a free worker, so a
  // slow round holds back the next one instead of piling up.
  base::Chan<const Metric*> work(1);
  std::vector<std::thread> workers;
  workers.reserve(kCloudWatchWorkers);
  for (int i = 0; i < kCloudWatchWorkers; ++i) {
    workers.emplace_back([&] {
      while (auto m = work.Recv()) CollectCloudWatchStats(cw, **m, pool, clock);
    });
  }
  StatsSchedule schedule(seed);
  while (auto tick = ticks.Recv()) {
    // Due reckons in whole seconds since the epoch, so fractions of a second are cut off.
    const telemetry::ts::Ts t = static_cast<telemetry::ts::Ts>(
        std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count());
    if (!schedule.Due(t)) continue;
    // `m` must stay a reference: the workers receive the address of the element in `metrics`, and
    // a loop copy would be gone before they read it. The vector must not change while this
    // function runs.
    for (const auto& m : metrics) work.Send(&m);
  }
  // Must come before the joins: idle workers wait in Recv, and closing the channel is what ends
  // their loops.
  work.Close();
  for (auto& w : workers) w.join();
}

}  // namespace zi::aws
