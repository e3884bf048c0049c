// The RDS monitors over the wire: MonitorCloudWatch with sessions from the
// default credential chain, against the test AWS endpoint, on a fast real
// ticker. The unit tests beside this one cover the rules with in-process
// fakes; this one shows that the calls the monitors make are the calls the
// endpoint understands, signed, and that their answers reach the samples.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "aws/cloudwatch.h"
#include "aws/cwmetrics.h"
#include "aws/enhanced.h"
#include "aws/wire_services.h"
#include "aws_test_support.h"
#include "base/chan.h"
#include "base/clock.h"
#include "fakes/awsapi/fake_awsapi.h"
#include "health/checkin.h"
#include "health/features.h"
#include "log/current_error.h"
#include "polytick/polytick.h"

namespace zi::aws {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeEnv;
using testing::kCwNs;
using testing::kRdsNs;
using testing::QueryRule;
using testing::Wrap;

// The monitor runs on a second thread while the test thread drains the sample queue. Once each
// wanted name has been seen, or the turns run out, the ticker is stopped and the thread joined;
// only then are the feature state, the variables and the recorded requests examined, when nothing
// changes them any more.
TEST(CloudWatchWire, InstanceStatisticsAndEnhancedMonitoringReachTheSamples) {
  base::Clock& clock = base::Clock::Real();
  // The monitor works on the real clock, so the scripted log event gets the present time for both
  // its timestamps and is as recent as the run itself.
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  fakes::FakeAwsApi fake;
  // The secret listed for AKTEST has to equal the one in the environment below, because the fake
  // recomputes signatures from it and reports the result as signature_ok.
  fake.SetScript(
      {{"credentials", {{"AKTEST", {{"secret", "s3cr3t"}}}}},
       {"region", "us-east-1"},
       {"rules",
        json::array(
            {QueryRule("ListMetrics", json::object(),
                       Wrap("ListMetrics", kCwNs,
                            "<Metrics><member><Namespace>AWS/RDS</Namespace>"
                            "<MetricName>CPUUtilization</MetricName><Dimensions><member>"
                            "<Name>DBInstanceIdentifier</Name><Value>db-1</Value></member>"
                            "</Dimensions></member></Metrics>")),
             QueryRule(
                 "DescribeDBInstances", json::object(),
                 Wrap("DescribeDBInstances", kRdsNs,
                      "<DBInstances><DBInstance><DBInstanceIdentifier>db-1</DBInstanceIdentifier>"
                      "<DBInstanceClass>db.m5.large</DBInstanceClass><Engine>sqlserver-se</Engine>"
                      "<EngineVersion>15.00.4236.7.v1</EngineVersion>"
                      "<EnhancedMonitoringResourceArn>arn:aws:logs:us-east-1:1:log-group:"
                      "RDSOSMetrics:log-stream:db-ABC</EnhancedMonitoringResourceArn>"
                      "<MonitoringInterval>1</MonitoringInterval></DBInstance></DBInstances>")),
             // Datapoints out of order: the latest one counts; it has no Minimum.
             QueryRule("GetMetricStatistics", json::object(),
                       Wrap("GetMetricStatistics", kCwNs,
                            "<Label>CPUUtilization</Label><Datapoints>"
                            "<member><Timestamp>2020-01-01T00:00:00Z</Timestamp><SampleCount>1</"
                            "SampleCount>"
                            "<Sum>1</Sum><Minimum>1</Minimum><Maximum>1</Maximum></member>"
                            "<member><Timestamp>2020-01-01T00:01:00Z</Timestamp><SampleCount>4</"
                            "SampleCount>"
                            "<Sum>42</Sum><Maximum>17.5</Maximum></member>"
                            "</Datapoints>")),
             {{"target", "Logs_20140328.GetLogEvents"},
              {"body",
               {{"events",
                 {{{"message",
                    R"({"cpuUtilization":{"user":12.5,"idle":-1},"diskIO":[{"readIOsPS":2},{"readIOsPS":3}]})"},
                   {"timestamp", now_ms},
                   {"ingestionTime", now_ms}}}}}}}})}});

  // These two are reached through free functions and outlast a single test, so they are reset here
  // and again at the end; otherwise metrics or settings left by one test would shape the calls of
  // the next.
  ClearCloudWatchMetricsCache();
  SetEnhancedMonitoringSettings({});
  // The endpoint variable sends the service calls to the fake, and turning instance metadata off
  // keeps the chain from looking for it on the machine that runs the test.
  auto opener = NewSessionOpener(FakeEnv({{"AWS_ACCESS_KEY_ID", "AKTEST"},
                                          {"AWS_SECRET_ACCESS_KEY", "s3cr3t"},
                                          {"AWS_EC2_METADATA_DISABLED", "true"},
                                          {"AWS_ENDPOINT_URL", fake.Url()}}),
                                 EnvironmentHttpClient(), clock);
  health::checkin::Table checkins{clock};
  health::features::Table feature_table{clock};
  auto feature = feature_table.Register("CloudWatch Metrics", "CloudWatch metrics");
  log::CurrentError tracker{clock, std::chrono::hours(1),   false,
                            "",    [](std::string_view) {}, nullptr};
  MonitorDeps deps;
  // The deps hold plain pointers to locals of this test, so those locals have to live until the
  // monitor thread is joined.
  deps.opener = opener.get();
  deps.clock = &clock;
  deps.checkins = &checkins;
  deps.current_error = &tracker;
  deps.host = 4242;
  // The name comes back unchanged, so the run needs no DNS for a host that need not exist.
  deps.rds.Resolve = [](const std::string& name) -> std::expected<std::string, host::ResolveError> {
    return name;
  };
  deps.env =
      EnvProbe{[](const std::string&) -> std::optional<std::string> { return std::nullopt; },
               [](const std::string&) { return false; },
               [](const std::string&, const std::string&) -> base::Result<void> { return {}; }};

  // A fast ticker: the statistics are due at the first tick and enhanced
  // monitoring (interval 1) fetches at the first tick too.
  auto ticker = polytick::New(clock, 10ms, 0ms);
  SampleQueue samples(1000);
  // The variables are read only after the join, so they have to wait in this queue while the
  // monitor runs.
  VarsQueue vars(10);
  // The first label of the host name, db-1, is the instance identifier that the requests checked
  // below must carry.
  const host::Credentials creds = {{"host", "db-1.abcdefghijkl.us-east-1.rds.amazonaws.com"}};
  std::thread monitor(
      [&] { MonitorCloudWatch("true", creds, *ticker, samples, vars, *feature, deps); });

  // Count 4, sum 42 and max 17.5 come from the 00:01 datapoint, although it is not the only one;
  // its missing Minimum reads as 0. The two diskIO entries add up, 2 + 3 = 5. The idle value of -1
  // has no entry here, and the comparison is exact, so a sample for it would fail the test.
  const std::map<std::string, double> want = {
      {"aws.aws_rds.cpu_utilization.count", 4}, {"aws.aws_rds.cpu_utilization.sum", 42},
      {"aws.aws_rds.cpu_utilization.min", 0},   {"aws.aws_rds.cpu_utilization.max", 17.5},
      {"aws.aws_rds_os.cpu.user", 12.5},        {"aws.aws_rds_os.diskio.read_iosps", 5}};
  std::map<std::string, double> seen;
  // Bounded so that a broken monitor fails the test instead of hanging it.
  for (int i = 0; i < 3000 && seen.size() < want.size(); ++i) {
    std::optional<telemetry::Sample> s;
    // A turn without a sample waits 10 ms at most, so 3000 silent turns give up after about 30
    // seconds.
    if (base::SelectFor(clock, 10ms, {base::OnRecv(samples, s)}) == base::kSelectTimeout || !s)
      continue;
    EXPECT_EQ(s->Host, 4242u);
    // Later ticks may send the same names again; they overwrite their entry and do not bring the
    // loop closer to its end.
    for (const auto point : s->Points) seen[std::string(point.Name)] = point.Value;
  }
  // Stopping the ticker is the only signal to finish that the monitor gets here, so it has to come
  // before the join.
  ticker->Stop();
  monitor.join();

  EXPECT_EQ(seen, want);
  EXPECT_EQ(feature->Snapshot().state, "Ok");
  // No waiting is needed: the monitor has ended, so whatever it sent is already queued.
  auto v = vars.TryRecv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (Vars{{"awsRdsInstanceType", "db.m5.large"},
                      {"awsRdsEnhancedMonitoring", "ON [1 secs]"}}));

