#include "agent/entry.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "agent/build_info.h"
#include "agent/catch_panic.h"
#include "agent/robustly.h"
#include "agent/shutdown.h"
#include "agent/signals.h"
#include "aggregator/apitraffic.h"
#include "aggregator/selfmetrics.h"
#include "aggregator/start.h"
#include "api/records.h"
#include "aws/cloudwatch.h"
#include "aws/ssm.h"
#include "aws/wire_services.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "base/uptime.h"
#include "config/catalogue.h"
#include "config/config.h"
#include "config/derived.h"
#include "config/dyn_sample_text.h"
#include "config/startup.h"
#include "config/startup_settings.h"
#include "health/checkin.h"
#include "health/eventreporter.h"
#include "health/features.h"
#include "log/log.h"
#include "mssql/collector.h"
#include "mssql/driver.h"
#include "mssql/perfcounters.h"
#include "net/http.h"
#include "queries/digest_queue.h"
#include "sampling/delivery_settings.h"
#include "sampling/querytags.h"
#include "telemetry/telemetry.h"

namespace zi::agent {
namespace {

using Token = base::Chan<std::monostate>;

// Created at process initialisation, before the entry routine; never
// destroyed, because detached tasks use them until the process exits.
struct ProcessQueues {
  base::Chan<telemetry::Sample> sampleQueue{400};
  base::Chan<std::map<std::string, std::string>> varsQueue{10};
  base::Chan<health::Event> eventQueue{40};
};
ProcessQueues& Queues() {
  static auto* q = new ProcessQueues;
  return *q;
}

// What the entry routine creates and the cleanup routine walks. The
// pointers are set by the entry routine while the signal handler may
// already run the cleanup, so they are read under `mu`.
struct EntryState {
  Token sendToAggrExited{1};
  Token handleSamplesExited{1};
  Token handleDeadlocksExited{1};
  base::Signal exitedConnectToDB;

  base::Mutex mu;  // guards the four pointers below; a leaf
  std::shared_ptr<polytick::Ticker> ticker GUARDED_BY(mu);
  std::shared_ptr<base::Chan<api_client::QuerySample>> querySampleQueue GUARDED_BY(mu);
  std::shared_ptr<base::Chan<api_client::Deadlock>> deadlockQueue GUARDED_BY(mu);
  std::shared_ptr<queries::DigestQueue> digestQueue GUARDED_BY(mu);

  EntryState() {
    (void)sendToAggrExited.TrySend({});
    (void)handleSamplesExited.TrySend({});
    (void)handleDeadlocksExited.TrySend({});
  }
};

bool Cleanup(EntryState& e, CleanupState& state) {
  std::shared_ptr<polytick::Ticker> ticker;
  std::shared_ptr<base::Chan<api_client::QuerySample>> samples;
  std::shared_ptr<base::Chan<api_client::Deadlock>> deadlocks;
  std::shared_ptr<queries::DigestQueue> digests;
  {
    base::MutexLock lock(e.mu);
    ticker = e.ticker;
    samples = e.querySampleQueue;
    deadlocks = e.deadlockQueue;
    digests = e.digestQueue;
  }
  if (ticker) {
    state.Set(std::function<std::string()>([ticker] { return ticker->String(); }));
    ticker->Stop();
    ticker->FinishCh().Wait();
  }
  if (digests) digests->Close();
  if (samples) samples->Close();
  state.Set("handleSamples");
  (void)e.handleSamplesExited.Recv();
  if (deadlocks) deadlocks->Close();
  state.Set("handleDeadlocksExited");
  (void)e.handleDeadlocksExited.Recv();
  Queues().sampleQueue.Close();
  state.Set("sendToAggrExited");
  (void)e.sendToAggrExited.Recv();
  state.Set("exitedConnectToDB");
  e.exitedConnectToDB.Wait();
  return true;
}

// The task wrapper: check-in state (no time-out), optional feature mirror,
// ticker subscription under the same name, the worker, then unsubscribe and
// Exit on every way out. A fault still ends the process once Exit recorded it.
using Worker = std::function<void(polytick::Subscriber& sub, checkin::State& state)>;
void GoTask(std::string name, std::shared_ptr<polytick::Ticker> ticker, Worker worker,
            std::shared_ptr<features::Feature> mirror = nullptr) {
  std::thread([name = std::move(name), ticker = std::move(ticker), worker = std::move(worker),
               mirror = std::move(mirror)] {
    auto state = checkin::StartWithTimeout(name, base::Duration(0));
    if (mirror) mirror->MirrorCheckin(*state);
    auto sub = ticker->Subscribe(name);
    checkin::RunTask(*state, [&] {
      struct Leave {
        polytick::Subscriber& s;
        ~Leave() { s.Unsubscribe(); }
      } leave{*sub};
      worker(*sub, *state);
    });
  }).detach();
}

[[noreturn]] void Park() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) cv.wait(lock);
}

