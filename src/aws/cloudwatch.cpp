/*
 * Decides at start-up whether CloudWatch can be used for this RDS host, then collects its metrics
 * until the ticks end. MonitorCloudWatch recognises the host and probes it through
 * CloudWatchReachable, then runs GetCloudWatchMetrics as a task with a session of its own. The
 * loop passes ticks to helper threads that fill a shared pool, and sends the pool's samples
 * onwards. The enhanced-monitoring settings travel through process-wide state: the probe records
 * them and the loop reads them once, so the probe has to come first.
 */
#include "aws/cloudwatch.h"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "aggregator/metricpool.h"
#include "aws/cwerror.h"
#include "aws/cwmetrics.h"
#include "aws/enhanced.h"
#include "base/ascii.h"
#include "log/log.h"
#include "task/launcher.h"
#include "telemetry/ts.h"

namespace zi::aws {
namespace {

// Runs f when the scope is left, by return or by exception. Copying is deleted so that f runs
// once. Destructors are noexcept by default, so an exception escaping f would terminate the
// process. Objects f refers to must be declared before the Defer, because locals are destroyed in
// reverse order.
template <class F>
class Defer {
 public:
  explicit Defer(F f) : f_(std::move(f)) {}
  ~Defer() { f_(); }
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;

 private:
  F f_;
};

base::Clock& ClockOf(const MonitorDeps& deps) {
  return deps.clock ? *deps.clock : base::Clock::Real();
}
// A missing table is a wiring error, not a run-time condition, so it throws; MonitorCloudWatch
// asks for it before subscribing to anything.
health::checkin::Table& CheckinsOf(const MonitorDeps& deps) {
  if (deps.checkins == nullptr) throw base::Fault("MonitorCloudWatch: no check-in table");
  return *deps.checkins;
}
log::CurrentError& TrackerOf(const MonitorDeps& deps) {
  return deps.current_error ? *deps.current_error : CloudWatchCurrentError();
}
SessionOpener& OpenerOf(const MonitorDeps& deps) {
  if (!deps.opener) throw base::Fault("CloudWatch monitor without a session opener");
  return *deps.opener;
}

// The quotes keep a present but empty string ("") distinct from an absent one (nil).
std::string Opt(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "nil"; }
template <class T>
std::string OptNum(const std::optional<T>& v) {
  if (!v) return "nil";
  // Without this branch std::to_string would print a bool as 1 or 0.
  if constexpr (std::is_same_v<T, bool>) return *v ? "true" : "false";
  return std::to_string(*v);
}

std::string Dump(const DBInstance& i) {
  return "{DBInstanceIdentifier: " + Opt(i.DBInstanceIdentifier) +
         ", DBInstanceClass: " + Opt(i.DBInstanceClass) + ", Engine: " + Opt(i.Engine) +
         ", EngineVersion: " + Opt(i.EngineVersion) +
         ", EnhancedMonitoringResourceArn: " + Opt(i.EnhancedMonitoringResourceArn) +
         ", MonitoringInterval: " + OptNum(i.MonitoringInterval) +
         ", DbiResourceId: " + Opt(i.DbiResourceId) +
         ", AvailabilityZone: " + Opt(i.AvailabilityZone) + ", MultiAZ: " + OptNum(i.MultiAZ) + "}";
}

std::string Dump(const DBCluster& c) {
  return "{DBClusterIdentifier: " + Opt(c.DBClusterIdentifier) + ", Engine: " + Opt(c.Engine) +
         ", EngineVersion: " + Opt(c.EngineVersion) + ", MultiAZ: " + OptNum(c.MultiAZ) + "}";
}

std::string EngineText(const std::optional<std::string>& engine,
                       const std::optional<std::string>& version) {
  if (!engine || !version) return "unknown";
  return std::string(base::TrimSpace(*engine)) + " " + *version;
}

// Drops the fraction of a second: a tick at 100.9 s after the epoch gives 100.
telemetry::ts::Ts TickSeconds(base::Time t) {
  return static_cast<telemetry::ts::Ts>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

// Each early return leaves both the queue and the recorded enhanced-monitoring settings as they
// were. The caller gets no result, so CloudWatchReachable still reports the host as reachable.
void ReadInstanceAttributes(RDSAPI& rds, const std::string& instance, VarsQueue& vars) {
  auto res = rds.DescribeDBInstances(instance);
  // Anything but exactly one instance counts as failure, since with several there is no telling
  // which one is meant.
  if (!res || res->size() != 1) {
    log::Warnf("DescribeDBInstances[%s] failed [res len %d]: %v", instance,
               res ? res->size() : size_t{0}, res ? std::string("<nil>") : res.error().message());
    return;
  }
  const DBInstance& db = res->front();
  const std::string cls =
      db.DBInstanceClass ? std::string(base::TrimSpace(*db.DBInstanceClass)) : std::string();
  if (cls.empty()) {
    log::Warnf("DescribeDBInstances[%s] returned a nil or blank DBInstanceClass", instance);
    return;
  }
  const std::string engine = EngineText(db.Engine, db.EngineVersion);
  std::string monitoring = "OFF";
  if (db.EnhancedMonitoringResourceArn && db.MonitoringInterval) {
    EnhancedMonitoringSettings settings;
    settings.Interval = *db.MonitoringInterval;
    // An interval outside 1 to 60, such as 0, leaves LogStream empty, which is how "not usable" is
    // expressed from here on.
    if (settings.Interval >= 1 && settings.Interval <= 60) {
      const std::string& arn = *db.EnhancedMonitoringResourceArn;
      const std::string_view sep = "log-stream:";
      const size_t at = arn.find(sep);
      // The marker must occur exactly once. An ARN ending in "log-stream:db-X" gives "db-X"; one
      // with the marker twice is ambiguous and gives no stream.
      if (at != std::string::npos && arn.find(sep, at + sep.size()) == std::string::npos) {
        settings.LogStream = base::TrimSpace(std::string_view(arn).substr(at + sep.size()));
      }
    }
    if (!settings.LogStream.empty()) {
      monitoring = "ON [" + std::to_string(settings.Interval) + " secs]";
    }
    // Recorded even with an empty LogStream, which replaces an earlier usable value and keeps the
    // collection loop from starting the reader.
    SetEnhancedMonitoringSettings(std::move(settings));
  }
  vars.Send(Vars{{"awsRdsInstanceType", cls}, {"awsRdsEnhancedMonitoring", monitoring}});
  log::Printf("AWS RDS %s; instance type %s; enhanced monitoring %s", engine, cls, monitoring);
  log::Debugln("DBInstance:", Dump(db));
}

void ReadClusterAttributes(RDSAPI& rds, const std::string& cluster, VarsQueue& vars) {
  auto res = rds.DescribeDBClusters(cluster);
  if (!res || res->size() != 1) {
    log::Warnf("DescribeDBClusters[%s] failed [res len %d]: %v", cluster,
               res ? res->size() : size_t{0}, res ? std::string("<nil>") : res.error().message());
    return;
  }
  const DBCluster& c = res->front();
  // A cluster has no single instance class, so the type is sent empty. The recorded
  // enhanced-monitoring settings are not touched here.
  vars.Send(Vars{{"awsRdsInstanceType", ""}, {"awsRdsEnhancedMonitoring", "OFF"}});
  log::Println("AWS RDS", EngineText(c.Engine, c.EngineVersion),
               c.MultiAZ.value_or(false) ? "MultiAZ cluster" : "cluster");
  log::Debugln("DBCluster:", Dump(c));
}

std::pair<int, std::string> CloudWatchReachable(const host::AWSHostInfo& info, VarsQueue& vars,
                                                const MonitorDeps& deps) {
  // Gathered before anything can fail, because every outcome carries it in its text.
  const std::string diag = ExamineEnvVars(deps.env ? *deps.env : EnvProbe::Process());
  log::CurrentError& tracker = TrackerOf(deps);
  auto session = OpenerOf(deps).Open(info.Region);
  if (!session) {
    SetCurrentError(tracker, &session.error());
    return {kTransientError, "transient error trying to open session: " +
                                 std::string(base::TrimSpace(session.error().message())) +
                                 "\nEnv diagnostics: " + diag};
  }
  auto metrics = FetchCloudWatchMetricsList((*session)->CloudWatch(), info);
  if (!metrics) {
    SetCurrentError(tracker, &metrics.error());
    return {kTransientError, "transient error trying to list metrics: " +
                                 std::string(base::TrimSpace(metrics.error().message())) +
                                 "\nEnv diagnostics: " + diag};
  }
  // Returning here means that no server variables are sent when the list is empty.
  if (metrics->empty()) return {kNoMetrics, "metrics list empty\nEnv diagnostics: " + diag};
  if (info.Cluster) {
    // For a cluster, info.Instance is passed as the cluster identifier.
    ReadClusterAttributes((*session)->RDS(), info.Instance, vars);
  } else {
    ReadInstanceAttributes((*session)->RDS(), info.Instance, vars);
  }
  return {kReachable, "Env diagnostics: " + diag};
}

// Works in two phases: first it retries until it has a session and a non-empty metric list, then
// it starts the helpers and samples their pool. Only the second phase has threads to clean up.
void GetCloudWatchMetrics(SampleQueue& samples, const host::AWSHostInfo& info,
                          polytick::Subscriber& sub, health::features::Feature& feature,
                          const MonitorDeps& deps) {
  base::Clock& clock = ClockOf(deps);
  log::CurrentError& tracker = TrackerOf(deps);
  base::Chan<base::Time>& ticks = sub.C();
  log::Println("starting cloudwatch routines");

  std::shared_ptr<Session> session;
  std::vector<Metric> metrics;
  while (true) {
    auto opened = OpenerOf(deps).Open(info.Region);
    if (opened) {
      auto listed = FetchCloudWatchMetricsList((*opened)->CloudWatch(), info);
      // A successful listing passes null even when the list is empty, so an empty list is retried
      // without being reported as an error.
      UpdateCurrentError(tracker, listed ? nullptr : &listed.error());
      if (listed && !listed->empty()) {
        // Session and list are kept together only once both are usable; the helpers refer to them
        // for the rest of the function.
        session = *opened;
        metrics = std::move(*listed);
        break;
      }
    } else {
      UpdateCurrentError(tracker, &opened.error());
    }
    // The first attempt is made at once, and later ones each wait for 60 ticks. Receiving them
    // also notices a closed queue, so shutdown does not have to wait for the next attempt.
    for (int i = 0; i < kRetryTicks; ++i) {
      if (!ticks.Recv()) return;
    }
  }

  aggregator::metricpool::TimedPool pool(deps.host, kPoolTimeout, clock);
  // Together with TrySend in the loop below, the small buffer lets a busy helper miss ticks
  // instead of holding up the sampling.
  base::Chan<base::Time> stats_ticks(1);
  std::optional<base::Chan<base::Time>> enhanced_ticks;
  base::WaitGroup enhanced_done;
  std::vector<std::thread> helpers;
  {
    // Whatever ends the loop, the helpers are stopped and joined before the
    // pool and the session go away.
    Defer stop([&] {
      // Closing comes before joining because the closed channels tell the helpers to finish;
      // joining first would wait for threads that are still waiting for ticks.
      stats_ticks.Close();
      if (enhanced_ticks) enhanced_ticks->Close();
      for (auto& t : helpers) t.join();
      enhanced_done.Wait();
    });
    helpers.emplace_back([&] {
      // The cast keeps the low 32 bits of the host id.
      CollectCloudWatchMetrics(session->CloudWatch(), metrics, pool,
                               static_cast<uint32_t>(deps.host), stats_ticks, clock);
    });
    // Read once, so settings recorded later do not affect a loop that is already running.
    const EnhancedMonitoringSettings em = GetEnhancedMonitoringSettings();
    if (!em.LogStream.empty() && em.Interval >= 1 && em.Interval <= 60) {
      enhanced_ticks.emplace(1);
      // Counted before the thread starts, so that the reader's Done cannot come ahead of it. If
      // the thread cannot be created, the handler takes the count back; otherwise the Wait in stop
      // would block for good while the exception unwinds.
      enhanced_done.Add(1);
      try {
        // em is captured by value because it is declared after stop and so destroyed before stop
        // joins this thread. The other captures are declared ahead of stop and outlive the join.
        helpers.emplace_back([&, em] {
          GetEnhancedMetrics(session->Logs(), pool, enhanced_done, *enhanced_ticks, em, clock);
        });
      } catch (...) {
        enhanced_done.Done();  // the reader never ran
        throw;
      }
    }
    while (auto tick = ticks.Recv()) {
      // The helpers work on their own threads, so the sample taken just below may not yet hold the
      // values fetched for this tick.
      stats_ticks.TrySend(*tick);
      if (enhanced_ticks) enhanced_ticks->TrySend(*tick);
      telemetry::Sample sample = pool.Sample();
      // An empty sample is not sent and leaves the feature state alone, so a temporary failure
      // from start-up stays visible until the first real data.
      if (sample.GetNumMetrics() == 0) continue;
      // The sample is stamped with its tick, not with the time at which the loop got round to it.
      sample.Timestamp = TickSeconds(*tick);
      samples.Send(std::move(sample));
      feature.SetState(health::features::ServiceState::kOk);
    }
  }
  log::Println("cloudwatch routines have finished");
}

void MonitorCloudWatch(std::string_view enable, const host::Credentials& creds,
                       polytick::Ticker& ticker, SampleQueue& samples, VarsQueue& vars,
                       health::features::Feature& feature, const MonitorDeps& deps) {
  using health::features::ServiceState;
  using health::features::ServiceStateSeverity;
  // Returns before the feature or the check-in table is touched.
  if (enable == "false") return;
  // Any value other than "true" and "false" behaves like "auto": the same checks are made, but
  // failures are reported more mildly.
  const bool strict = enable == "true";
  health::checkin::Table& checkins = CheckinsOf(deps);

  std::optional<host::AWSHostInfo> info;
  {
    auto init = ticker.Subscribe(std::string(kCloudWatchInitialization));
    // Ends the initialisation subscription on each way out of this block, and before the task
    // below starts.
    Defer release([&] { init->Unsubscribe(); });

    auto recognised = host::GetRDSHostInfo(creds, deps.rds);
    if (!recognised) {
      // In auto mode a host that is not RDS is an ordinary result, so only the feature state
      // records it, with no warning or check-in.
      if (strict) {
        const std::string text =
            "CloudWatch enabled but failed to initialize: " + recognised.error().message();
        checkins.Update(kGetCloudWatchMetrics, health::checkin::kError, text);
        log::Warnln(text);
        feature.SetStateExtra(ServiceState::kUnsupported, ServiceStateSeverity::kWarn, text);
      } else {
        feature.SetState(ServiceState::kUnsupported);
      }
      return;
    }
    info = std::move(*recognised);
    if (info->Region.empty()) {
      log::Printf("RDS instance %s", info->Instance);
    } else {
      log::Printf("RDS instance %s at region %s", info->Instance, info->Region);
    }

    const auto [code, text] = CloudWatchReachable(*info, vars, deps);
    switch (code) {
      // An empty list ends the monitor at start-up, although the collection loop would keep
      // retrying one. Only a transient error goes on to the loop.
      case kNoMetrics:
        if (strict) {
          const std::string msg = "CloudWatch enabled but unreachable: " + text;
          checkins.Update(kGetCloudWatchMetrics, health::checkin::kError, msg);
          log::Warnln(msg);
          feature.SetStateExtra(ServiceState::kFailed, ServiceStateSeverity::kError, msg);
        } else {
          const std::string msg = "CloudWatch unreachable: " + text;
          checkins.Update(kGetCloudWatchMetrics, health::checkin::kWarn, msg);
          log::Println(msg);
          feature.SetStateExtra(ServiceState::kFailed, ServiceStateSeverity::kWarn, msg);
        }
        return;
      case kTransientError: {
        const std::string msg = "CloudWatch non-fatal error, will keep retrying:" + text;
        log::Warnln(msg);
        feature.SetStateExtra(ServiceState::kTemporaryFailure, ServiceStateSeverity::kWarn, msg);
        break;
      }
      // Success does not mark the feature Ok yet; the loop does that once it has sent a sample.
      default:
        log::Println("CloudWatch connected;" + text);
        break;
    }
  }

  // The lambda holds references to info and the parameters, which stay valid because the task runs
  // on this worker and returns before they go out of scope.
  task::Run({.name = std::string(kGetCloudWatchMetrics), .checkins = &checkins, .ticker = &ticker},
            [&](task::Context& ctx) {
              GetCloudWatchMetrics(samples, *info, ctx.Subscriber(), feature, deps);
            });
}

}  // namespace zi::aws
