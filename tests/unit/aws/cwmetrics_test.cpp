/*
 * Exercises the CloudWatch metric collection against a scripted FakeCloudWatch and a fake clock.
 * The first group lists the metrics of an instance or cluster page by page; the result goes into a
 * cache that outlives a single test. The next group turns datapoints into named values in a
 * TimedPool, and the schedule tests pin down at which seconds a round is due. The last test joins
 * these parts: it runs the collection loop on its own thread and feeds it through a tick queue.
 */
#include "aws/cwmetrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "aws/cwerror.h"
#include "fake_aws.h"
#include "log/log.h"

namespace zi::aws {
namespace {

using testing::FakeCloudWatch;
using testing::RdsMetric;
using namespace std::chrono_literals;

// 2020-01-01T12:00:00Z
constexpr telemetry::ts::Ts kNoon = 1577880000;

// Cluster keeps its default, which the log line in the first test prints as false, so requests
// filter on DBInstanceIdentifier.
host::AWSHostInfo Instance(std::string id = "db-1") {
  host::AWSHostInfo info;
  info.Region = "us-east-1";
  info.Instance = std::move(id);
  info.CwNamespace = "AWS/RDS";
  return info;
}

// Clearing on both sides keeps entries from crossing tests. Instance() reuses the same region and
// id, so a list left behind would be served without a call and upset the call counts.
class CwMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearCloudWatchMetricsCache(); }
  void TearDown() override { ClearCloudWatchMetricsCache(); }
};

TEST_F(CwMetricsTest, ThreePagesAreFetchedInThreeCallsSortedAndLogged) {
  FakeCloudWatch cw;
  // WriteIOPS comes first so that only sorting can give the expected order. The empty token must
  // end the listing just as a missing one does; otherwise the fake would repeat its last page and
  // a fourth call would show up.
  cw.pages = {ListMetricsOutput{{RdsMetric("WriteIOPS"), RdsMetric("CPUUtilization")}, "t1"},
              ListMetricsOutput{{RdsMetric("ReadIOPS")}, "t2"},
              ListMetricsOutput{{RdsMetric("FreeStorageSpace")}, ""}};
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kDebug);
  auto got = FetchCloudWatchMetricsList(cw, Instance());
  ASSERT_TRUE(got.has_value()) << got.error().message();

  std::vector<std::string> names;
  for (const auto& m : *got) names.push_back(m.MetricName);
  EXPECT_EQ(names, (std::vector<std::string>{"CPUUtilization", "FreeStorageSpace", "ReadIOPS",
                                             "WriteIOPS"}));
  const auto calls = cw.list_calls();
  ASSERT_EQ(calls.size(), 3u);
  // The first request carries no token at all, which differs from an empty one; the later two pass
  // on the token of the page before them.
  EXPECT_FALSE(calls[0].NextToken.has_value());
  EXPECT_EQ(calls[1].NextToken, "t1");
  EXPECT_EQ(calls[2].NextToken, "t2");
  for (const auto& c : calls) {
    EXPECT_EQ(c.Namespace, "AWS/RDS");
    EXPECT_EQ(c.Dimensions, (std::vector<Dimension>{{"DBInstanceIdentifier", "db-1"}}));
  }
  const std::string text = testing::WithoutPid(capture.Text());
  EXPECT_NE(text.find("fetching cloudwatch metrics, page 3"), std::string::npos) << text;
  EXPECT_NE(text.find("fetchCloudWatchMetricsList found 4 metrics in 3 pages for "
                      "{ us-east-1 db-1  AWS/RDS false}: CPUUtilization FreeStorageSpace "
                      "ReadIOPS WriteIOPS \n"),
            std::string::npos)
      << text;

  // The second ask is answered from the cache.
  auto again = FetchCloudWatchMetricsList(cw, Instance());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 4u);
  EXPECT_EQ(cw.list_calls().size(), 3u);
}

TEST_F(CwMetricsTest, ClusterFiltersOnTheClusterDimension) {
  // No pages are scripted, so the list comes back empty and successful; only the request matters
  // here.
  FakeCloudWatch cw;
  host::AWSHostInfo info = Instance("prod");
  info.Cluster = true;
  ASSERT_TRUE(FetchCloudWatchMetricsList(cw, info).has_value());
  ASSERT_EQ(cw.list_calls().size(), 1u);
  // The id still travels in the Instance field. The Cluster flag changes the dimension name it is
  // sent under.
  EXPECT_EQ(cw.list_calls()[0].Dimensions,
            (std::vector<Dimension>{{"DBClusterIdentifier", "prod"}}));
}

