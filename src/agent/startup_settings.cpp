/*
 * Takes the agent from parsed options to a running set of services. ApplyStartupSettings is the
 * sequence that calls the helpers: API client and shutdown targets first, then network settings,
 * stored configuration, logging, the process lock, check-in, and last the settings for digests,
 * sampling and connections. The results are collected in StartupServices, and some options are
 * rewritten in place on the way. Settings the agent cannot run with end the process through the
 * logger instead of coming back as errors, so the caller gets a result only when start-up went
 * through.
 */
#include "agent/startup_settings.h"

#include <iostream>
#include <thread>

#include "agent/profiling.h"
#include "base/exit_codes.h"
#include "base/format.h"
#include "config/derived.h"
#include "config/process_lock.h"
#include "digest/settings.h"
#include "health/action.h"
#include "health/checkin.h"
#include "hostproc/bindings.h"
#include "hostproc/dialer.h"
#include "hostproc/netns.h"
#include "log/fatal.h"
#include "log/log.h"
#include "mssql/collector.h"
#include "mssql/driver.h"
#include "net/http.h"
#include "net/url.h"
#include "queries/digest_queue.h"
#include "sampling/delivery_settings.h"
#include "task/robustly.h"

namespace zi::agent {
namespace {

// Go's %v of a list of texts: "[a b c]".
std::string ListText(const std::vector<std::string>& items) {
  // The space goes in front of every item but the first, so two items "a" and "b" give "[a b]" and
  // an empty list gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Works on its own copy of the list, so the URLs used for sending stay unredacted.
std::vector<std::string> RedactedURLs(std::vector<std::string> urls) {
  for (auto& u : urls) u = net::RedactedURL(u);
  return urls;
}

// Adds the configuration stored for this host and agent name to cfg, marked as coming from the
// API. A failed fetch ends the process with an exit code of its own, so the agent does not carry
// on with local settings alone.
void FetchConfig(config::Config& cfg, api::Client& api, uint64_t host) {
  std::map<std::string, std::string> remote;
  auto got = api.Agents().GetConfig(host, cfg.Name, &remote);
  if (!got.ok())
    log::FatalExitln(base::kExitRemoteConfig, "failed to get config from the API:", *got.error);
  // Sample text can only be switched at run time on this host, by signal;
  // the stored configuration never decides it.
  remote.erase("dyn-sample-text");
  cfg.SetMultipleWithSource(config::kSourceAPI, remote);
}

// "stderr" needs no set-up and falls through all the branches. A type that is none of the three,
// or a log that cannot be opened, ends the process.
void SetUpLogging(const config::CommonOptions& o, const std::string& name_and_host) {
  if (o.log_type == "file") {
    log::logfile::Options lf;
    // The option is scaled by a million, so 100 becomes 100000000.
    lf.MaxSize = o.log_max_size * 1000000;
    lf.MaxBackups = o.log_max_backups;
    lf.CaptureStderr = true;
    lf.CaptureStdout = true;
    const std::string path = config::CleanPath(o.log_dir + "/" + name_and_host + ".log");
    if (auto r = log::UseLogfile(path, lf); !r) log::Fatal(r.error());
  } else if (o.log_type == "syslog") {
    if (auto r = log::UseSyslog(name_and_host); !r) log::Fatal(r.error());
  } else if (o.log_type != "stderr") {
    log::Fatalln("illegal value for --log-type:", o.log_type);
  }
}

// Returns the descriptor of the lock, or -1 for a supervisor child, which takes none. When the
// lock cannot be had the function does not return.
int TakeProcessLock(const config::CommonOptions& o, const std::string& name_and_host) {
  const bool child = config::IsSupervisorChild();
  log::Debugf("IsSupervisorChild %v", child);
  if (child) return -1;
  auto fd = config::AcquireProcessLock(o.lock_dir, name_and_host);
  if (fd) return *fd;
  // Only a lock held elsewhere means another instance; any other failure is
  // the operator's to fix and says what it is.
  if (fd.error().failure != config::LockFailure::kHeld) log::Fatal(fd.error().message);
  std::cerr << "another instance appears to be running" << std::endl;
  log::Exit(base::kExitLocked);
}

// Best effort: the agent runs on with a warning when the service does not take the report. Since
// it is called after FetchConfig, the report covers the merged settings, each with its source.
void ReportConfig(config::Config& cfg, api::Client& api, uint64_t host) {
  std::map<std::string, api::ConfigElem> report;
  for (const auto& [name, cur] : cfg.CurrentConfig()) {
    api::ConfigElem e;
    e.value = cur.Value;
    e.source = cur.Source;
    e.sensitive = cur.Sensitive;
    report.emplace(name, std::move(e));
  }
  if (auto r = api.Agents().ReportConfig(host, cfg.Name, report); !r.ok()) {
    log::Warnf("can't report config to API: %s", r.error->message());
  }
}

// A list that does not parse is only worth a warning and does not stop start-up.
void ApplyWhitelist(const std::string& text) {
  auto list = config::ParseSampleTextWhitelist(text);
  for (uint64_t id : list.ids) sampling::AddSampleTextWhitelist(id);
  if (list.error)
    log::Warnln("Ignoring sample-text-whitelist due to error:", list.error->message());
}

// The digest settings the options describe (a bad expression is fatal),
// and the tag metrics the deny list switches off.
std::shared_ptr<const digest::Settings> DigestSettings(config::AgentOptions& opts) {
  const auto& c = opts.common;
  auto& q = opts.query;
  const auto& m = opts.mssql;
  digest::StartupOptions d;
  d.max_digest_length = c.max_digest_length;
  d.digest_stopwords = q.digest_stopwords.Items();
  d.tag_denylist = q.tag_denylist.Items();
  d.tag_allowlist = q.tag_allowlist.Items();
  d.strip_columns_regexp = c.strip_columns_regexp;
  d.strip_columns_regexp_insert = c.strip_columns_regexp_insert;
  d.strip_columns_regexp_select = c.strip_columns_regexp_select;
  d.strip_columns_regexp_update = c.strip_columns_regexp_update;
  d.digest_protect_regexp = c.digest_protect_regexp;
  d.truncate_digests_length = m.truncate_digests_length;
  d.digest_flag_triggers = m.digest_flag_triggers.Items();
  d.trigger_flags = m.trigger_flags.String();
  d.digest_hex_in_object_names = q.digest_hex_in_object_names;
  d.tag_delimiters = q.tag_delimiters.String();
  auto settings = digest::NewSettings(d);
  if (!settings) log::Fatal(settings.error().message());
  // The deny list is used twice: whole in the digest settings above, and here, where three names
  // also switch off a metric. "db" sets disable_db_metrics, while a tag such as "route" changes
  // nothing here. The flags are set in the caller's options, which is why opts is not const.
  for (const auto& tag : q.tag_denylist) {
    if (tag == "db") {
      log::Println("Disabling 'db' query tag metrics");
      q.disable_db_metrics = true;
    } else if (tag == "user") {
      log::Println("Disabling 'user' query tag metrics");
      q.disable_user_metrics = true;
    } else if (tag == "origin") {
      log::Println("Disabling 'origin' query tags metrics");
      q.disable_caller_metrics = true;
    }
  }
  return std::move(*settings);
}

void SetUpSampling(StartupServices& s, const config::CommonOptions& c) {
  if (auto r = sampling::SetQueryCommentPattern(c.query_comment_pattern); !r)
    log::Fatal(r.error().message());
  const std::string line = config::SamplingModeLine(
      {c.disable_sampling, c.dyn_sample_text, c.disable_sampling_text, c.security_gateway});
  if (!line.empty()) log::Println(line);
  s.security_gateway = NewSecurityGateway(c);
  // Filled in only together with a client, so when sampling is disabled it stays unset even if the
  // option names a gateway.
  if (s.security_gateway) s.security_gateway_uri = c.security_gateway;
  // Both patterns are built once at start-up, so a bad one is reported now and not when queries
  // are already being sampled.
  auto filter =
      sampling::filter::pattern::New(c.query_whitelist_pattern, c.query_blacklist_pattern);
  if (!filter) log::Fatal(filter.error().message());
  s.pattern_filter = *filter;
}

}  // namespace

// Returns a plain DialSetup when the binding is empty, does not parse, or joins no other process's
// namespace; otherwise one whose two hooks work inside the joined namespace. A namespace that
// cannot be set up is fatal.
mssql::DialSetup SetUpBinding(std::string& binding) {
  if (binding.empty()) return {};
  auto parsed = hostproc::ParseBindings(binding);
  if (!parsed) return {};
  hostproc::Init();
  if (!hostproc::SetupNetNamespace(*parsed)) log::Fatalln("invalid binding namespace", binding);
  // The caller's option is overwritten: from here on it holds only the bind list. The starting
  // line in ApplyStartupSettings is logged earlier and so shows the text as configured.
  binding = parsed->BindList();
  if (hostproc::Default().JoinedPid() == 0) return {};
  mssql::DialSetup dial;
  // The result of entering is held until the lambda returns, so it spans the whole of body. If
  // entering fails, body is not run and the caller gets the error.
  dial.run_inside = [](const std::function<void()>& body) -> base::Result<void> {
    auto inside = hostproc::EnterNetNamespace();
    if (!inside) return std::unexpected(inside.error());
    body();
    return {};
  };
  dial.wrap_dialer = [](std::shared_ptr<tds::Dialer> inner) -> std::shared_ptr<tds::Dialer> {
    return std::make_shared<hostproc::NamespaceDialer>(std::move(inner), hostproc::Default());
  };
  return dial;
}

// A null result means that no gateway is used; sampling off, sample text off or an empty address
// is each enough for that.
std::shared_ptr<api::sgclient::Client> NewSecurityGateway(const config::CommonOptions& c) {
  if (c.disable_sampling || c.disable_sampling_text || c.security_gateway.empty()) return nullptr;
  return api::sgclient::NewClient("", c.security_gateway);
}

StartupServices ApplyStartupSettings(config::Config& cfg, config::AgentOptions& opts,
                                     StartupHooks hooks) {
  StartupServices s;
  auto& c = opts.common;
  auto& q = opts.query;
  // Copied before the configuration fetch, so the fetch, the lock, the check-in and the tag syncer
  // all work with one and the same id.
  const uint64_t host = q.host_id;
  const std::string version = cfg.Version.String();

  if (c.api_token.empty()) log::FatalExitln(base::kExitNoApiToken, "api-token flag required.");
  s.api = api::NewClient(c.api_token, c.api_uri);
  s.senders = std::make_shared<health::ApiClientSenders>(*s.api);
  // The signal handler has run since the process started; from here on a
  // signal tells the service and runs the cleanup, even while the steps
  // below (the configuration fetch, logging, the lock) are still under way.
  SetShutdownTargets({s.senders, host, std::move(hooks.extra)});
  // Proxy and certificate settings have to be in place before the configuration fetch below goes
  // out.
  if (auto r = net::NetSetup(c.proxy_uri, c.override_os_certs, c.skip_certs); !r) {
    log::FatalExitln(base::kExitNetwork, "bad proxy:", r.error());
  }
  if (c.fetch_config) FetchConfig(cfg, *s.api, host);
  config::ClampSampleLengths(q.max_sample_length, q.max_important_sample_length);
  // Comes before the configuration report, the check-in and the start-up event, so a dry run
  // already applies to them.
  s.api->SetReadOnly(q.dry_run);
  // Only a raw pointer is handed over, here and to the check-in calls below. The shutdown targets
  // set above share ownership and are never freed, which keeps the senders alive.
  health::action::SetDefaults(s.senders.get(), host);

  // Names both the log and the lock, so agents with different names or host ids can share the same
  // directories.
  const std::string name_and_host = config::NameAndHost(cfg.Name, host);
  SetUpLogging(c, name_and_host);
  log::SetLevel(q.log_level);
  s.api->SetLog([](const std::string& line) { log::Warn(line); });

  // Taken after logging is set up, so that a lock failure reaches the configured log, and before
  // the check-in, so that a second instance ends without announcing itself.
  s.lock_fd = TakeProcessLock(c, name_and_host);
  if (c.tags_sync_mode != "merge" && c.tags_sync_mode != "mirror") {
    log::Fatalf("Illegal value for --tags-sync-mode: %q", c.tags_sync_mode);
  }
  // Values the later steps cannot run with are refused here, while nothing
  // has been sent yet, rather than when the step that uses them runs: the
  // query comment needs the first tag delimiter, and the digest queue's
  // capacity is allocated whole.
  if (q.tag_delimiters.String().empty()) {
    log::Fatalf("Illegal value for --tag-delimiters: %q", q.tag_delimiters.String());
  }
  (void)queries::MustLruCapacity(c.max_query_slots);
  log::Printf("%s version %s on host %d starting (binding %s), sending to %v and %s", cfg.Name,
              version, host, c.binding, ListText(RedactedURLs(c.aggr_uri.Items())),
              net::RedactedURL(c.api_uri));

  s.dyn_listener = std::make_unique<DynSampleTextListener>(c.dyn_sample_text);
  StartDynSampleTextListener(*s.dyn_listener);
  // 14: the standard signal handler is already running (see above).

  if (c.fetch_config) ReportConfig(cfg, *s.api, host);
  if (!c.profiling.empty()) StartProfilingTask(c.profiling, s.api, host, cfg.Name);

  // Has to precede Send, which is passed nothing but the host.
  health::checkin::Setup(cfg.Name, version, cfg.BuildVersion, s.senders.get());
  health::checkin::Send(host);
  health::checkin::SendStartupEvent(s.senders.get(), host, cfg.Name, version);

  s.aggr_uris = config::ReplaceRunDir(c.aggr_uri.Items(), c.run_dir);
  s.query_comment = mssql::AgentQueryComment(q.tag_delimiters.String());

  task::robustly::RunOptions robust;
  robust.rate_limit = c.robust_rate;
  robust.timeout = c.robust_timeout;
  robust.retry_delay = base::Duration(0);
  robust.print_stack = true;
  robust.logger = [](std::string_view text) { log::Warn(std::string(text)); };
  s.runner = robust;

  ApplyWhitelist(c.sample_text_whitelist);
  // This assignment replaces the whole of s.dial, so the query comment can only be added after it.
  s.dial = SetUpBinding(c.binding);
  // Every pooled connection marks its session setup like the agent's queries.
  s.dial.query_comment = s.query_comment;
  s.digest = DigestSettings(opts);
  SetUpSampling(s, c);
  // An empty option stays empty. Otherwise the path worked out for this host is written back, and
  // the options and s hold the same one.
  if (!c.credentials_file.empty()) {
    c.credentials_file = config::CredentialsFilePath(c.credentials_file, host, config::kHostType);
  }
  s.credentials_file = c.credentials_file;

  s.ticker = polytick::New(base::Clock::Real(), std::chrono::seconds(1), std::chrono::seconds(1));
  // The sync mode was checked above, so only "merge" or "mirror" gets this far.
  s.tag_syncer =
      api::tagsync::NewSyncer(host, s.ticker->Subscribe("TagSyncer"), s.api, c.tags_sync_mode);
  api::tagsync::AddHostTags(*s.tag_syncer, c.host_tags.Items());

  // The SQL Server agent's own settings (the digest ones were built with
  // the others above).
  auto memory = config::ClampDeadlocksSessionMemory(opts.mssql.deadlocks_session_memory);
  // A value that had to be adjusted gives a warning and start-up goes on; the adjusted value goes
  // into both the options and s, so the two agree.
  if (memory.warning) log::Warnln(*memory.warning);
  opts.mssql.deadlocks_session_memory = memory.kb;
  s.deadlocks_session_memory = memory.kb;
  return s;
}

}  // namespace zi::agent