  json calls = fake.Requests();
  std::map<std::string, json> first;
  for (const auto& c : calls) {
    EXPECT_TRUE(c["signature_ok"].get<bool>()) << c.dump();
    const std::string action = c.value("action", "");
    // CloudWatch and RDS calls are recorded with an action, the logs call with a target header
    // instead, so one name is built from whichever is there.
    const std::string op = action.empty() ? c.value("target", "") : action;
    // The map keeps the first call of each kind, since how often the ticks repeat a call depends
    // on timing.
    first.emplace(op, c["input"]);
  }
  ASSERT_TRUE(first.count("ListMetrics"));
  EXPECT_EQ(first["ListMetrics"], (json{{"Action", "ListMetrics"},
                                        {"Version", "2010-08-01"},
                                        {"Namespace", "AWS/RDS"},
                                        {"Dimensions.member.1.Name", "DBInstanceIdentifier"},
                                        {"Dimensions.member.1.Value", "db-1"}}));
  ASSERT_TRUE(first.count("DescribeDBInstances"));
  EXPECT_EQ(first["DescribeDBInstances"]["DBInstanceIdentifier"], "db-1");
  ASSERT_TRUE(first.count("GetMetricStatistics"));
  const json& stats = first["GetMetricStatistics"];
  EXPECT_EQ(stats["MetricName"], "CPUUtilization");
  EXPECT_EQ(stats["Period"], "60");
  EXPECT_EQ(stats["Statistics.member.1"], "SampleCount");
  EXPECT_EQ(stats["Statistics.member.4"], "Maximum");
  EXPECT_EQ(stats["Dimensions.member.1.Value"], "db-1");
  ASSERT_TRUE(first.count("Logs_20140328.GetLogEvents"));
  const json& logs = first["Logs_20140328.GetLogEvents"];
  EXPECT_EQ(logs["logGroupName"], "RDSOSMetrics");
  EXPECT_EQ(logs["logStreamName"], "db-ABC");
  // One event, not read from the head, asks for the newest entry of the stream.
  EXPECT_EQ(logs["limit"], 1);
  EXPECT_EQ(logs["startFromHead"], false);

  ClearCloudWatchMetricsCache();
  SetEnhancedMonitoringSettings({});
}

}  // namespace
}  // namespace zi::aws
