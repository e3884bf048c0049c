// The start-up settings: once the options are parsed (config/startup.h), the
// agent validates them, derives its working settings and brings up the
// services every later task relies on. ApplyStartupSettings runs the common
// routine's steps and then the SQL Server agent routine's, in this order:
//
//   api-token required (exit 3); the service API client, which with the
//   cleanup routine is handed to the signal handler (running since the
//   process started, StartStandardSignalHandler); network set-up
//   (exit 4); configuration fetched from the service API (exit 7; the
//   dyn-sample-text option keeps its value); sample-length clamps; read-only
//   client under dry-run and the action timers' defaults; logging by
//   log-type (exit 1); the log level again; the process lock (exit 5,
//   skipped under __KX_SUPERVISOR); tags-sync-mode, an empty tag-delimiters
//   and max-query-slots (exit 1); the start-up line; the dynamic sample-text
//   listener; configuration reported to the service API; the
//   profiling request; the check-in module with one check-in and the
//   start-up event; {RUNDIR} in aggr-uri; AgentQueryComment; the
//   fault-tolerant runner's settings; the sample-text whitelist; binding and
//   network namespace; the digest settings (maximum length, stop words, tag
//   lists with their metric switches, column stripping, protected literals,
//   post-truncation, trigger flags, hex in object names); comments-only
//   sampling; the sampling-mode line and the security gateway client; the
//   sample pattern filter; credentials-file placeholders; the ticker; the
//   tag syncer and host-tags; then the deadlocks-session-memory clamp.
//
// Deliberate choices:
//   - "One processor": the process is not pinned to a CPU. Its threads spend
//     their time blocked on queues, sockets and timers; pinning every thread
//     to one core would tie the agent to a core the monitored server may be
//     saturating and make the shutdown budget depend on that core's load,
//     while the agent's CPU use is bounded by its schedules anyway.
//   - Profiling: "cpu" and "heap" profiles through gperftools
//     (agent/profiling.h); the types of a garbage-collected runtime's
//     profiler end the task with its "bad profile type" error.
//
// Thread-safety: runs once on the entry routine's thread before any task of
// the entry routine starts; the tasks it starts are listed with their owners
// in the services below.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/dyn_sample_text.h"
#include "agent/shutdown.h"
#include "api/client.h"
#include "api/sgclient.h"
#include "api/tagsync.h"
#include "config/catalogue.h"
#include "config/config.h"
#include "digest/settings.h"
#include "health/api_adapters.h"
#include "mssql/driver.h"
#include "polytick/polytick.h"
#include "sampling/filter.h"
#include "task/robustly.h"

namespace zi::agent {

// What the start-up settings brought up, for the entry routine. Everything
// here lives for the whole process.
struct StartupServices {
  std::shared_ptr<api::Client> api;
  // The health reporters' view of `api` (check-ins, features, events).
  std::shared_ptr<health::ApiClientSenders> senders;
  std::shared_ptr<polytick::Ticker> ticker;
  std::unique_ptr<api::tagsync::TagSyncer> tag_syncer;
  std::unique_ptr<DynSampleTextListener> dyn_listener;
  std::vector<std::string> aggr_uris;  // {RUNDIR} replaced
  std::string query_comment;           // AgentQueryComment
  std::string credentials_file;        // placeholders replaced
  std::shared_ptr<sampling::filter::pattern::PatternFilter> pattern_filter;
  // The security gateway's address and client; the client is null when
  // sample texts do not go through a gateway.
  std::string security_gateway_uri;
  std::shared_ptr<api::sgclient::Client> security_gateway;
  // Where connections to the server are dialed (a container's network
  // namespace when `binding` names one).
  mssql::DialSetup dial;
  // The digest settings every task that digests is given.
  std::shared_ptr<const digest::Settings> digest;
  // The fault-tolerant runner's settings: robust-rate, robust-timeout, stack
  // printing, warnings through the logger.
  task::robustly::RunOptions runner;
  int deadlocks_session_memory = 0;  // KB, clamped
  int lock_fd = -1;                  // -1 under a supervisor
};

struct StartupHooks {
  // The cleanup routine handed to the signal handler (SetShutdownTargets).
  ExtraHandler extra;
};

// The security gateway client sample texts go through: null when sampling
// or sample texts are off or no gateway is configured.
std::shared_ptr<api::sgclient::Client> NewSecurityGateway(const config::CommonOptions& c);

// Joins the container's network namespace named by `binding` (rewriting
// `binding` to its plain address list) and says how connections to the
// server are then dialed. An unknown namespace is fatal.
mssql::DialSetup SetUpBinding(std::string& binding);

// Runs the settings described at the top of this file. Fatal problems end
// the process with the codes given there; otherwise the options in `opts`
// are final on return. `cfg` and `opts` must outlive the process's tasks.
StartupServices ApplyStartupSettings(config::Config& cfg, config::AgentOptions& opts,
                                     StartupHooks hooks);

}  // namespace zi::agent
