// The CloudWatch monitor of an Amazon RDS instance: recognises the RDS host,
// checks that CloudWatch answers, publishes the instance type and the
// enhanced-monitoring state as server variables, and then emits the latest
// one-minute CloudWatch statistics of the instance (and, when enhanced
// monitoring is on, its operating-system metrics) as "aws." gauges.
//
// Task layout: MonitorCloudWatch is the monitor task; after start-up it runs
// the collection loop (GetCloudWatchMetrics) on the same worker. The loop
// starts the statistics scheduler with its five workers and, optionally, the
// enhanced-monitoring reader; all of them write into one metric pool, which
// the loop samples every tick.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "aws/rds_host.h"
#include "aws/services.h"
#include "base/chan.h"
#include "base/clock.h"
#include "health/checkin.h"
#include "health/features.h"
#include "log/current_error.h"
#include "polytick/polytick.h"
#include "telemetry/telemetry.h"

namespace zi::aws {

// Server variables (name -> value) for the variables sender.
using Vars = std::map<std::string, std::string>;
using VarsQueue = base::Chan<Vars>;
using SampleQueue = base::Chan<telemetry::Sample>;

inline constexpr std::string_view kCloudWatchInitialization = "CloudWatchInitialization";
inline constexpr std::string_view kGetCloudWatchMetrics = "GetCloudWatchMetrics";
// Ticks between two attempts to open a session and list the metrics.
inline constexpr int kRetryTicks = 60;
inline constexpr auto kPoolTimeout = std::chrono::seconds(360);

// What the monitor works with; everything but `opener` has a process-wide
// default.
struct MonitorDeps {
  SessionOpener* opener = nullptr;             // required
  base::Clock* clock = nullptr;                // default: the real clock
  host::RDSSettings rds;                       // where recognition looks
  std::optional<EnvProbe> env;                 // default: the process environment
  health::checkin::Table* checkins = nullptr;  // required
  log::CurrentError* current_error = nullptr;  // default: CloudWatchCurrentError()
  uint64_t host = 0;                           // host-id: pool host and schedule seed
};

// Reachability outcomes.
inline constexpr int kReachable = 0;
inline constexpr int kTransientError = 1;
inline constexpr int kNoMetrics = 2;

// Whether CloudWatch answers for `info`: (kReachable, "Env diagnostics: ..."),
// (kTransientError, why) when a session cannot be opened or listing fails,
// (kNoMetrics, "metrics list empty\n...") when CloudWatch lists nothing.
// When reachable, the instance (or cluster) attributes go onto `vars` and
// the enhanced-monitoring settings are recorded.
std::pair<int, std::string> CloudWatchReachable(const host::AWSHostInfo& info, VarsQueue& vars,
                                                const MonitorDeps& deps);

// Reads the instance's class, engine and enhanced-monitoring settings (or,
// for a cluster, its engine and multi-AZ flag), records the settings and
// puts {"awsRdsInstanceType", "awsRdsEnhancedMonitoring"} onto `vars`.
void ReadInstanceAttributes(RDSAPI& rds, const std::string& instance, VarsQueue& vars);
void ReadClusterAttributes(RDSAPI& rds, const std::string& cluster, VarsQueue& vars);

// The collection loop on `sub`'s ticks: waits for a session and a non-empty
// metric list (retrying every kRetryTicks ticks), then puts the pool's
// sample on `samples` every tick and marks `feature` Ok. Returns when the
// tick queue closes and every helper task has ended.
void GetCloudWatchMetrics(SampleQueue& samples, const host::AWSHostInfo& info,
                          polytick::Subscriber& sub, health::features::Feature& feature,
                          const MonitorDeps& deps);

// The monitor task: `enable` is the enable-cloudwatch option ("auto" or
// "true"; "false" returns at once), `creds` the credentials the agent
// connected with. Start-up outcomes go to `feature` and the
// "GetCloudWatchMetrics" check-in; when CloudWatch has metrics (or may
// have them later), the collection loop runs under the ticker subscription
// "GetCloudWatchMetrics" until the ticker stops. Runs on the caller's worker.
void MonitorCloudWatch(std::string_view enable, const host::Credentials& creds,
                       polytick::Ticker& ticker, SampleQueue& samples, VarsQueue& vars,
                       health::features::Feature& feature, const MonitorDeps& deps);

}  // namespace zi::aws
