/*
 * Tests CloudWatch monitoring in three stages: the start-up decision, the reading of RDS instance
 * or cluster attributes, and the collection loop. Start-up tests run the whole monitor with a
 * stopped ticker and gather feature state, check-in and log in one record. Attribute tests mostly
 * call the reading functions directly, and collection tests run the loop on a thread while the
 * test sends ticks. The AWS side is faked: tests put answers into the session before the run and
 * look at its recorded calls afterwards.
 */
#include "aws/cloudwatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "log/log.h"
#include "monitor_fixture.h"

namespace zi::aws {
namespace {

using namespace std::chrono_literals;
using health::features::ServiceState;
using testing::FakeRDS;
using testing::kEnvDiagnostics;
using testing::kNoon;
using testing::MonitorFixture;
using testing::RdsMetric;

// The host name alone yields both the instance, db-1, and the region, us-east-1. The other host
// isn't in an RDS domain and gives neither.
const host::Credentials kRdsCreds = {{"host", "db-1.abcdefghijkl.us-east-1.rds.amazonaws.com"}};
const host::Credentials kPlainCreds = {{"host", "sql.example.com"}};

std::vector<Vars> Drain(VarsQueue& q) {
  std::vector<Vars> out;
  while (auto v = q.TryRecv()) out.push_back(std::move(*v));
  return out;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// What a run leaves behind, flattened to strings. The table of EmptyMetricListIsUnreachable also
// uses it for expectations, and there log holds just the level prefix.
struct Outcome {
  std::string feature_state;
  std::string severity;
  std::string extra;
  std::string checkin;  // "" when the task has no record
  std::string log;
};

class MonitorStartupTest : public ::testing::Test, public MonitorFixture {
 protected:
  // Runs the monitor of `fx` (this fixture unless given) with a stopped
  // ticker, so that a collection loop, if started, ends at once.
  Outcome Run(std::string_view enable, const host::Credentials& creds,
              MonitorFixture* fx = nullptr) {
    // A table test passes a fresh fixture for each case, because cached metric lists, check-ins
    // and feature state would otherwise carry over.
    MonitorFixture& m = fx != nullptr ? *fx : *this;
    auto ticker = polytick::New(m.clock, 1s, 1s);
    ticker->Stop();
    SampleQueue samples(10);
    VarsQueue vars(10);
    log::ScopedCapture capture;
    log::SetLevel(log::LogLevel::kInfo);
    MonitorCloudWatch(enable, creds, *ticker, samples, vars, *m.feature, m.deps);
    vars_seen = Drain(vars);
    Outcome o;
    const auto f = m.feature->Snapshot();
    o.feature_state = f.state;
    o.severity = f.severity;
    o.extra = f.extra;
    // Status and event are joined by a bar, so a clean end without event text reads "ExitedOK|".
    if (auto c = m.checkins.Lookup(kGetCloudWatchMetrics)) o.checkin = c->status + "|" + c->event;
    o.log = testing::WithoutPid(capture.Text());
    // Whatever path the monitor took, neither of its two subscriptions may be left on the ticker
    // when it returns.
    EXPECT_FALSE(ticker->IsSubscribed(std::string(kCloudWatchInitialization)));
    EXPECT_FALSE(ticker->IsSubscribed(std::string(kGetCloudWatchMetrics)));
    return o;
  }
  std::vector<Vars> vars_seen;
};

// With auto, a host outside RDS is an expected case: the feature state changes, but there is no
// log line, no check-in and no session.
TEST_F(MonitorStartupTest, AutoOnANonRdsHostIsOnlyUnsupported) {
  const Outcome o = Run("auto", kPlainCreds);
  EXPECT_EQ(o.feature_state, "Unsupported");
  EXPECT_EQ(o.severity, "info");
  EXPECT_EQ(o.extra, "");
  EXPECT_EQ(o.checkin, "");
  EXPECT_EQ(o.log, "");
  EXPECT_TRUE(opener.regions().empty());
}

// With true, the same host is reported: one text goes to the feature, the check-in and the log.
// The instance is worked out before a session is opened, so no region is requested.
TEST_F(MonitorStartupTest, TrueOnANonRdsHostIsAnError) {
  const Outcome o = Run("true", kPlainCreds);
  const std::string text =
      "CloudWatch enabled but failed to initialize: host \"sql.example.com\" in unrecognized "
      "domain and creds[awsRDSInstanceId]=\"\": InstanceIdentifier is blank";
  EXPECT_EQ(o.feature_state, "Unsupported");
  EXPECT_EQ(o.severity, "warn");
  EXPECT_EQ(o.extra, text);
  EXPECT_EQ(o.checkin, "Error|" + text);
  EXPECT_TRUE(Contains(o.log, "[WARN] " + text + "\n")) << o.log;
  EXPECT_TRUE(opener.regions().empty());
}

// The setting decides how loud the same failure is: auto gives warn with an info line, true gives
// error with a warning line. In both the failure is final, so collection isn't started, one
// session is opened and no attributes are published.
TEST_F(MonitorStartupTest, EmptyMetricListIsUnreachable) {
  struct Case {
    const char* enable;
    Outcome want;
  };
  const std::string reason = std::string("metrics list empty\nEnv diagnostics: ") + kEnvDiagnostics;
  const Case cases[] = {
      {"auto",
       {"Failed", "warn", "CloudWatch unreachable: " + reason,
        "Warn|CloudWatch unreachable: " + reason, "[INFO] "}},
      {"true",
       {"Failed", "error", "CloudWatch enabled but unreachable: " + reason,
        "Error|CloudWatch enabled but unreachable: " + reason, "[WARN] "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.enable);
    MonitorFixture fresh;  // a new cache and new tables per case
    const Outcome o = Run(c.enable, kRdsCreds, &fresh);
    EXPECT_EQ(o.feature_state, c.want.feature_state);
    EXPECT_EQ(o.severity, c.want.severity);
    EXPECT_EQ(o.extra, c.want.extra);
    EXPECT_EQ(o.checkin, c.want.checkin);
    EXPECT_TRUE(Contains(o.log, "RDS instance db-1 at region us-east-1")) << o.log;
    // The expected level prefix and the feature text are joined here, which shows that the log
    // repeats that text right after the level.
    EXPECT_TRUE(Contains(o.log, c.want.log + c.want.extra)) << o.log;
    EXPECT_FALSE(Contains(o.log, "starting cloudwatch routines")) << o.log;
    EXPECT_EQ(fresh.opener.regions(), std::vector<std::string>{"us-east-1"});
    EXPECT_TRUE(vars_seen.empty());
  }
}

TEST_F(MonitorStartupTest, TransientErrorKeepsRetrying) {
  // One failure is queued, so the second open succeeds. The padding around the text is trimmed
  // before the diagnostics are appended.
  opener.failures.push_back(base::Error("  no valid credential sources found \n"));
  const Outcome o = Run("true", kRdsCreds);
  const std::string text =
      std::string(
          "CloudWatch non-fatal error, will keep retrying:transient error trying to open "
          "session: no valid credential sources found\nEnv diagnostics: ") +
      kEnvDiagnostics;
  EXPECT_EQ(o.feature_state, "TemporaryFailure");
  EXPECT_EQ(o.severity, "warn");
  EXPECT_EQ(o.extra, text);
  EXPECT_TRUE(Contains(o.log, "[WARN] " + text)) << o.log;
  // The collection ran (and ended with the stopped ticker); its retry
  // opened a session again.
  EXPECT_TRUE(Contains(o.log, "starting cloudwatch routines")) << o.log;
  EXPECT_EQ(opener.regions().size(), 2u);
  EXPECT_EQ(o.checkin, "ExitedOK|");
  // Start-up recorded the error without logging it a second time.
  EXPECT_TRUE(tracker_warnings.empty());
  EXPECT_EQ(tracker.last_err_code(), "");  // the retry succeeded in opening and listing
}

TEST_F(MonitorStartupTest, ListingErrorIsTransient) {
  // Start-up takes the first answer and the collection's retry the second, so both listings fail
  // with the same code.
  session().cw.pages = {std::unexpected(base::Error("Rate exceeded").WithCode("Throttling")),
                        std::unexpected(base::Error("Rate exceeded").WithCode("Throttling"))};
  const Outcome o = Run("auto", kRdsCreds);
  EXPECT_EQ(o.feature_state, "TemporaryFailure");
  EXPECT_TRUE(Contains(o.extra,
                       "will keep retrying:transient error trying to list metrics: unable to read "
                       "cloudwatch metrics: Rate exceeded\nEnv diagnostics: "))
      << o.extra;
  // Start-up recorded the code; the failing retry of the collection is the
  // same code, so nothing new was warned.
  EXPECT_EQ(tracker.last_err_code(), "Throttling");
  EXPECT_TRUE(tracker_warnings.empty());
}

TEST_F(MonitorStartupTest, ReachableInstancePublishesItsAttributesAndCollects) {
  session().cw.pages = {ListMetricsOutput{{RdsMetric("CPUUtilization")}, std::nullopt}};
  DBInstance db;
  // The padding must be gone from both the log line and the published type. No monitoring ARN or
  // interval is set, hence OFF.
  db.DBInstanceClass = " db.m5.large ";
  db.Engine = "sqlserver-se";
  db.EngineVersion = "15.00.4073.23.v1";
  session().rds.instances = std::vector<DBInstance>{db};
  const Outcome o = Run("auto", kRdsCreds);
  EXPECT_TRUE(
      Contains(o.log, std::string("CloudWatch connected;Env diagnostics: ") + kEnvDiagnostics))
      << o.log;
  EXPECT_TRUE(Contains(o.log,
                       "AWS RDS sqlserver-se 15.00.4073.23.v1; instance type db.m5.large; "
                       "enhanced monitoring OFF"))
      << o.log;
  EXPECT_TRUE(Contains(o.log, "starting cloudwatch routines")) << o.log;
  EXPECT_TRUE(Contains(o.log, "cloudwatch routines have finished")) << o.log;
  EXPECT_EQ(vars_seen, (std::vector<Vars>{{{"awsRdsInstanceType", "db.m5.large"},
                                           {"awsRdsEnhancedMonitoring", "OFF"}}}));
  EXPECT_EQ(session().rds.calls, std::vector<std::string>{"instance db-1"});
  EXPECT_EQ(o.feature_state, "Uninitialized");  // Ok comes with the first sample
  EXPECT_EQ(o.checkin, "ExitedOK|");
  // Listed once for start-up and collection.
  EXPECT_EQ(session().cw.list_calls().size(), 1u);
}

TEST_F(MonitorStartupTest, FalseDoesNothing) {
  feature->SetState(ServiceState::kDisabled);
  const Outcome o = Run("false", kRdsCreds);
  EXPECT_EQ(o.feature_state, "Disabled");
  EXPECT_EQ(o.log, "");
  EXPECT_TRUE(opener.regions().empty());
}

class AttributesTest : public ::testing::Test, public MonitorFixture {};

// Monitoring counts as on when the interval is 1 to 60 seconds and the ARN names exactly one log
// stream. Thus 60 gives "ON [60 secs]", while 0 and 61 give OFF.
TEST_F(AttributesTest, InstanceAttributesAndEnhancedMonitoring) {
  // Ends right at the stream name, so a case adds a name, a padded name or, with "a:log-stream:b",
  // a second stream marker.
  const std::string arn = "arn:aws:logs:us-east-1:123456789012:log-group:RDSOSMetrics:log-stream:";
  struct Case {
    const char* what;
    std::optional<std::string> arn;
    std::optional<int64_t> interval;
    std::optional<std::string> version;
    std::string monitoring;
    std::string stream;  // recorded log stream
    // The interval is recorded even when monitoring is off, e.g. 61, as long as both ARN and
    // interval are present; if one is missing it stays 0. The stream is recorded only when
    // monitoring is on.
    int64_t recorded_interval;
    // The engine name is shown only together with a version; without one the log says "unknown".
    std::string engine;
  };
  const Case cases[] = {
      {"on", arn + " db-ABCDEF ", 60, "15.00", "ON [60 secs]", "db-ABCDEF", 60,
       "sqlserver-ee 15.00"},
      {"one second", arn + "db-X", 1, "15.00", "ON [1 secs]", "db-X", 1, "sqlserver-ee 15.00"},
      {"interval 0", arn + "db-X", 0, "15.00", "OFF", "", 0, "sqlserver-ee 15.00"},
      {"interval 61", arn + "db-X", 61, "15.00", "OFF", "", 61, "sqlserver-ee 15.00"},
      {"no stream in the ARN", std::string("arn:aws:rds:db-X"), 60, "15.00", "OFF", "", 60,
       "sqlserver-ee 15.00"},
      {"two streams in the ARN", arn + "a:log-stream:b", 60, "15.00", "OFF", "", 60,
       "sqlserver-ee 15.00"},
      {"no ARN", std::nullopt, 60, "15.00", "OFF", "", 0, "sqlserver-ee 15.00"},
      {"no interval", arn + "db-X", std::nullopt, "15.00", "OFF", "", 0, "sqlserver-ee 15.00"},
      {"no engine version", std::nullopt, std::nullopt, std::nullopt, "OFF", "", 0, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The settings are shared by the whole process, so they are cleared lest a case such as "no
    // ARN" see the 60 recorded by the one before.
    SetEnhancedMonitoringSettings({});
    DBInstance db;
    db.DBInstanceClass = "db.r5.xlarge";
    db.Engine = "sqlserver-ee";
    db.EngineVersion = c.version;
    db.EnhancedMonitoringResourceArn = c.arn;
    db.MonitoringInterval = c.interval;
    FakeRDS rds;
    rds.instances = std::vector<DBInstance>{db};
    VarsQueue vars(10);
    log::ScopedCapture capture;
    log::SetLevel(log::LogLevel::kInfo);
    ReadInstanceAttributes(rds, "db-1", vars);
    EXPECT_EQ(Drain(vars), (std::vector<Vars>{{{"awsRdsInstanceType", "db.r5.xlarge"},
                                               {"awsRdsEnhancedMonitoring", c.monitoring}}}));
    const auto s = GetEnhancedMonitoringSettings();
    EXPECT_EQ(s.LogStream, c.stream);
    EXPECT_EQ(s.Interval, c.recorded_interval);
    EXPECT_TRUE(Contains(testing::WithoutPid(capture.Text()),
                         "AWS RDS " + c.engine +
                             "; instance type db.r5.xlarge; enhanced monitoring " + c.monitoring +
                             "\n"))
        << testing::WithoutPid(capture.Text());
  }
}

// An answer is usable when the call succeeds with exactly one instance whose class isn't blank.
// Otherwise a warning is logged and nothing is published, so readers of the queue don't get
// half-filled variables.
TEST_F(AttributesTest, InstanceFailuresAreWarnings) {
  DBInstance blank;
  blank.DBInstanceClass = "  ";
  struct Case {
    const char* what;
    // Either the list or the error. The warning prints both the length and the error, so a wrong
    // count without an error shows "<nil>".
    base::Result<std::vector<DBInstance>> answer;
    std::string warning;
  };
  const Case cases[] = {
      {"call failed",
       std::unexpected(base::Error("DBInstance db-1 not found").WithCode("DBInstanceNotFound")),
       "[WARN] DescribeDBInstances[db-1] failed [res len 0]: DBInstance db-1 not found\n"},
      {"two instances", std::vector<DBInstance>{blank, blank},
       "[WARN] DescribeDBInstances[db-1] failed [res len 2]: <nil>\n"},
      {"blank class", std::vector<DBInstance>{blank},
       "[WARN] DescribeDBInstances[db-1] returned a nil or blank DBInstanceClass\n"},
      {"no class", std::vector<DBInstance>{DBInstance{}},
       "[WARN] DescribeDBInstances[db-1] returned a nil or blank DBInstanceClass\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRDS rds;
    rds.instances = c.answer;
    VarsQueue vars(10);
    log::ScopedCapture capture;
    log::SetLevel(log::LogLevel::kInfo);
    ReadInstanceAttributes(rds, "db-1", vars);
    EXPECT_TRUE(Drain(vars).empty());
    EXPECT_EQ(testing::WithoutPid(capture.Text()), c.warning);
  }
}

// An absent MultiAZ flag reads as false. Clusters have no instance class here, yet both variables
// are published, with an empty type and monitoring OFF.
TEST_F(AttributesTest, ClusterAttributes) {
  struct Case {
    std::optional<bool> multi_az;
    std::string line;
  };
  const Case cases[] = {
      {true, "AWS RDS aurora-postgresql 13.4 MultiAZ cluster\n"},
      {false, "AWS RDS aurora-postgresql 13.4 cluster\n"},
      {std::nullopt, "AWS RDS aurora-postgresql 13.4 cluster\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    FakeRDS rds;
    DBCluster cl;
    cl.Engine = "aurora-postgresql";
    cl.EngineVersion = "13.4";
    cl.MultiAZ = c.multi_az;
    rds.clusters = std::vector<DBCluster>{cl};
    VarsQueue vars(10);
    log::ScopedCapture capture;
    log::SetLevel(log::LogLevel::kInfo);
    ReadClusterAttributes(rds, "prod", vars);
    EXPECT_EQ(
        Drain(vars),
        (std::vector<Vars>{{{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}}}));
    EXPECT_TRUE(Contains(testing::WithoutPid(capture.Text()), c.line))
        << testing::WithoutPid(capture.Text());
    EXPECT_EQ(rds.calls, std::vector<std::string>{"cluster prod"});
  }

  // A fake without clusters returns an empty list and no error, which is treated as a failure.
  FakeRDS none;
  VarsQueue vars(10);
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kInfo);
  ReadClusterAttributes(none, "prod", vars);
  EXPECT_TRUE(Drain(vars).empty());
  EXPECT_EQ(testing::WithoutPid(capture.Text()),
            "[WARN] DescribeDBClusters[prod] failed [res len 0]: <nil>\n");
}

// The Cluster flag sends the lookup to the cluster call rather than the instance one. The cluster
// answered has no fields set, and one set of variables is still published. The unset region is
// passed on to the opener as it is.
TEST_F(AttributesTest, ReachableClusterReadsClusterAttributes) {
  host::AWSHostInfo info;
  info.Instance = "prod";
  info.CwNamespace = "AWS/RDS";
  info.Cluster = true;
  session().cw.pages = {ListMetricsOutput{{RdsMetric("CPUUtilization", "prod")}, std::nullopt}};
  session().rds.clusters = std::vector<DBCluster>{DBCluster{}};
  VarsQueue vars(10);
  log::ScopedCapture capture;
  const auto [code, text] = CloudWatchReachable(info, vars, deps);
  EXPECT_EQ(code, kReachable);
  EXPECT_EQ(text, std::string("Env diagnostics: ") + kEnvDiagnostics);
  EXPECT_EQ(session().rds.calls, std::vector<std::string>{"cluster prod"});
  EXPECT_EQ(opener.regions(), std::vector<std::string>{""});
  EXPECT_EQ(Drain(vars).size(), 1u);
}

class CollectionTest : public ::testing::Test, public MonitorFixture {
 protected:
  host::AWSHostInfo Info() {
    host::AWSHostInfo info;
    info.Region = "us-east-1";
    info.Instance = "db-1";
    info.CwNamespace = "AWS/RDS";
    return info;
  }
};

TEST_F(CollectionTest, RetriesEverySixtyTicksThenEmitsThePoolEveryTick) {
  opener.failures.push_back(base::Error("open: no region configured"));
  // One datapoint becomes four values in the pool, count, sum, min and max, which is why 4 marks a
  // complete sample below.
  Datapoint d;
  d.Timestamp = telemetry::ts::Time(kNoon - 60);
  d.SampleCount = 5;
  d.Sum = 50;
  d.Minimum = 1;
  d.Maximum = 20;
  session().cw.pages = {ListMetricsOutput{{RdsMetric("ReadIOPS")}, std::nullopt}};
  session().cw.stats["ReadIOPS"] = GetMetricStatisticsOutput{"ReadIOPS", {d}};
  testing::FakeSubscriber sub;
  SampleQueue samples(1000);
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kInfo);
  std::thread loop([&] { GetCloudWatchMetrics(samples, Info(), sub, *feature, deps); });

  telemetry::ts::Ts t = kNoon;
  for (int i = 0; i < 59; ++i) sub.C().Send(telemetry::ts::Time(++t));
  // The first attempt failed and was warned by the tracker; 59 ticks are
  // not yet the 60 to wait.
  EXPECT_EQ(tracker_warnings, std::vector<std::string>{"open: no region configured"});
  // Starts empty after the first 59 ticks, so a sample stamped during the wait would fail the
  // check at the end.
  std::set<telemetry::ts::Ts> sent;
  // The 60th tick retries; from then on the loop samples the pool each tick.
  // Keep ticking until the statistics fetched on the first due tick show up
  // (a sample taken while a worker is storing them may hold only some).
  std::vector<telemetry::Sample> got;
  bool complete = false;
  while (!complete) {
    sub.C().Send(telemetry::ts::Time(++t));
    sent.insert(t);
    while (auto s = samples.TryRecv()) {
      // The flag stays set once a full sample is seen, and the count is read before the sample is
      // moved away.
      complete = complete || s->GetNumMetrics() == 4;
      got.push_back(std::move(*s));
    }
  }
  // Ends the stream of ticks, which lets the loop return; joining first would block for good.
  sub.Unsubscribe();
  loop.join();
  while (auto s = samples.TryRecv()) got.push_back(std::move(*s));

  EXPECT_EQ(opener.regions(), (std::vector<std::string>{"us-east-1", "us-east-1"}));
  EXPECT_EQ(tracker.last_err_code(), "");
  // The names show the mapping: AWS/RDS becomes aws_rds and ReadIOPS becomes read_iops.
  const std::map<std::string, double> want = {{"aws.aws_rds.read_iops.count", 5},
                                              {"aws.aws_rds.read_iops.sum", 50},
                                              {"aws.aws_rds.read_iops.min", 1},
                                              {"aws.aws_rds.read_iops.max", 20}};
  // A partial sample is allowed, but an empty one isn't, and each value present has to be right
  // and carry the time of a tick sent after the wait.
  for (const auto& s : got) {
    EXPECT_TRUE(sent.count(s.Timestamp)) << s.Timestamp;
    EXPECT_EQ(s.Host, 4242u);
    EXPECT_GT(s.GetNumMetrics(), 0u);
    for (const auto point : s.Points) {
      const std::string name(point.Name);
      ASSERT_TRUE(want.count(name)) << name;
      EXPECT_EQ(point.Value, want.at(name)) << name;
    }
  }
  EXPECT_EQ(feature->Snapshot().state, "Ok");
  const std::string log = testing::WithoutPid(capture.Text());
  EXPECT_TRUE(Contains(log, "starting cloudwatch routines")) << log;
  EXPECT_TRUE(Contains(log, "cloudwatch routines have finished")) << log;
}

TEST_F(CollectionTest, EmptyListWaitsAndEndsWhenTheTicksStop) {
  testing::FakeSubscriber sub;
  SampleQueue samples(10);
  log::ScopedCapture capture;
  std::thread loop([&] { GetCloudWatchMetrics(samples, Info(), sub, *feature, deps); });
  // 130 ticks cover two full waits of 60 but not a third, which would need 180.
  for (int i = 0; i < 130; ++i) sub.C().Send(telemetry::ts::Time(kNoon + i));
  sub.Unsubscribe();
  loop.join();
  // Attempts at the start and after 60 and 120 ticks, each listing again:
  // an empty list is not kept.
  EXPECT_EQ(opener.regions().size(), 3u);
  EXPECT_EQ(session().cw.list_calls().size(), 3u);
  EXPECT_EQ(samples.Len(), 0u);
  // The metric list was empty to the end, so there is no finished collection to report.
  EXPECT_FALSE(Contains(testing::WithoutPid(capture.Text()), "cloudwatch routines have finished"));
}

TEST_F(CollectionTest, EnhancedMonitoringFeedsTheSamePool) {
  // Set before the loop starts, which takes the stream and interval from these process-wide
  // settings.
  SetEnhancedMonitoringSettings({"db-ABCDEF", 1});
  session().cw.pages = {ListMetricsOutput{{RdsMetric("ReadIOPS")}, std::nullopt}};
  GetLogEventsOutput doc;
  // The event time is in milliseconds, hence the factor 1000. The nested cpuUtilization.user comes
  // out as aws_rds_os.cpu.user, apart from the statistics under aws_rds.
  doc.Events.push_back(
      OutputLogEvent{R"({"cpuUtilization":{"user":12.5}})", int64_t{kNoon} * 1000, std::nullopt});
  session().logs.answers.push_back(doc);
  testing::FakeSubscriber sub;
  SampleQueue samples(1000);
  std::thread loop([&] { GetCloudWatchMetrics(samples, Info(), sub, *feature, deps); });
  telemetry::ts::Ts t = kNoon;
  bool seen = false;
  // The document is fetched while the loop goes on, so the tick at which its value appears isn't
  // fixed; ticks are sent until a sample has it.
  while (!seen) {
    sub.C().Send(telemetry::ts::Time(++t));
    while (auto s = samples.TryRecv()) {
      if (s->Has("aws.aws_rds_os.cpu.user")) {
        EXPECT_EQ(s->Points.at("aws.aws_rds_os.cpu.user").Value, 12.5);
        seen = true;
      }
    }
  }
  sub.Unsubscribe();
  loop.join();
  const auto calls = session().logs.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].LogStreamName, "db-ABCDEF");
}

}  // namespace
}  // namespace zi::aws
