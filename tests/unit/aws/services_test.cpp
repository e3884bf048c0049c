/*
 * Exercises the CloudWatch, RDS and CloudWatch Logs clients of a session over HTTP against a
 * scripted fake service. Each test loads rules into the fake, calls a client, then compares both
 * the parsed result and the recorded request: parameters, signature and signing scope. The fake's
 * credentials and region must agree with those the session signs with, otherwise calls are
 * refused. Time comes from a fake clock, which lets the retry test step through back-off delays
 * without real waiting. The last tests build sessions from environment variables through the
 * session opener.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "aws/wire_services.h"
#include "aws_test_support.h"
#include "fakes/awsapi/fake_awsapi.h"

namespace zi::aws {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;
using testing::FakeEnv;
using testing::kCwNs;
using testing::kRdsNs;
using testing::QueryError;
using testing::QueryRule;
using testing::Wrap;

// The fake service and the clock are members, so they outlive the sessions that test bodies create
// on top of them.
class ServicesTest : public ::testing::Test {
 protected:
  // Replaces the fake's rules. The key pair is the one TestConfig signs with, and the region is
  // the one whose signatures the fake accepts, so a test that signs for another region has to pass
  // it here.
  void Script(json rules, const std::string& region = "eu-west-1") {
    fake.SetScript({{"credentials", {{"AKTEST", {{"secret", "s3cr3t"}}}}},
                    {"region", region},
                    {"rules", rules}});
  }

  Config TestConfig() {
    Config cfg;
    cfg.Region = "eu-west-1";
    cfg.Creds = {"AKTEST", "s3cr3t", "", "test"};
    // This single entry sends all three clients to the fake, as the tests for CloudWatch, RDS and
    // Logs set no other endpoint.
    cfg.EndpointOverrides[""] = fake.Url();
    return cfg;
  }

  // With the default policy a failed call is sent once; a test that wants retries has to pass a
  // policy of its own.
  std::shared_ptr<Session> NewTestSession(RetryPolicy retry = RetryPolicy{}) {
    return NewSession(TestConfig(), EnvironmentHttpClient(), clock, std::move(retry));
  }

  // The recorded calls, each checked to be a signed query call.
  json SignedCalls() {
    json calls = fake.Requests();
    // Uses EXPECT, so one bad signature does not hide the others; each failure prints the whole
    // call.
    for (const auto& c : calls) {
      EXPECT_TRUE(c["signature_ok"].get<bool>()) << c.dump();
    }
    return calls;
  }

  fakes::FakeAwsApi fake;
  base::FakeClock clock;
};

// Follows NextToken through three answers. The rule with a null token serves the opening request,
// which carries no token; the other two need the token handed out by the page before. A client
// that dropped or repeated a token would therefore get the wrong page.
TEST_F(ServicesTest, ListMetricsAcrossThreePages) {
  auto member = [](const std::string& name, const std::string& dims) {
    return "<member><Namespace>AWS/RDS</Namespace><MetricName>" + name +
           "</MetricName><Dimensions>" + dims + "</Dimensions></member>";
  };
  const std::string db1 = "<member><Name>DBInstanceIdentifier</Name><Value>db1</Value></member>";
  Script(json::array(
      {QueryRule("ListMetrics", {{"NextToken", nullptr}},
                 Wrap("ListMetrics", kCwNs,
                      "<Metrics>" + member("CPUUtilization", db1) + member("FreeableMemory", db1) +
                          "</Metrics><NextToken>page-2</NextToken>")),
       QueryRule(
           "ListMetrics", {{"NextToken", "page-2"}},
           Wrap("ListMetrics", kCwNs,
                "<Metrics>" + member("ReadIOPS", db1) + "</Metrics><NextToken>page-3</NextToken>")),
       QueryRule(
           "ListMetrics", {{"NextToken", "page-3"}},
           Wrap("ListMetrics", kCwNs, "<Metrics>" + member("WriteIOPS", "") + "</Metrics>"))}));
  auto session = NewTestSession();
  ListMetricsInput in;
  in.Namespace = "AWS/RDS";
  // The second dimension has an empty value and goes out as a name alone, without a Value
  // parameter. CloudWatch then matches metrics that have the dimension, whatever its value.
  in.Dimensions = {{"DBInstanceIdentifier", "db1"}, {"EngineName", ""}};
  std::vector<Metric> all;
  int pages = 0;
  // The same input is sent again with only the token changed, so the filters stay equal from page
  // to page. The loop ends on a missing or empty token, and the bound of 10 keeps a token that
  // does not run out from hanging the test.
  do {
    auto page = session->CloudWatch().ListMetrics(in);
    ASSERT_TRUE(page.has_value()) << page.error().message();
    all.insert(all.end(), page->Metrics.begin(), page->Metrics.end());
    in.NextToken = page->NextToken;
    ++pages;
  } while (in.NextToken && !in.NextToken->empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  // The pages hold two, one and one metrics, and the checks by index below rely on their being
  // appended in page order.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (Metric{"AWS/RDS", "CPUUtilization", {{"DBInstanceIdentifier", "db1"}}}));
  EXPECT_EQ(all[2].MetricName, "ReadIOPS");
  EXPECT_EQ(all[3], (Metric{"AWS/RDS", "WriteIOPS", {}}));

  json calls = SignedCalls();
  ASSERT_EQ(calls.size(), 3u);
  const json want_first = {{"Action", "ListMetrics"},
                           {"Version", "2010-08-01"},
                           {"Namespace", "AWS/RDS"},
                           {"Dimensions.member.1.Name", "DBInstanceIdentifier"},
                           {"Dimensions.member.1.Value", "db1"},
                           {"Dimensions.member.2.Name", "EngineName"}};
  // Compares the whole parameter set, so an extra one fails too. This is what proves that the
  // first request has no NextToken and that the empty dimension value is left out.
  EXPECT_EQ(calls[0]["input"], want_first);
  EXPECT_EQ(calls[2]["input"]["NextToken"], "page-3");
  EXPECT_TRUE(calls[0]["headers"]["content-type"].get<std::string>().starts_with(
      "application/x-www-form-urlencoded"));
  // The target header belongs to the JSON protocol used for Logs; a query call names its operation
  // in the Action parameter.
  EXPECT_FALSE(calls[0]["headers"].contains("x-amz-target"));
  // The credential scope ends in region, service and a fixed suffix. CloudWatch signs as
  // "monitoring", and a wrong service name would make the signature invalid.
  EXPECT_NE(calls[0]["headers"]["authorization"].get<std::string>().find(
                "/eu-west-1/monitoring/aws4_request"),
            std::string::npos);
}

// Statistics absent from a datapoint must come back as nullopt and not as zero, which would look
// like a measured value. The two datapoints lack different statistics and write their timestamps
// with and without a fraction. The fake clock starts at 2020-01-01T00:00:00Z, on which the
// expected times rest.
TEST_F(ServicesTest, GetMetricStatisticsReadsDatapointsWithMissingStatistics) {
  Script(json::array({QueryRule(
      "GetMetricStatistics", {{"MetricName", "CPUUtilization"}},
      Wrap("GetMetricStatistics", kCwNs,
           "<Label>CPUUtilization</Label><Datapoints>"
           "<member><Timestamp>2020-01-01T00:01:00Z</Timestamp><SampleCount>3.0</"
           "SampleCount><Sum>30.5</Sum>"
           "<Maximum>20</Maximum><Average>10.1666</Average><Unit>Percent</Unit></member>"
           "<member><Timestamp>2020-01-01T00:00:00.000Z</Timestamp><Minimum>-1.5e2</Minimum>"
           "<Unit>Percent</Unit></member>"
           "</Datapoints>"))}));
  auto session = NewTestSession();
  GetMetricStatisticsInput in;
  in.Namespace = "AWS/RDS";
  in.MetricName = "CPUUtilization";
  in.Dimensions = {{"DBInstanceIdentifier", "db1"}};
  in.StartTime = clock.Now() - seconds(120);
  // The half second is there to show that times are sent in whole seconds: 00:00:00.500 goes out
  // as 00:00:00Z. The start, 120 seconds earlier, falls in the previous year, at 23:58:00.
  in.EndTime = clock.Now() + std::chrono::milliseconds(500);
  in.Period = 60;
  in.Statistics = {"SampleCount", "Sum", "Minimum", "Maximum", "Average"};
  auto out = session->CloudWatch().GetMetricStatistics(in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->Label, "CPUUtilization");
  ASSERT_EQ(out->Datapoints.size(), 2u);
  // Datapoints keep the order of the answer, with the later timestamp first; a caller that needs
  // them by time has to sort them.
  const Datapoint& a = out->Datapoints[0];
  EXPECT_EQ(a.Timestamp, clock.Now() + seconds(60));
  EXPECT_EQ(a.SampleCount, 3.0);
  EXPECT_EQ(a.Sum, 30.5);
  EXPECT_EQ(a.Minimum, std::nullopt);
  EXPECT_EQ(a.Maximum, 20.0);
  EXPECT_EQ(a.Average, 10.1666);
  EXPECT_EQ(a.Unit, "Percent");
  const Datapoint& b = out->Datapoints[1];
  EXPECT_EQ(b.Timestamp, clock.Now());
  // Exponents are understood: -1.5e2 is -150.
  EXPECT_EQ(b.Minimum, -150.0);
  EXPECT_EQ(b.SampleCount, std::nullopt);
  EXPECT_EQ(b.Average, std::nullopt);

  json calls = SignedCalls();
  ASSERT_EQ(calls.size(), 1u);
  const json want = {{"Action", "GetMetricStatistics"},
                     {"Version", "2010-08-01"},
                     {"Namespace", "AWS/RDS"},
                     {"MetricName", "CPUUtilization"},
                     {"Dimensions.member.1.Name", "DBInstanceIdentifier"},
                     {"Dimensions.member.1.Value", "db1"},
                     {"StartTime", "2019-12-31T23:58:00Z"},
                     {"EndTime", "2020-01-01T00:00:00Z"},
                     {"Period", "60"},
                     {"Statistics.member.1", "SampleCount"},
                     {"Statistics.member.2", "Sum"},
                     {"Statistics.member.3", "Minimum"},
                     {"Statistics.member.4", "Maximum"},
                     {"Statistics.member.5", "Average"}};
  // The order of the statistics shows in their numbering, member.1 to member.5, which follows the
  // input list.
  EXPECT_EQ(calls[0]["input"], want);
}

// Compares a full record with a sparse one. For db-plain, missing elements give nullopt, while an
// interval of 0 and a MultiAZ of "false" are present values and must be kept as such, so callers
// can tell "switched off" from "not reported".
TEST_F(ServicesTest, DescribeDBInstancesWithAndWithoutEnhancedMonitoring) {
  Script(json::array(
      {QueryRule(
           "DescribeDBInstances", {{"DBInstanceIdentifier", "db-em"}},
           Wrap("DescribeDBInstances", kRdsNs,
                "<DBInstances><DBInstance><DBInstanceIdentifier>db-em</DBInstanceIdentifier>"
                "<DBInstanceClass>db.m5.large</DBInstanceClass><Engine>sqlserver-se</Engine>"
                "<EngineVersion>15.00.4236.7.v1</EngineVersion>"
                "<EnhancedMonitoringResourceArn>arn:aws:logs:eu-west-1:1:log-group:RDSOSMetrics:"
                "log-stream:"
                "db-ABC</EnhancedMonitoringResourceArn><MonitoringInterval>60</MonitoringInterval>"
                "<DbiResourceId>db-ABC</DbiResourceId><AvailabilityZone>eu-west-1a</"
                "AvailabilityZone>"
                "<MultiAZ>true</MultiAZ><Endpoint><Address>db-em.x.rds.amazonaws.com</Address></"
                "Endpoint>"
                "</DBInstance></DBInstances>")),
       QueryRule(
           "DescribeDBInstances", {{"DBInstanceIdentifier", "db-plain"}},
           Wrap("DescribeDBInstances", kRdsNs,
                "<DBInstances><DBInstance><DBInstanceIdentifier>db-plain</DBInstanceIdentifier>"
                "<Engine>sqlserver-ex</Engine><MonitoringInterval>0</MonitoringInterval>"
                "<MultiAZ>false</MultiAZ></DBInstance></DBInstances>"))}));
  auto session = NewTestSession();
  auto em = session->RDS().DescribeDBInstances("db-em");
  ASSERT_TRUE(em.has_value()) << em.error().message();
  ASSERT_EQ(em->size(), 1u);
  const DBInstance& i = (*em)[0];
  EXPECT_EQ(i.DBInstanceIdentifier, "db-em");
  EXPECT_EQ(i.DBInstanceClass, "db.m5.large");
  EXPECT_EQ(i.Engine, "sqlserver-se");
  EXPECT_EQ(i.EngineVersion, "15.00.4236.7.v1");
  EXPECT_EQ(i.EnhancedMonitoringResourceArn,
            "arn:aws:logs:eu-west-1:1:log-group:RDSOSMetrics:log-stream:db-ABC");
  EXPECT_EQ(i.MonitoringInterval, 60);
  EXPECT_EQ(i.DbiResourceId, "db-ABC");
  EXPECT_EQ(i.AvailabilityZone, "eu-west-1a");
  EXPECT_EQ(i.MultiAZ, true);

  auto plain = session->RDS().DescribeDBInstances("db-plain");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  ASSERT_EQ(plain->size(), 1u);
  const DBInstance& p = (*plain)[0];
  EXPECT_EQ(p.EnhancedMonitoringResourceArn, std::nullopt);
  EXPECT_EQ(p.MonitoringInterval, 0);
  EXPECT_EQ(p.DBInstanceClass, std::nullopt);
  EXPECT_EQ(p.MultiAZ, false);

  json calls = SignedCalls();
  ASSERT_EQ(calls.size(), 2u);
  // The second call is compared in full, to show that nothing from the first request on the same
  // session carries over.
  EXPECT_EQ(calls[1]["input"], (json{{"Action", "DescribeDBInstances"},
                                     {"Version", "2014-10-31"},
                                     {"DBInstanceIdentifier", "db-plain"}}));
  EXPECT_NE(
      calls[0]["headers"]["authorization"].get<std::string>().find("/eu-west-1/rds/aws4_request"),
      std::string::npos);
}

// The rule answers only for cl-1, so a result also shows that the identifier was sent.
TEST_F(ServicesTest, DescribeDBClustersWithMultiAZ) {
  Script(json::array(
      {QueryRule("DescribeDBClusters", {{"DBClusterIdentifier", "cl-1"}},
                 Wrap("DescribeDBClusters", kRdsNs,
                      "<DBClusters><DBCluster><DBClusterIdentifier>cl-1</DBClusterIdentifier>"
                      "<Engine>aurora-mysql</Engine><EngineVersion>8.0</EngineVersion>"
                      "<MultiAZ>true</MultiAZ></DBCluster></DBClusters>"))}));
  auto session = NewTestSession();
  auto out = session->RDS().DescribeDBClusters("cl-1");
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].DBClusterIdentifier, "cl-1");
  EXPECT_EQ((*out)[0].Engine, "aurora-mysql");
  EXPECT_EQ((*out)[0].EngineVersion, "8.0");
  EXPECT_EQ((*out)[0].MultiAZ, true);
  json calls = SignedCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["input"]["DBClusterIdentifier"], "cl-1");
}

// Logs uses JSON where the other two services use form parameters and XML, so the rule selects on
// the target header and on fields of the body. Times are integers in milliseconds since 1970:
// 1577836800000 is 2020-01-01T00:00:00Z. The second event has no message, which must give nullopt
// and not an empty string.
TEST_F(ServicesTest, GetLogEvents) {
  Script(json::array({{{"target", "Logs_20140328.GetLogEvents"},
                       {"match", {{"logGroupName", "RDSOSMetrics"}, {"logStreamName", "db-ABC"}}},
                       {"body",
                        {{"events", json::array({{{"timestamp", 1577836800000},
                                                  {"message", "{\"a\":1}"},
                                                  {"ingestionTime", 1577836801000}},
                                                 {{"timestamp", 1577836860000}}})},
                         {"nextForwardToken", "f/1"},
                         {"nextBackwardToken", "b/1"}}}}}));
  auto session = NewTestSession();
  GetLogEventsInput in;
  in.LogGroupName = "RDSOSMetrics";
  in.LogStreamName = "db-ABC";
  in.StartTime = 1577836700000;
  in.Limit = 2;
  // Set to false on purpose: the expected body below contains startFromHead, so an explicit false
  // is sent and not treated as unset.
  in.StartFromHead = false;
  auto out = session->Logs().GetLogEvents(in);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->Events.size(), 2u);
  EXPECT_EQ(out->Events[0].Message, "{\"a\":1}");
  EXPECT_EQ(out->Events[0].Timestamp, 1577836800000);
  EXPECT_EQ(out->Events[0].IngestionTime, 1577836801000);
  EXPECT_EQ(out->Events[1].Message, std::nullopt);
  EXPECT_EQ(out->NextForwardToken, "f/1");
  EXPECT_EQ(out->NextBackwardToken, "b/1");
  json calls = SignedCalls();
  ASSERT_EQ(calls.size(), 1u);
  // Numbers and booleans keep their JSON types here, unlike the query calls, where a period of 60
  // travels as the string "60".
  EXPECT_EQ(calls[0]["input"], (json{{"logGroupName", "RDSOSMetrics"},
                                     {"logStreamName", "db-ABC"},
                                     {"startTime", 1577836700000},
                                     {"startFromHead", false},
                                     {"limit", 2}}));
  EXPECT_NE(
      calls[0]["headers"]["authorization"].get<std::string>().find("/eu-west-1/logs/aws4_request"),
      std::string::npos);
}

// Shows that service errors from both protocols arrive in one form: code, HTTP status as the
// number, and a message naming service and operation. A successful answer that cannot be parsed is
// an error too, but has an empty code and number 0, because the service itself reported none.
TEST_F(ServicesTest, ErrorCodesAndMalformedAnswers) {
  Script(json::array(
      {QueryError("ListMetrics", 400, "Throttling", "Rate exceeded"),
       QueryError("DescribeDBInstances", 404, "DBInstanceNotFound", "DBInstance db-x not found."),
       QueryError("GetMetricStatistics", 403, "AccessDenied", "User is not authorized"),
       QueryRule("DescribeDBClusters", json::object(),
                 Wrap("DescribeDBClusters", kRdsNs,
                      "<DBClusters><DBCluster><MultiAZ>maybe</MultiAZ></DBCluster>"
                      "</DBClusters>")),
       {{"target", "Logs_20140328.GetLogEvents"},
        {"status", 400},
        {"body",
         {{"__type", "ResourceNotFoundException"},
          {"message", "The specified log group does not exist."}}}}}));
  auto session = NewTestSession();
  struct Case {
    const char* name;
    std::function<base::Result<void>()> call;
    std::string code;
    int64_t status;
    std::string message;
  };
  // Discards the value and keeps the error, so calls with different result types fit into the one
  // function type in Case.
  auto drop = [](auto r) -> base::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  // The order of the rows matters: the fake numbers its requests, and the expected texts contain
  // fake-1 to fake-4. A new row in the middle, or a call made before the loop, shifts the numbers
  // that follow. Building the table sends nothing, as the calls are wrapped in lambdas.
  const Case cases[] = {
      {"throttled", [&] { return drop(session->CloudWatch().ListMetrics({})); }, "Throttling", 400,
       "CloudWatch ListMetrics: Throttling: Rate exceeded (HTTP 400, request id fake-1)"},
      {"no such instance", [&] { return drop(session->RDS().DescribeDBInstances("db-x")); },
       "DBInstanceNotFound", 404,
       "RDS DescribeDBInstances: DBInstanceNotFound: DBInstance db-x not found. (HTTP 404, request "
       "id fake-2)"},
      {"access denied", [&] { return drop(session->CloudWatch().GetMetricStatistics({})); },
       "AccessDenied", 403,
       "CloudWatch GetMetricStatistics: AccessDenied: User is not authorized (HTTP 403, request id "
       "fake-3)"},
      {"logs", [&] { return drop(session->Logs().GetLogEvents({})); }, "ResourceNotFoundException",
       400,
       "CloudWatch Logs GetLogEvents: ResourceNotFoundException: The specified log group does not "
       "exist. (HTTP 400, "
       "request id fake-4)"},
      {"bad boolean", [&] { return drop(session->RDS().DescribeDBClusters("cl")); }, "", 0,
       "RDS DescribeDBClusters: MultiAZ \"maybe\" is not true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().number(), c.status);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(fake.Requests().size(), 5u);  // errors are not retried without a policy
}

// Throttling and 5xx answers are tried again with jittered exponential
// back-off on the session's clock; other 4xx answers are not.
TEST_F(ServicesTest, RetriesThrottlingAndServerErrorsOnly) {
  const std::string ok = Wrap("DescribeDBClusters", kRdsNs, "<DBClusters/>");
  struct Case {
    const char* name;
    json rules;
    bool succeeds;
    size_t calls;
    // The back-off delays expected between attempts, which is one fewer than the attempts made.
    std::vector<base::Duration> sleeps;
  };
  using std::chrono::milliseconds;
  // In the first case the throttling rule is limited to two uses, after which the next rule serves
  // the third attempt. The second case fails on all three attempts, so the policy gives up after
  // the third. A refused access is not retried, since asking again would not change the answer.
  const Case cases[] = {
      {"throttled twice, then served",
       json::array({{{"action", "DescribeDBClusters"},
                     {"times", 2},
                     {"status", 400},
                     {"error", {{"code", "Throttling"}, {"message", "Rate exceeded"}}}},
                    QueryRule("DescribeDBClusters", json::object(), ok)}),
       true,
       3,
       {milliseconds(50), milliseconds(100)}},
      {"server error every time",
       json::array({QueryError("DescribeDBClusters", 503, "ServiceUnavailable", "busy")}),
       false,
       3,
       {milliseconds(50), milliseconds(100)}},
      {"access denied is final",
       json::array({QueryError("DescribeDBClusters", 403, "AccessDenied", "no")}),
       false,
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loaded anew for each case; the request count at the end of the loop body covers one case
    // alone.
    Script(c.rules);
    RetryPolicy retry = RetryPolicy::Standard();
    // Replaces the jitter with a constant, without which the delays would differ between runs. At
    // 0.5 the standard policy waits 50 ms and then 100 ms, doubling each time.
    retry.random = [] { return 0.5; };
    auto session = NewTestSession(retry);
    // Runs on another thread because the call blocks in its back-off until the clock moves, and it
    // is this thread that moves it.
    auto call =
        std::async(std::launch::async, [&] { return session->RDS().DescribeDBClusters("cl"); });
    std::vector<base::Duration> slept;
    for (base::Duration d : c.sleeps) {
      // Waits until the call has set its back-off timer. Advancing earlier would move the clock
      // before the delay began, and the call would then wait for time that does not come.
      clock.WaitForTimers(1);
      const base::Time before = clock.Now();
      clock.Advance(d);
      slept.push_back(clock.Now() - before);
    }
    // Waits for the call to finish, so the checks on timers and requests below do not race with
    // it.
    auto r = call.get();
    EXPECT_EQ(r.has_value(), c.succeeds);
    // A timer still pending here would mean that a back-off outlived the call, for instance after
    // the last attempt.
    EXPECT_EQ(clock.PendingTimers(), 0u);
    EXPECT_EQ(slept, c.sleeps);
    EXPECT_EQ(fake.Requests().size(), c.calls);
  }
}

// The region passed to Open takes precedence over AWS_REGION. The fake accepts us-west-2 while the
// environment says eu-west-1, so the three calls succeed only when signed for the requested
// region.
TEST_F(ServicesTest, SessionOpenerGivesThreeWorkingClients) {
  Script(json::array(
             {QueryRule("ListMetrics", json::object(), Wrap("ListMetrics", kCwNs, "<Metrics/>")),
              QueryRule("DescribeDBInstances", json::object(),
                        Wrap("DescribeDBInstances", kRdsNs, "<DBInstances/>")),
              {{"target", "Logs_20140328.GetLogEvents"}, {"body", {{"events", json::array()}}}}}),
         "us-west-2");
  // The endpoint variable leads all three clients to the fake, in place of the override that
  // TestConfig uses.
  auto opener = NewSessionOpener(FakeEnv({{"AWS_ACCESS_KEY_ID", "AKTEST"},
                                          {"AWS_SECRET_ACCESS_KEY", "s3cr3t"},
                                          {"AWS_REGION", "eu-west-1"},
                                          {"AWS_ENDPOINT_URL", fake.Url()}}),
                                 EnvironmentHttpClient(), clock);
  auto session = opener->Open("us-west-2");
  ASSERT_TRUE(session.has_value()) << session.error().message();
  auto metrics = (*session)->CloudWatch().ListMetrics({});
  EXPECT_TRUE(metrics.has_value()) << metrics.error().message();
  auto instances = (*session)->RDS().DescribeDBInstances("db1");
  ASSERT_TRUE(instances.has_value()) << instances.error().message();
  EXPECT_TRUE(instances->empty());
  auto events = (*session)->Logs().GetLogEvents({});
  ASSERT_TRUE(events.has_value()) << events.error().message();
  EXPECT_TRUE(events->Events.empty());
  // Taken before the refused call below, which would otherwise be counted and fail the signature
  // check.
  json calls = SignedCalls();  // the fake accepts only us-west-2 signatures
  EXPECT_EQ(calls.size(), 3u);

  // The configured region when none is asked for: eu-west-1, refused here.
  auto configured = opener->Open("");
  ASSERT_TRUE(configured.has_value()) << configured.error().message();
  auto refused = (*configured)->CloudWatch().ListMetrics({});
  ASSERT_FALSE(refused.has_value());
  // The refusal is the proof: an empty argument selected eu-west-1, which this script does not
  // accept. Open itself succeeds, as the region is not checked until a request is made.
  EXPECT_EQ(refused.error().code(), "InvalidSignatureException");
}

// Missing credentials or region are reported by Open, before any service call, so no fake server
// is needed.
TEST(SessionOpener, FailsWithoutCredentialsOrRegion) {
  base::FakeClock clock;
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string prefix;
  };
  // The cases without keys disable the EC2 metadata lookup; otherwise the search could go on to
  // the network, and its result would depend on the machine running the test. The case without a
  // region has its keys in the environment and does not need that.
  const Case cases[] = {
      {"no credentials",
       {{"AWS_REGION", "eu-west-1"}, {"AWS_EC2_METADATA_DISABLED", "true"}},
       "no AWS credentials found"},
      {"no region",
       {{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "no AWS region configured"},
      {"unknown profile",
       {{"AWS_PROFILE", "nope"}, {"AWS_EC2_METADATA_DISABLED", "true"}},
       "AWS profile \"nope\" (AWS_PROFILE) not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opener = NewSessionOpener(FakeEnv(c.vars), EnvironmentHttpClient(), clock);
    auto r = opener->Open("");
    ASSERT_FALSE(r.has_value());
    // Compares just the beginning, which leaves the rest of the message free to change.
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

}  // namespace
}  // namespace zi::aws