TEST_F(CwMetricsTest, FailedPageIsReportedWithItsNumberAndNotCached) {
  FakeCloudWatch cw;
  cw.pages = {ListMetricsOutput{{RdsMetric("A")}, "t1"},
              std::unexpected(base::Error("Rate exceeded").WithCode("Throttling"))};
  auto got = FetchCloudWatchMetricsList(cw, Instance());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unable to read cloudwatch metrics, page 2: Rate exceeded");
  // The service's error code survives the wrapping that puts the page number in front of the
  // message.
  EXPECT_EQ(GetCwPseudoErrCode(got.error()), "Throttling");

  // The fake has two calls on record by now, so the next one takes index min(2, 0) = 0 and gets
  // this page. Success shows the error was not kept, and a size of 1 that the A of the failed
  // attempt was not added to the new list.
  cw.pages = {ListMetricsOutput{{RdsMetric("A")}, std::nullopt}};
  auto retry = FetchCloudWatchMetricsList(cw, Instance());
  ASSERT_TRUE(retry.has_value());
  EXPECT_EQ(retry->size(), 1u);
}

// CloudWatch lists nothing for a new instance until it has reported for a
// while: an empty answer is asked again next time, a full one is kept.
TEST_F(CwMetricsTest, EmptyListIsAskedAgainUntilMetricsAppear) {
  FakeCloudWatch cw;
  cw.pages = {std::unexpected(base::Error("connection reset")), ListMetricsOutput{},
              ListMetricsOutput{}, ListMetricsOutput{{RdsMetric("CPUUtilization")}, std::nullopt}};
  EXPECT_FALSE(FetchCloudWatchMetricsList(cw, Instance()).has_value());
  // The call before the loop takes the error. Rounds 0 and 1 take the two empty answers, round 2
  // the one with a metric, and round 3 makes no call, which leaves four calls in total.
  const size_t sizes[] = {0, 0, 1, 1};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    SCOPED_TRACE(i);
    auto got = FetchCloudWatchMetricsList(cw, Instance());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), sizes[i]);
  }
  EXPECT_EQ(cw.list_calls().size(), 4u);  // the last answer came from the cache
  // Another instance has its own entry.
  auto other = FetchCloudWatchMetricsList(cw, Instance("db-2"));
  ASSERT_TRUE(other.has_value());
  // This is the fifth call on four scripted answers, so the fake repeats the last one and again
  // yields one metric.
  EXPECT_EQ(other->size(), 1u);
}

// An empty optional stands for a statistic that the answer lacks.
Datapoint Point(telemetry::ts::Ts t, std::optional<double> count, std::optional<double> sum,
                std::optional<double> min, std::optional<double> max) {
  Datapoint d;
  d.Timestamp = telemetry::ts::Time(t);
  d.SampleCount = count;
  d.Sum = sum;
  d.Minimum = min;
  d.Maximum = max;
  return d;
}

TEST(CollectCloudWatchStats, StoresTheLatestDatapoint) {
  base::FakeClock clock(telemetry::ts::Time(kNoon));
  FakeCloudWatch cw;
  // Out of order; the newest lacks Minimum.
  cw.stats["CPUUtilization"] = GetMetricStatisticsOutput{
      "CPUUtilization",
      {Point(kNoon - 180, 1, 10, 10, 10), Point(kNoon - 60, 3, 12.5, std::nullopt, 7.5),
       Point(kNoon - 120, 2, 20, 5, 15)}};
  aggregator::metricpool::TimedPool pool(7, std::chrono::seconds(360), clock);
  CollectCloudWatchStats(cw, RdsMetric("CPUUtilization"), pool, clock);

  const auto calls = cw.stats_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Namespace, "AWS/RDS");
  EXPECT_EQ(calls[0].MetricName, "CPUUtilization");
  EXPECT_EQ(calls[0].Dimensions, RdsMetric("CPUUtilization").Dimensions);
  EXPECT_EQ(calls[0].EndTime, telemetry::ts::Time(kNoon));
  // The request spans the ten minutes up to the clock's time in periods of 60 seconds, so several
  // datapoints can come back and the newest has to be picked by timestamp, not by position.
  EXPECT_EQ(calls[0].StartTime, telemetry::ts::Time(kNoon - 600));
  EXPECT_EQ(calls[0].Period, 60);
  EXPECT_EQ(calls[0].Statistics,
            (std::vector<std::string>{"SampleCount", "Sum", "Minimum", "Maximum"}));

  const telemetry::Sample s = pool.Sample();
  // One datapoint gives four values; the two older ones add none.
  ASSERT_EQ(s.GetNumMetrics(), 4u);
  const std::string b = "aws.aws_rds.cpu_utilization.";
  EXPECT_EQ(s.Points.at(b + "count").Value, 3);
  EXPECT_EQ(s.Points.at(b + "sum").Value, 12.5);
  // The missing Minimum is stored as 0. The 5 of the datapoint a minute earlier is not borrowed.
  EXPECT_EQ(s.Points.at(b + "min").Value, 0);
  EXPECT_EQ(s.Points.at(b + "max").Value, 7.5);
  EXPECT_EQ(s.Points.at(b + "max").Type, telemetry::kGauge);
}