features::AgentOptions FeatureOptions(const config::AgentOptions& o) {
  features::AgentOptions f;
  f.disable_sampling = o.common.disable_sampling;
  f.dyn_sample_text = o.common.dyn_sample_text;
  f.disable_sampling_text = o.common.disable_sampling_text;
  f.query_comment_pattern = o.common.query_comment_pattern;
  f.security_gateway = sampling::SecurityGateway() != nullptr;
  f.enable_offhost = o.mssql.enable_offhost.String();
  f.get_processlist_secs = o.mssql.get_processlist_secs;
  f.enable_cloudwatch = o.mssql.enable_cloudwatch.String();
  f.get_deadlocks_secs = o.mssql.get_deadlocks_secs;
  return f;
}

[[noreturn]] void EntryRoutine(config::Config& cfg, config::AgentOptions& opts) {
  // 1-3: host type, exit tokens, cleanup routine.
  const std::string hostType(config::kHostType);
  static auto* e = new EntryState;
  ExtraHandler extra = [](int, CleanupState& state) { return Cleanup(*e, state); };

  // 4: options and start-up settings.
  config::MssqlAgentStartup(cfg, opts);
  config::StartupServices s = config::ApplyStartupSettings(cfg, opts, {extra});
  const uint64_t host = opts.query.host_id;
  auto ticker = s.ticker;
  {
    base::MutexLock lock(e->mu);
    e->ticker = ticker;
  }
  auto& q = Queues();
  // Metric names carry the agent's metrics name; the service API paths its
  // program name.
  const std::string metricsName(config::kAgentMetricsName);

  // 5: feature states.
  const features::AgentFeatures feats =
      features::RegisterAgentFeatures(features::Default(), FeatureOptions(opts));
  s.dyn_listener->SetFeature(feats.query_samples);
  {
    auto sub = ticker->Subscribe("FeatureSendLoop");
    robustly::GoRobust([sub, name = cfg.Name, host, senders = s.senders] {
      features::Default().SendLoop(name, host, senders.get(), sub->C());
      sub->Unsubscribe();
    });
  }

  // 6: the sample and deadlock queues.
  {
    base::MutexLock lock(e->mu);
    if (!opts.common.disable_sampling || opts.common.dyn_sample_text) {
      e->querySampleQueue = std::make_shared<base::Chan<api_client::QuerySample>>(256);
    }
    if (opts.mssql.get_deadlocks_secs > 0) {
      e->deadlockQueue = std::make_shared<base::Chan<api_client::Deadlock>>(256);
    }
  }

  // 7: the check-in loop.
  {
    auto sub = ticker->Subscribe("SendLoop");
    std::thread([sub, key = opts.common.api_token, host] {
      checkin::SendLoop(key, host, sub->C());
      sub->Unsubscribe();
    }).detach();
  }

  // 8: the aggregator sender.
  (void)e->sendToAggrExited.Recv();
  {
    aggregator::StartOptions a;
    a.agent_name = metricsName;
    a.uris = s.aggr_uris;
    a.binary = opts.common.aggr_bin_proto;
    a.samples = &q.sampleQueue;
    a.exited = &e->sendToAggrExited;
    aggregator::Start(std::move(a));
  }

  // 9: the event task.
  GoTask("sendEvents", ticker,
         [senders = s.senders, resend = opts.common.event_resend_period](polytick::Subscriber& sub,
                                                                         checkin::State&) {
           eventreporter::AddCoalescedType("Database Connection Error");
           eventreporter::ReportEvents(senders.get(), Queues().eventQueue, sub.C(), resend,
                                       nullptr);
         });

  // 12: the database connection; it retries until a login works.
  mssql::metricagent::ConnectEnv env;
  env.clock = &base::Clock::Real();
  env.checkins = &checkin::Default();
  env.db_feature = feats.db_connection;
  env.api = s.api.get();
  env.credentials_file = s.credentials_file;
  env.binding = opts.common.binding;
  env.fetch_config = opts.common.fetch_config;
  env.host_id = host;
  static base::Signal never;  // the connection step is never cancelled
  mssql::metricagent::Connected conn = mssql::ConnectMain(env, never);
  e->exitedConnectToDB.Fire();
  if (!conn.db) Park();
  std::shared_ptr<mssql::DB> db = conn.db;

  // 13: self-metrics.
  {
    std::thread([ticker, host, name = metricsName] {
      auto state = checkin::StartWithTimeout("sys.GetMissedMultiticks", base::Duration(0));
      auto sub = ticker->DrySubscribe("sys.GetMissedMultiticks");
      checkin::RunTask(*state, [&] {
        struct Leave {
          polytick::Subscriber& s;
          ~Leave() { s.Unsubscribe(); }
        } leave{*sub};
        sys::GetMissedMultiticks(base::Clock::Real(), Queues().sampleQueue, host, name, {ticker});
      });
    }).detach();
    std::thread([ticker, host, name = metricsName] {
      auto state = checkin::StartWithTimeout(std::string(sys::kApiTrafficName), base::Duration(0));
      auto sub = ticker->Subscribe(std::string(sys::kApiTrafficName));
      // GetApiTraffic exits its state itself.
      sys::GetApiTraffic(Queues().sampleQueue, host, name, sub->C(), *state);
      sub->Unsubscribe();
    }).detach();
  }

  // 15: the CloudWatch monitor. A non-RDS server only leaves the feature
  // Unsupported; AWS is not called then. AWS calls go through the agent's
  // network set-up, so proxy-uri applies to them.
  if (opts.mssql.enable_cloudwatch.String() != "false") {
    static auto* opener = aws::NewSessionOpener(aws::Environment::Process(), xnet::DefaultClient(),
                                                base::Clock::Real())
                              .release();
    robustly::GoRobust([enable = opts.mssql.enable_cloudwatch.String(), creds = conn.creds, ticker,
                        host, feature = feats.cloudwatch_metrics] {
      aws::MonitorDeps deps;
      deps.opener = opener;
      deps.host = host;
      aws::MonitorCloudWatch(enable, creds, *ticker, Queues().sampleQueue, Queues().varsQueue,
                             *feature, deps);
    });
  }

  // 17: query tags.
  if (opts.query.enable_query_tags) {
    static base::Chan<dbagent::QueryTag> queryTagQueue(4096);
    static dbagent::ResultLogger tagLogger;
    dbagent::TagParams p;
    p.api = s.api;
    p.reporter = &tagLogger;
    p.agent = metricsName;
    p.sample_queue = &q.sampleQueue;
    p.host = host;
    p.allow = {opts.query.tag_allowlist.begin(), opts.query.tag_allowlist.end()};
    p.deny = {opts.query.tag_denylist.begin(), opts.query.tag_denylist.end()};
    p.max_tag_slots = opts.query.max_tag_slots;
    p.dry_run = opts.query.dry_run;
    auto processor = dbagent::NewTagProcessor(std::move(p));
    if (!processor) log::Fatal(processor.error());
    std::shared_ptr<dbagent::TagProcessor> tagProcessor = std::move(*processor);
    GoTask("ProcessTags", ticker, [tagProcessor](polytick::Subscriber& sub, checkin::State&) {
      dbagent::ProcessTags(*tagProcessor, queryTagQueue, sub.C());
    });
    log::Println("Query Tags enabled");
  }

  // 18: the DigestQueue.
  {
    auto sub = ticker->Subscribe("DigestQueue");
    queries::DigestQueue::Params p;
    p.queue_size = queries::kDefaultQueueSize;
    p.lru_capacity = queries::MustLruCapacity(opts.common.max_query_slots);
    p.obfuscation = opts.common.query_obfuscation;
    p.api = std::make_shared<queries::ServiceQueryApi>(s.api);
    p.ticks = &sub->C();
    p.quit = [sub] { sub->Unsubscribe(); };
    auto dq = queries::NewDigestQueue(std::move(p));
    if (!dq) log::Fatal(dq.error());
    base::MutexLock lock(e->mu);
    e->digestQueue = std::move(*dq);
  }

  // 22: the collectors.
  mssql::CollectorEnv cenv;
  cenv.host = host;
  cenv.queryComment = s.query_comment;
  std::thread([ticker, db, cenv] {
    mssql::RunCollectorTask(mssql::kOsPerformanceCountersName, checkin::Default(), *ticker,
                            [&](base::Chan<base::Time>& ticks, checkin::State& state) {
                              mssql::getOsPerformanceCounters(Queues().sampleQueue, ticks, *db,
                                                              state, cenv);
                            });
  }).detach();

  // 23.
  Park();
}

}  // namespace

std::string BuildVersion() {
  return std::string(config::kAgentVersion) + " built " + ZI_BUILD_DATE + " with " + ZI_COMPILER +
         " from " + ZI_SOURCE_REVISION;
}

int Main(int argc, char** argv) {
  // Signals go only to their dedicated threads: block them before any
  // other thread exists, so every thread inherits the mask.
  signals::BlockStandardSignals();
  config::BlockDynSampleTextSignals();
  (void)Queues();
  uptime::Start(base::Clock::Real());

  // Both live for the whole process: tasks read the option variables.
  static config::Config cfg;
  static config::AgentOptions opts;
  config::SetAgentRecord(cfg, BuildVersion());
  // Options under parameter-store-prefix come from SSM, with the AWS
  // configuration of the environment and shared files.
  cfg.SetParameterStoreFactory(aws::SsmParameterStoreFactory(aws::Environment::Process()));
  cfg.SetProcessArgs(argc, argv);
  try {
    EntryRoutine(cfg, opts);
  } catch (...) {
    common::CatchPanic();
    throw;
  }
}

}  // namespace zi::agent
