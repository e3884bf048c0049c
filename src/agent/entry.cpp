#include "agent/entry.h"

#include <malloc.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "agent/build_info.h"
#include "agent/dyn_sample_text.h"
#include "agent/shutdown.h"
#include "agent/signals.h"
#include "agent/startup_settings.h"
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
#include "config/startup.h"
#include "deadlocks/process.h"
#include "deadlocks/sender.h"
#include "deadlocks/session.h"
#include "health/checkin.h"
#include "health/eventreporter.h"
#include "health/features.h"
#include "log/log.h"
#include "mssql/buffer_descriptors.h"
#include "mssql/collector.h"
#include "mssql/database_metrics.h"
#include "mssql/driver.h"
#include "mssql/getvars.h"
#include "mssql/io_pending.h"
#include "mssql/perfcounters.h"
#include "mssql/privileges.h"
#include "mssql/sendvars.h"
#include "mssql/sysinfo.h"
#include "mssql/wait_exclusions.h"
#include "mssql/waits.h"
#include "net/http.h"
#include "queries/digest_queue.h"
#include "queries/offhost.h"
#include "sampling/delivery_settings.h"
#include "sampling/processlist.h"
#include "sampling/querytags.h"
#include "sampling/sample_sender.h"
#include "task/catch_panic.h"
#include "task/launcher.h"
#include "task/robustly.h"
#include "telemetry/telemetry.h"

namespace zi::agent {
namespace {

using Token = base::Chan<std::monostate>;

// Created at process initialisation, before the entry routine; never
// destroyed, because detached tasks use them until the process exits.
struct ProcessQueues {
  base::Chan<telemetry::Sample> sample_queue{400};
  base::Chan<std::map<std::string, std::string>> vars_queue{10};
  base::Chan<api::Event> event_queue{40};
};
ProcessQueues& Queues() {
  static auto* q = new ProcessQueues;
  return *q;
}

// What the entry routine creates and the cleanup routine walks. The
// pointers are set by the entry routine while the signal handler may
// already run the cleanup, so they are read under `mu`.
struct EntryState {
  Token send_to_aggr_exited{1};
  Token handle_samples_exited{1};
  Token handle_deadlocks_exited{1};
  base::Signal exited_connect_to_db;

  base::Mutex mu;  // guards the four pointers below; a leaf
  std::shared_ptr<polytick::Ticker> ticker ZI_GUARDED_BY(mu);
  std::shared_ptr<base::Chan<api::QuerySample>> query_sample_queue ZI_GUARDED_BY(mu);
  std::shared_ptr<base::Chan<api::Deadlock>> deadlock_queue ZI_GUARDED_BY(mu);
  std::shared_ptr<queries::DigestQueue> digest_queue ZI_GUARDED_BY(mu);

  EntryState() {
    (void)send_to_aggr_exited.TrySend({});
    (void)handle_samples_exited.TrySend({});
    (void)handle_deadlocks_exited.TrySend({});
  }
};

bool Cleanup(EntryState& e, CleanupState& state) {
  std::shared_ptr<polytick::Ticker> ticker;
  std::shared_ptr<base::Chan<api::QuerySample>> samples;
  std::shared_ptr<base::Chan<api::Deadlock>> deadlocks;
  std::shared_ptr<queries::DigestQueue> digests;
  {
    base::MutexLock lock(e.mu);
    ticker = e.ticker;
    samples = e.query_sample_queue;
    deadlocks = e.deadlock_queue;
    digests = e.digest_queue;
  }
  if (ticker) {
    state.Set(std::function<std::string()>([ticker] { return ticker->String(); }));
    ticker->Stop();
    ticker->FinishCh().Wait();
  }
  if (digests) digests->Close();
  if (samples) samples->Close();
  state.Set("handleSamples");
  (void)e.handle_samples_exited.Recv();
  if (deadlocks) deadlocks->Close();
  state.Set("handleDeadlocksExited");
  (void)e.handle_deadlocks_exited.Recv();
  Queues().sample_queue.Close();
  state.Set("sendToAggrExited");
  (void)e.send_to_aggr_exited.Recv();
  state.Set("exitedConnectToDB");
  e.exited_connect_to_db.Wait();
  return true;
}

[[noreturn]] void Park() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) cv.wait(lock);
}