TEST(CollectCloudWatchStats, ErrorIsAWarningAndNoDatapointsNothing) {
  base::FakeClock clock(telemetry::ts::Time(kNoon));
  FakeCloudWatch cw;
  cw.stats["ReadIOPS"] = std::unexpected(base::Error("Rate exceeded").WithCode("Throttling"));
  aggregator::metricpool::TimedPool pool(7, std::chrono::seconds(360), clock);
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kInfo);
  CollectCloudWatchStats(cw, RdsMetric("ReadIOPS"), pool, clock);
  // FreeStorageSpace has no entry in the fake, so it gets an answer without datapoints. The single
  // log line below must therefore come from ReadIOPS.
  CollectCloudWatchStats(cw, RdsMetric("FreeStorageSpace"), pool, clock);
  EXPECT_EQ(pool.Sample().GetNumMetrics(), 0u);
  const auto lines = testing::WithoutPid(capture.Lines());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] error fetching cloudwatch stats for ReadIOPS, dimensions "
                          "[{DBInstanceIdentifier db-1}]: Rate exceeded"),
            std::string::npos)
      << lines[0];
}

// A seed for which the round after a tick in the noon minute is due at 12:01:47.
uint32_t SeedFor1201_47() {
  // Repeats the schedule's arithmetic: a tick inside the noon minute rounds up to +60, 20 seconds
  // are added, and the seed picks one of the 40 seconds from +80 to +119. The search has no upper
  // bound and ends at the first seed that lands on +107.
  for (uint32_t seed = 0;; ++seed) {
    if (telemetry::ts::RandomlyWithinNext(kNoon + 60 + 20, 40, {seed}) == kNoon + 107) return seed;
  }
}

TEST(StatsSchedule, DueAtFirstTickThenAtTheHostSecondOfTheNextMinute) {
  StatsSchedule schedule(SeedFor1201_47());
  struct Step {
    telemetry::ts::Ts t;
    bool due;
  };
  // The first tick is due whatever its second and sets the next round to +107. A new minute alone
  // (+60) starts nothing, nor does one second too early (+106); the tick at +107 is due and moves
  // the target on, so +108 is not.
  const Step steps[] = {
      {kNoon + 5, true},    {kNoon + 30, false}, {kNoon + 60, false},
      {kNoon + 106, false}, {kNoon + 107, true}, {kNoon + 108, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.t - kNoon);
    EXPECT_EQ(schedule.Due(s.t), s.due);
    if (s.t == kNoon + 5) {
      EXPECT_EQ(schedule.next(), kNoon + 107);
    }
  }
  // After 12:01:47 the next round is between 12:02:20 and 12:02:59.
  EXPECT_GE(schedule.next(), kNoon + 140);
  EXPECT_LE(schedule.next(), kNoon + 179);
}

// Noon is itself a whole minute, so the offset counts from it and gives +20 to +59. Rounding up
// would give +80 to +119 and break the upper bound.
TEST(StatsSchedule, WholeMinuteIsNotRoundedUp) {
  for (uint32_t seed : {0u, 1u, 99u}) {
    SCOPED_TRACE(seed);
    StatsSchedule schedule(seed);
    ASSERT_TRUE(schedule.Due(kNoon));
    EXPECT_GE(schedule.next(), kNoon + 20);
    EXPECT_LE(schedule.next(), kNoon + 59);
  }
}

TEST(CollectCloudWatchMetrics, FetchesEveryMetricOnDueTicksOnly) {
  base::FakeClock clock(telemetry::ts::Time(kNoon));
  FakeCloudWatch cw;
  std::vector<Metric> metrics;
  for (const char* n : {"A", "B", "C", "D", "E", "F", "G"}) {
    metrics.push_back(RdsMetric(n));
    cw.stats[n] = GetMetricStatisticsOutput{n, {Point(kNoon - 60, 1, 2, 3, 4)}};
  }
  aggregator::metricpool::TimedPool pool(7, std::chrono::seconds(360), clock);
  TickQueue ticks(1);
  // The thread works on references to this test's locals, so it has to be joined before they go
  // out of scope.
  std::thread scheduler(
      [&] { CollectCloudWatchMetrics(cw, metrics, pool, SeedFor1201_47(), ticks, clock); });
  // The clock stays at noon throughout: the tick's own value decides. With this seed only +5 and
  // +107 are due, which makes two rounds.
  for (telemetry::ts::Ts t : {kNoon + 5, kNoon + 30, kNoon + 106, kNoon + 107, kNoon + 110}) {
    ticks.Send(telemetry::ts::Time(t));
  }
  // Closing the queue is what lets the loop return; without it the join would wait forever.
  ticks.Close();
  scheduler.join();

  const auto calls = cw.stats_calls();
  ASSERT_EQ(calls.size(), 2 * metrics.size());
  // Counted per metric because concurrent workers leave the order of calls open.
  std::map<std::string, int> per_metric;
  for (const auto& c : calls) ++per_metric[c.MetricName];
  for (const auto& m : metrics) EXPECT_EQ(per_metric[m.MetricName], 2) << m.MetricName;
  // The second round writes the same names again, so the pool holds 4 * 7 = 28 metrics rather than
  // 56.
  EXPECT_EQ(pool.Sample().GetNumMetrics(), 4 * metrics.size());
}

}  // namespace
}  // namespace zi::aws
