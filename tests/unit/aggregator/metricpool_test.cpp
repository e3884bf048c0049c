/*
 * Tests a pool that keeps the latest value of each metric and leaves out those not updated within
 * a maximum age, here 360 seconds. A fake clock steps the entries across that limit.
 */
#include "aggregator/metricpool.h"

#include <gtest/gtest.h>

namespace zi::aggregator::metricpool {
namespace {

using std::chrono::seconds;

TEST(TimedPool, ReportsFreshEntriesAndDropsStaleOnesForGood) {
  base::FakeClock clock(base::Time(seconds(10000)));
  TimedPool pool(42, seconds(360), clock);
  auto empty = pool.Sample();
  EXPECT_EQ(empty.Host, 42u);
  EXPECT_EQ(empty.Timestamp, 10000u);
  EXPECT_EQ(empty.GetNumMetrics(), 0u);

  pool.Update("aws.rds.cpu", telemetry::kGauge, 1);
  clock.Advance(seconds(1));
  pool.Update("aws.rds.iops", telemetry::kGauge, 2);
  pool.Update("aws.rds.iops", telemetry::kDelta, 3);  // refreshed: new type and value
  clock.Advance(seconds(359));                        // cpu is now 360 s old, iops 359 s
  auto s = pool.Sample();
  EXPECT_EQ(s.Timestamp, 10360u);
  // The limit is exclusive: an age of exactly 360 s is already stale, while 359 s still counts as
  // fresh.
  EXPECT_FALSE(s.Has("aws.rds.cpu"));
  ASSERT_TRUE(s.Has("aws.rds.iops"));
  EXPECT_EQ(s.Points.at("aws.rds.iops"),
            (telemetry::Specimen{"aws.rds.iops", 3, telemetry::kDelta}));
  clock.Advance(seconds(1));
  // One more second brings iops to 360 s as well.
  EXPECT_EQ(pool.Sample().GetNumMetrics(), 0u);
  pool.Update("aws.rds.cpu", telemetry::kGauge, 5);
  EXPECT_TRUE(pool.Sample().Has("aws.rds.cpu")) << "an update brings a dropped metric back";
}

}  // namespace
}  // namespace zi::aggregator::metricpool