health::features::AgentOptions FeatureOptions(const config::AgentOptions& o,
                                              bool security_gateway) {
  health::features::AgentOptions f;
  f.disable_sampling = o.common.disable_sampling;
  f.dyn_sample_text = o.common.dyn_sample_text;
  f.disable_sampling_text = o.common.disable_sampling_text;
  f.query_comment_pattern = o.common.query_comment_pattern;
  f.security_gateway = security_gateway;
  f.enable_offhost = o.mssql.enable_offhost.String();
  f.get_processlist_secs = o.mssql.get_processlist_secs;
  f.enable_cloudwatch = o.mssql.enable_cloudwatch.String();
  f.get_deadlocks_secs = o.mssql.get_deadlocks_secs;
  return f;
}

[[noreturn]] void EntryRoutine(config::Config& cfg, config::AgentOptions& opts) {
  // 1-3: host type, exit tokens, cleanup routine.
  const std::string host_type(config::kHostType);
  static auto* e = new EntryState;
  ExtraHandler extra = [](int, CleanupState& state) { return Cleanup(*e, state); };

  // 4: options and start-up settings.
  config::MssqlAgentStartup(cfg, opts);
  StartupServices s = ApplyStartupSettings(cfg, opts, {extra});
  health::checkin::Table& checkins = health::checkin::Default();
  const uint64_t host = opts.query.host_id;
  auto ticker = s.ticker;
  {
    base::MutexLock lock(e->mu);
    e->ticker = ticker;
  }
  auto& q = Queues();
  // Metric names carry the agent's metrics name; the service API paths its
  // program name.
  const std::string metrics_name(config::kAgentMetricsName);

  // 5: feature states.
  const health::features::AgentFeatures feats = health::features::RegisterAgentFeatures(
      health::features::Default(), FeatureOptions(opts, s.security_gateway != nullptr));
  // The dynamic sample-text switch shows on "Query Samples" only once the
  // sample sender runs; until then the feature stays as registered.
  task::GoRobust(
      {.name = "FeatureSendLoop", .ticker = ticker.get()},
      [name = cfg.Name, host, senders = s.senders](task::Context& ctx) {
        health::features::Default().SendLoop(name, host, senders.get(), ctx.Ticks());
      },
      s.runner);

  // 6: the sample and deadlock queues.
  {
    base::MutexLock lock(e->mu);
    if (!opts.common.disable_sampling || opts.common.dyn_sample_text) {
      e->query_sample_queue = std::make_shared<base::Chan<api::QuerySample>>(256);
    }
    if (opts.mssql.get_deadlocks_secs > 0) {
      e->deadlock_queue = std::make_shared<base::Chan<api::Deadlock>>(256);
    }
  }

  // 7: the check-in loop.
  task::Go({.name = "SendLoop", .ticker = ticker.get()},
           [table = &checkins, key = opts.common.api_token, host](task::Context& ctx) {
             table->SendLoop(key, host, ctx.Ticks());
           });

  // 8: the aggregator sender.
  (void)e->send_to_aggr_exited.Recv();
  {
    aggregator::StartOptions a;
    a.agent_name = metrics_name;
    a.uris = s.aggr_uris;
    a.binary = opts.common.aggr_bin_proto;
    a.samples = &q.sample_queue;
    a.exited = &e->send_to_aggr_exited;
    a.checkins = &checkins;
    aggregator::Start(std::move(a), s.runner);
  }

  // 9: the event task.
  task::Go({.name = "sendEvents", .checkins = &checkins, .ticker = ticker.get()},
           [senders = s.senders, resend = opts.common.event_resend_period](task::Context& ctx) {
             health::eventreporter::AddCoalescedType("Database Connection Error");
             health::eventreporter::ReportEvents(senders.get(), Queues().event_queue, ctx.Ticks(),
                                                 resend, nullptr);
           });

  // 10: the sample sender. Once it runs, the dynamic sample-text switch
  // shows on "Query Samples".
  std::shared_ptr<base::Chan<api::QuerySample>> query_samples;
  {
    base::MutexLock lock(e->mu);
    query_samples = e->query_sample_queue;
  }
  if (query_samples) {
    (void)e->handle_samples_exited.Recv();
    sampling::SenderParams sp;
    sp.disable_sampling = opts.common.disable_sampling;
    sp.disable_sampling_text = opts.common.disable_sampling_text;
    sp.pattern = s.pattern_filter;
    sp.digest = s.digest;
    sp.gateway = s.security_gateway;
    sp.api = s.api;
    task::Go({.name = std::string(sampling::kSampleSenderName),
              .checkins = &checkins,
              .mirror = feats.query_samples,
              .ticker = ticker.get(),
              .exit_token = &e->handle_samples_exited},
             [query_samples, sp, listener = s.dyn_listener.get(),
              feature = feats.query_samples](task::Context& ctx) {
               listener->SetFeature(feature);
               sampling::SendQuerySamplesToAPI(*query_samples, ctx.Subscriber(), ctx.State(), sp);
             });
  }
  // 11: the deadlock sender; the cleanup waits for it to drain the queue.
  std::shared_ptr<base::Chan<api::Deadlock>> deadlock_queue;
  {
    base::MutexLock lock(e->mu);
    deadlock_queue = e->deadlock_queue;
  }
  if (deadlock_queue) {
    (void)e->handle_deadlocks_exited.Recv();
    task::Go({.name = std::string(deadlocks::kSenderName),
              .checkins = &checkins,
              .ticker = ticker.get(),
              .exit_token = &e->handle_deadlocks_exited},
             [deadlock_queue, api = s.api](task::Context& ctx) {
               deadlocks::SendDeadlocksToApi(*deadlock_queue, *api, ctx.Ticks(), ctx.State());
             });
  }

  // 12: the database connection; it retries until a login works.
  mssql::metricagent::ConnectEnv env;
  env.clock = &base::Clock::Real();
  env.checkins = &checkins;
  env.db_feature = feats.db_connection;
  env.api = s.api.get();
  env.credentials_file = s.credentials_file;
  env.binding = opts.common.binding;
  env.fetch_config = opts.common.fetch_config;
  env.host_id = host;
  static base::Signal never;  // the connection step is never cancelled
  mssql::metricagent::Connected conn = mssql::ConnectMain(env, s.dial, never);
  e->exited_connect_to_db.Fire();
  if (!conn.db) Park();
  std::shared_ptr<tds::DB> db = conn.db;

  // 13: self-metrics.
  task::Go({.name = "sys.GetMissedMultiticks",
            .checkins = &checkins,
            .ticker = ticker.get(),
            .ticks = task::Ticks::kDry},
           [ticker, host, name = metrics_name](task::Context&) {
             aggregator::sys::GetMissedMultiticks(base::Clock::Real(), Queues().sample_queue, host,
                                                  name, {ticker});
           });
  task::Go({.name = std::string(aggregator::sys::kApiTrafficName),
            .checkins = &checkins,
            .ticker = ticker.get()},
           [host, name = metrics_name](task::Context& ctx) {
             aggregator::sys::GetApiTraffic(Queues().sample_queue, host, name, ctx.Ticks(),
                                            ctx.State());
           });

  // 14: the variables sender; it keeps its own check-in state and
  // subscription, which stay paused while nothing is pending.
  task::robustly::GoRobust(
      [api = s.api, ticker, host] {
        mssql::SendVarsToAPI(Queues().vars_queue, *api, host, *ticker, /*only_changed=*/false);
      },
      s.runner);

  // 15: the CloudWatch monitor. A non-RDS server only leaves the feature
  // Unsupported; AWS is not called then. AWS calls go through the agent's
  // network set-up, so proxy-uri applies to them.
  if (opts.mssql.enable_cloudwatch.String() != "false") {
    static auto* opener = aws::NewSessionOpener(aws::Environment::Process(), net::DefaultClient(),
                                                base::Clock::Real())
                              .release();
    task::robustly::GoRobust(
        [enable = opts.mssql.enable_cloudwatch.String(), creds = conn.creds, ticker, host,
         feature = feats.cloudwatch_metrics, table = &checkins] {
          aws::MonitorDeps deps;
          deps.opener = opener;
          deps.host = host;
          deps.checkins = table;
          aws::MonitorCloudWatch(enable, creds, *ticker, Queues().sample_queue, Queues().vars_queue,
                                 *feature, deps);
        },
        s.runner);
  }

  // 16: the "GetQueryMetrics" check-in state and its "Query Metrics" mirror;
  // the task itself starts at step 21.
  std::shared_ptr<health::checkin::State> query_metrics_state;
  if (opts.mssql.enable_offhost.String() != "false") {
    query_metrics_state = checkins.StartWithTimeout(queries::kQueryMetricsName, base::Duration(0));
    feats.query_metrics->MirrorCheckin(*query_metrics_state);
  }

  // 17: query tags.
  base::Chan<sampling::QueryTag>* tag_queue = nullptr;
  if (opts.query.enable_query_tags) {
    static base::Chan<sampling::QueryTag> query_tag_queue(4096);
    tag_queue = &query_tag_queue;
    static sampling::ResultLogger tag_logger;
    sampling::TagParams p;
    p.api = s.api;
    p.reporter = &tag_logger;
    p.agent = metrics_name;
    p.sample_queue = &q.sample_queue;
    p.host = host;
    p.allow = {opts.query.tag_allowlist.begin(), opts.query.tag_allowlist.end()};
    p.deny = {opts.query.tag_denylist.begin(), opts.query.tag_denylist.end()};
    p.max_tag_slots = opts.query.max_tag_slots;
    p.dry_run = opts.query.dry_run;
    auto processor = sampling::NewTagProcessor(std::move(p));
    if (!processor) log::Fatal(processor.error());
    std::shared_ptr<sampling::TagProcessor> tag_processor = std::move(*processor);
    task::Go({.name = "ProcessTags", .checkins = &checkins, .ticker = ticker.get()},
             [tag_processor](task::Context& ctx) {
               sampling::ProcessTags(*tag_processor, query_tag_queue, ctx.Ticks());
               // Nobody takes tags any more: a producer must not wait on them.
               query_tag_queue.Close();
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
    p.checkins = &checkins;
    auto dq = queries::NewDigestQueue(std::move(p));
    if (!dq) log::Fatal(dq.error());
    base::MutexLock lock(e->mu);
    e->digest_queue = std::move(*dq);
  }

  mssql::CollectorEnv cenv;
  cenv.host = host;
  cenv.query_comment = s.query_comment;

  // 19: "getVars": publishes the server's properties and variables, reports
  // changes, and stops the agent when the server restarted.
  {
    mssql::GetVarsEnv venv;
    venv.collector = cenv;
    venv.self_interrupt = [] { (void)signals::SelfInterrupt(); };
    task::Go(
        {.name = std::string(mssql::kGetVarsName), .checkins = &checkins, .ticker = ticker.get()},
        [db, venv, period = opts.mssql.get_vars_secs](task::Context& ctx) {
          mssql::GetVars(Queues().vars_queue, Queues().event_queue, ctx.Subscriber(), *db, period,
                         ctx.State(), venv);
        });
  }

  // 20: the privilege check, on this path: it waits for the server's
  // properties that "getVars" publishes.
  mssql::CheckPrivileges(Queues().event_queue, *db, opts.mssql.get_deadlocks_secs > 0, cenv);

  // 21: the off-host query task, on its own read-only handle.
  if (query_metrics_state) {
    queries::OffHostTaskDeps d;
    d.open_db = [creds = conn.creds, dial = s.dial] {
      return mssql::OpenQueryStatsDB(creds, dial);
    };
    d.ticker = ticker.get();
    d.samples = &q.sample_queue;
    std::shared_ptr<queries::DigestQueue> digests;
    {
      base::MutexLock lock(e->mu);
      digests = e->digest_queue;
    }
    d.digests = digests.get();
    d.env.collector = cenv;
    d.env.digest_settings = s.digest.get();
    d.self_interrupt = [] { (void)signals::SelfInterrupt(); };
    std::thread([state = query_metrics_state, d = std::move(d), keep = s.digest,
                 digests]() mutable {
      task::NameThisThread("GetQueryMetrics");
      queries::RunOffHostQueryTask(std::move(state), std::move(d));
    }).detach();
  }

  // 22: the collectors, in their start-up order. Each runs in the
  // launcher's frame under its task name on the shared main handle.
  using CollectorFn = void (*)(base::Chan<telemetry::Sample>&, base::Chan<base::Time>&, tds::DB&,
                               health::checkin::State&, const mssql::CollectorEnv&);
  auto start_collector = [&](std::string_view name, CollectorFn collect) {
    task::Go({.name = std::string(name), .checkins = &checkins, .ticker = ticker.get()},
             [db, cenv, collect](task::Context& ctx) {
               collect(Queues().sample_queue, ctx.Ticks(), *db, ctx.State(), cenv);
             });
  };
  start_collector(mssql::kOsSysInfoName, mssql::GetOsSysInfo);
  start_collector(mssql::kOsPerformanceCountersName, mssql::GetOsPerformanceCounters);
  start_collector(mssql::kWaitCategoriesName, mssql::GetWaitCategories);
  task::Go(
      {.name = std::string(mssql::kWaitTypeExclusionsName),
       .checkins = &checkins,
       .ticker = ticker.get()},
      [api = s.api](task::Context& ctx) { mssql::GetWaitTypeExclusions(ctx.Subscriber(), *api); });
  start_collector(mssql::kIoPendingName, mssql::GetIoPending);
  if (const std::string buffers = opts.mssql.monitor_os_buffer_descriptors.String();
      buffers != "false") {
    task::Go({.name = std::string(mssql::kBufferDescriptorsName),
              .checkins = &checkins,
              .ticker = ticker.get()},
             [db, cenv, buffers](task::Context& ctx) {
               mssql::GetBufferDescriptors(Queues().sample_queue, ctx.Ticks(), *db, ctx.State(),
                                           cenv, buffers);
             });
  }
  start_collector(mssql::kDatabaseMetricsName, mssql::GetDatabaseMetrics);
  {
    // Without the sample queue there is no chain and no sampling.
    std::shared_ptr<sampling::filter::FilterChain> chain;
    if (query_samples) {
      const auto& qo = opts.query;
      auto built = sampling::BuildChain({.sample_min_family_time = qo.sample_min_family_time,
                                         .sample_interval = qo.sample_interval,
                                         .max_sample_slots = qo.max_sample_slots,
                                         .sample_rate_limit = qo.sample_rate_limit},
                                        s.pattern_filter, sampling::filter::ProcessRandom());
      if (!built) log::Fatal(built.error().message());
      chain = std::make_shared<sampling::filter::FilterChain>(std::move(*built));
    }
    std::shared_ptr<queries::DigestQueue> digests;
    {
      base::MutexLock lock(e->mu);
      digests = e->digest_queue;
    }
    sampling::ProcesslistParams pp;
    pp.sample_queue = &q.sample_queue;
    pp.period = opts.mssql.get_processlist_secs;
    pp.query_samples = chain ? query_samples.get() : nullptr;
    pp.max_sample_length = opts.query.max_sample_length;
    pp.max_important_sample_length = opts.query.max_important_sample_length;
    pp.tags = tag_queue;
    pp.env = cenv;
    pp.digest = s.digest;
    task::Go({.name = std::string(sampling::kProcesslistName),
              .checkins = &checkins,
              .mirror = feats.db_processlist,
              .ticker = ticker.get()},
             [db, pp, chain, digests, query_samples](task::Context& ctx) mutable {
               pp.chain = chain.get();
               pp.digests = digests.get();
               sampling::GetProcesslist(pp, ctx.Subscriber(), *db, ctx.State());
             });
    const int64_t period = opts.mssql.get_deadlocks_secs;
    task::Go(
        {.name = std::string(deadlocks::kTaskName),
         .checkins = &checkins,
         // With capture off the feature stays Disabled.
         .mirror = period > 0 ? feats.deadlocks : nullptr,
         .ticker = ticker.get()},
        [db, cenv, digests, deadlock_queue, period, creds = conn.creds, api = s.api,
         agent = cfg.Name, host, settings = s.digest, memory = opts.mssql.deadlocks_session_memory,
         disable_sampling = opts.common.disable_sampling](task::Context& ctx) {
          deadlocks::DigestQueueDigestor digestor(digests.get());
          deadlocks::RemoteStateStorage storage(api, agent, host, base::Clock::Real());
          deadlocks::DbSqlTextRetriever retriever(db.get(), cenv.query_comment);
          deadlocks::GetDeadlocksParams p;
          p.poller.sample_queue = &Queues().sample_queue;
          p.poller.digestor = &digestor;
          p.poller.deadlock_queue = deadlock_queue.get();
          p.poller.db = db.get();
          p.poller.storage = &storage;
          p.poller.retriever = &retriever;
          p.poller.settings = settings.get();
          p.poller.state = &ctx.State();
          p.poller.env = cenv;
          p.poller.disable_sampling = disable_sampling;
          p.poller.clock = &base::Clock::Real();
          p.subscriber = &ctx.Subscriber();
          p.period = period;
          p.memory_kb = memory;
          p.creds = creds;
          deadlocks::GetDeadlocks(std::move(p));
        });
  }

  // 23: the entry routine has nothing left to do; the tasks and the signal
  // handler carry on.
  Park();
}

}  // namespace

std::string BuildVersion() {
  return std::string(config::kAgentVersion) + " built " + ZI_BUILD_DATE + " with " + ZI_COMPILER +
         " from " + ZI_SOURCE_REVISION;
}

int Main(int argc, char** argv) {
  // Collectors hand over what they allocate to other threads that free it a
  // second later; with glibc's fast bins on, every larger allocation first
  // consolidates those bins, which took a tenth of the busy agent's time
  // (measured when each metric point was still an allocation of its own).
  // Without them small chunks coalesce when freed.
  mallopt(M_MXFAST, 0);
  // Signals go only to their dedicated threads: block them before any
  // other thread exists, so every thread inherits the mask.
  signals::BlockStandardSignals();
  BlockDynSampleTextSignals();
  (void)Queues();
  base::uptime::Start(base::Clock::Real());

  // Both live for the whole process: tasks read the option variables.
  static config::Config cfg;
  static config::AgentOptions opts;
  config::SetAgentRecord(cfg, BuildVersion());
  // Signals are handled from now on: one arriving during a long start-up
  // step ends the process promptly with its exit line.
  StartStandardSignalHandler(cfg.Name, cfg.Version.String());
  // Options under parameter-store-prefix come from SSM, with the AWS
  // configuration of the environment and shared files.
  cfg.SetParameterStoreFactory(aws::SsmParameterStoreFactory(aws::Environment::Process()));
  cfg.SetProcessArgs(argc, argv);
  try {
    EntryRoutine(cfg, opts);
  } catch (...) {
    task::CatchPanic();
    throw;
  }
}

}  // namespace zi::agent
