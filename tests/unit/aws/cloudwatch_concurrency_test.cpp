// The statistics workers and the enhanced-monitoring reader write the metric
// pool while the collection loop samples it every tick.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "aws/cloudwatch.h"
#include "monitor_fixture.h"

namespace zi::aws {
namespace {

using testing::kNoon;
using testing::RdsMetric;

TEST(CloudWatchConcurrency, WorkersAndReaderFillThePoolWhileItIsSampled) {
  testing::MonitorFixture f;
  constexpr int kMetrics = 40;
  ListMetricsOutput list;
  for (int i = 0; i < kMetrics; ++i) {
    const std::string name = "Metric" + std::to_string(i);
    list.Metrics.push_back(RdsMetric(name));
    Datapoint d;
    d.Timestamp = telemetry::ts::Time(kNoon - 60);
    d.SampleCount = i;
    d.Sum = 2.0 * i;
    d.Minimum = 0.5;
    d.Maximum = 3.0 * i;
    f.session().cw.stats[name] = GetMetricStatisticsOutput{name, {d}};
  }
  f.session().cw.pages = {list};
  SetEnhancedMonitoringSettings({"db-ABCDEF", 1});
  // Every fetch finds a fresh document.
  f.session().logs.on_call = [&](const GetLogEventsInput&) {
    GetLogEventsOutput out;
    out.Events.push_back(OutputLogEvent{
        R"({"cpuUtilization":{"user":12.5,"system":3},"diskIO":[{"readIOsPS":1},{"readIOsPS":2}]})",
        int64_t{kNoon} * 1000, std::nullopt});
    f.session().logs.answers.push_back(out);
  };

  host::AWSHostInfo info;
  info.Region = "us-east-1";
  info.Instance = "db-1";
  info.CwNamespace = "AWS/RDS";
  testing::FakeSubscriber sub;
  SampleQueue samples(16);
  std::thread loop([&] { GetCloudWatchMetrics(samples, info, sub, *f.feature, f.deps); });

  const size_t want = 4 * kMetrics + 3;
  telemetry::ts::Ts t = kNoon;
  size_t complete = 0;
  // Three statistics rounds (one per minute) with the reader fetching every
  // tick; stop once a full sample has been seen after the third round.
  while (t < kNoon + 200 || complete == 0) {
    sub.C().Send(telemetry::ts::Time(++t));
    while (auto s = samples.TryRecv()) {
      ASSERT_LE(s->GetNumMetrics(), want);
      if (s->GetNumMetrics() == want && t >= kNoon + 200) ++complete;
    }
  }
  sub.Unsubscribe();
  loop.join();

  const auto calls = f.session().cw.stats_calls();
  // Ticks the helpers are too busy for are dropped, so only whole rounds
  // are certain.
  EXPECT_GE(calls.size(), size_t{kMetrics});
  EXPECT_EQ(calls.size() % kMetrics, 0u);
  EXPECT_GE(f.session().logs.calls().size(), 1u);
  EXPECT_EQ(f.feature->Snapshot().state, "Ok");
}

TEST(CloudWatchConcurrency, FinalPoolHoldsEveryValue) {
  base::FakeClock clock(telemetry::ts::Time(kNoon));
  testing::FakeCloudWatch cw;
  std::vector<Metric> metrics;
  for (int i = 0; i < 30; ++i) {
    const std::string name = "M" + std::to_string(i);
    metrics.push_back(RdsMetric(name));
    Datapoint d;
    d.Timestamp = telemetry::ts::Time(kNoon);
    d.SampleCount = 1;
    d.Sum = i;
    d.Minimum = i;
    d.Maximum = i;
    cw.stats[name] = GetMetricStatisticsOutput{name, {d}};
  }
  testing::FakeLogs logs;
  logs.on_call = [&](const GetLogEventsInput&) {
    GetLogEventsOutput out;
    out.Events.push_back(OutputLogEvent{R"({"memory":{"free":7}})", int64_t{kNoon} * 1000, 0});
    logs.answers.push_back(out);
  };
  aggregator::metricpool::TimedPool pool(1, kPoolTimeout, clock);
  TickQueue stats_ticks(1);
  base::Chan<base::Time> enhanced_ticks(1);
  base::WaitGroup wg;
  wg.Add(1);
  std::thread scheduler(
      [&] { CollectCloudWatchMetrics(cw, metrics, pool, 9, stats_ticks, clock); });
  std::thread reader([&] {
    GetEnhancedMetrics(logs, pool, wg, enhanced_ticks, EnhancedMonitoringSettings{"s", 1}, clock);
  });
  base::Signal stop;
  std::thread sampler([&] {
    while (!stop.Fired()) {
      const auto s = pool.Sample();
      EXPECT_LE(s.GetNumMetrics(), 4 * metrics.size() + 1);
    }
  });
  // Rounds at 12:00:01, then one in each of the windows 12:01:20-59 and
  // 12:02:20-59: three in all.
  for (telemetry::ts::Ts t = kNoon + 1; t <= kNoon + 180; ++t) {
    stats_ticks.Send(telemetry::ts::Time(t));
    enhanced_ticks.Send(telemetry::ts::Time(t));
  }
  stats_ticks.Close();
  enhanced_ticks.Close();
  scheduler.join();
  wg.Wait();
  reader.join();
  stop.Fire();
  sampler.join();

  const auto s = pool.Sample();
  ASSERT_EQ(s.GetNumMetrics(), 4 * metrics.size() + 1);
  EXPECT_EQ(s.Points.at("aws.aws_rds.m29.max").Value, 29);
  EXPECT_EQ(s.Points.at("aws.aws_rds_os.memory.free").Value, 7);
  EXPECT_EQ(cw.stats_calls().size(), 3 * metrics.size());
  EXPECT_EQ(logs.calls().size(), 180u);
}

}  // namespace
}  // namespace zi::aws
