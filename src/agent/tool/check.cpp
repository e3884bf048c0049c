/*
 * Runs a one-shot self-check of the agent's set-up from the command line and turns the result into
 * an exit status. Main keeps its own flags, gives the rest to the agent's option chain, then runs
 * the steps one after another on the calling thread. Each step yields a Step, which Report masks,
 * prints or stores, and counts towards the status. The order matters: the service API step creates
 * the client and sets stored options that the login uses, and the login yields the database handle
 * for the collectors and privileges, which are skipped without it. Meanwhile Deadline's thread can
 * end the process if the whole run takes too long.
 */
#include "agent/tool/check.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/entry.h"
#include "agent/startup_settings.h"
#include "aggregator/client.h"
#include "aggregator/encoding.h"
#include "api/client.h"
#include "aws/ssm.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "config/catalogue.h"
#include "config/config.h"
#include "config/derived.h"
#include "config/startup.h"
#include "health/checkin.h"
#include "log/log.h"
#include "mssql/buffer_descriptors.h"
#include "mssql/collector.h"
#include "mssql/connect_db.h"
#include "mssql/database_metrics.h"
#include "mssql/driver.h"
#include "mssql/endpoints.h"
#include "mssql/io_pending.h"
#include "mssql/perfcounters.h"
#include "mssql/privileges.h"
#include "mssql/sysinfo.h"
#include "mssql/waits.h"
#include "net/http.h"
#include "net/url.h"
#include "telemetry/ts.h"

namespace zi::agent::check {
namespace {

constexpr std::string_view kUsage =
    "usage: zi-check [--json] [--verbose] [--login-timeout=SECONDS] [--timeout=SECONDS]\n"
    "                [AGENT OPTIONS]...\n"
    "  Reads the agent's options, environment and configuration files, then checks the\n"
    "  service API, the database login, every collector, the login's privileges and the\n"
    "  aggregator once each. Exit status 0 when every step passed, 1 otherwise.\n"
    "  --login-timeout: how long to wait for credentials (default 30 s); --timeout: the\n"
    "  whole check's limit (default 120 s). The agent's options: zi-zadez-ovurevo --help.\n";

// The two limits overlap: the login's starts when CheckLogin connects, while the total has been
// running since before the options were read. A login limit longer than what is left of the total
// is therefore never reached.
constexpr int kDefaultLoginTimeoutSeconds = 30;
constexpr int kDefaultTimeoutSeconds = 120;

// Owns its name as a string, so a metric stays valid after the sample it was copied from is gone.
struct Metric {
  std::string name;
  char type;
  double value;
};

// Outcome starts as kOk, so a check function sets it only on the paths that fail. A skipped step
// does not make the run fail.
struct Step {
  std::string name;
  enum class Outcome { kOk, kFail, kSkip } outcome = Outcome::kOk;
  std::string text;  // what was found, or why the step failed or was skipped
  std::vector<std::string> notes;
  // Unset for steps that gather no metrics and for collectors that failed. An empty list means a
  // collector passed with nothing to send, which JSON shows as [] rather than as a missing key.
  std::optional<std::vector<Metric>> metrics;
};

std::string_view OutcomeName(Step::Outcome o) {
  switch (o) {
    case Step::Outcome::kOk:
      return "ok";
    case Step::Outcome::kFail:
      return "FAIL";
    case Step::Outcome::kSkip:
      return "skip";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new outcome is left out of the switch.
  return "?";
}

// Error texts come from peers; a step's reason stays on one line.
std::string OneLine(std::string s) {
  // Each character is replaced one for one, so the length stays the same: "a\r\nb" becomes "a",
  // two spaces, "b".
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return s;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

std::string ValueText(double v) {
  // Plain decimals, as the plain wire encoding writes them.
  char buf[400];
  // Without a precision, to_chars writes the shortest digits that read back as the same double:
  // 0.1 gives "0.1" and 1e21 gives a 1 with 21 zeros. The largest doubles have 309 digits before
  // the point, hence the large buffer. No terminator is written, so the string ends at r.ptr.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "?";
  return std::string(buf, r.ptr);
}

// Prints each step as it finishes (text mode) and keeps them for the JSON
// document and the exit status.
class Report {
 public:
  Report(bool json, std::ostream& out, std::ostream& err) : json_(json), out_(out), err_(err) {}

  // A text that must never show (a password, the API token).
  void AddSecret(const std::string& secret) {
    // Masking applies only to steps added afterwards, so a secret has to be registered before the
    // step whose text may contain it. Main does this with the login's passwords.
    if (!secret.empty()) secrets_.push_back(secret);
  }

  // Masks before anything is written or stored, so the error line, the printed step and the later
  // JSON document all carry the same masked text. Notes keep their line breaks here; Print
  // flattens them for the terminal.
  void Add(Step step) {
    step.text = Masked(OneLine(std::move(step.text)));
    for (std::string& n : step.notes) n = Masked(std::move(n));
    // Failures go to err_ in JSON mode too, which leaves out_ holding nothing but the document.
    // Once set, failed_ is not cleared by later steps that pass.
    if (step.outcome == Step::Outcome::kFail) {
      failed_ = true;
      err_ << "zi-check: " << step.name << ": " << step.text << std::endl;
    }
    if (!json_) Print(step);
    steps_.push_back(std::move(step));
  }

  bool Failed() const { return failed_; }

  // Call once, after the last Add: the JSON document is built here from all the stored steps,
  // whereas text mode has already printed them and needs only the verdict.
  void Finish() {
    if (!json_) {
      out_ << (failed_ ? "some checks failed" : "all checks passed") << std::endl;
      return;
    }
    nlohmann::json doc;
    doc["ok"] = !failed_;
    doc["steps"] = nlohmann::json::array();
    for (const Step& s : steps_) {
      nlohmann::json j;
      j["step"] = s.name;
      j["outcome"] = std::string(OutcomeName(s.outcome));
      j["text"] = s.text;
      if (!s.notes.empty()) j["notes"] = s.notes;
      if (s.metrics) {
        j["metrics"] = nlohmann::json::array();
        for (const Metric& m : *s.metrics) {
          // The type is wrapped in a string because the JSON library would write a bare char as a
          // number.
          j["metrics"].push_back(
              {{"name", m.name}, {"type", std::string(1, m.type)}, {"value", m.value}});
        }
      }
      doc["steps"].push_back(std::move(j));
    }
    // Texts from peers may hold bytes that are not valid UTF-8. The replace handler substitutes
    // them, where the default handler would throw and lose the whole document.
    out_ << doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  }

 private:
  void Print(const Step& s) {
    // The padding to four columns lines "ok" up with "FAIL" and "skip".
    out_ << base::Sprintf("%-4s  %s: %s", OutcomeName(s.outcome), s.name, s.text) << "\n";
    for (const std::string& n : s.notes) out_ << "      " << OneLine(n) << "\n";
    if (s.metrics && !s.metrics->empty()) {
      // Four is the width of the heading "NAME", so the column never gets narrower than its title.
      size_t width = 4;
      for (const Metric& m : *s.metrics) width = std::max(width, m.name.size());
      out_ << "      " << base::Sprintf("%-*s  TYPE  VALUE", int(width), "NAME") << "\n";
      for (const Metric& m : *s.metrics) {
        // One type character and five spaces fill the same six columns as "TYPE" and its two
        // spaces, which puts the values under "VALUE".
        out_ << "      "
             << base::Sprintf("%-*s  %s     %s", int(width), m.name, std::string(1, m.type),
                              ValueText(m.value))
             << "\n";
      }
    }
    // Shows the step at once, before the next one starts and possibly blocks. It also matters
    // because Deadline ends the process with std::_Exit, which need not flush buffered output.
    out_.flush();
  }

  std::string Masked(std::string text) const { return MaskSecrets(std::move(text), secrets_); }

  std::vector<std::string> secrets_;
  const bool json_;
  std::ostream& out_;
  std::ostream& err_;
  std::vector<Step> steps_;
  bool failed_ = false;
};

// ---- the service API ----

Step CheckServiceApi(config::Config& cfg, config::AgentOptions& opts,
                     std::shared_ptr<api::Client>& api) {
  // `api` is an output that stays null only when the proxy set-up fails. On every later failure it
  // is set, and Main hands it to the login step in either case.
  Step step{.name = "service API"};
  const auto& c = opts.common;
  const uint64_t host = opts.query.host_id;
  if (auto r = net::NetSetup(c.proxy_uri, c.override_os_certs, c.skip_certs); !r) {
    step.outcome = Step::Outcome::kFail;
    step.text = "bad proxy: " + r.error().message();
    return step;
  }
  api = api::NewClient(c.api_token, c.api_uri);
  // Nothing but reads: no check-in, event or assert reaches the service.
  api->SetReadOnly(true);
  // Tested after the client is made, so the login step still gets a read-only client when the
  // token is missing.
  if (c.api_token.empty()) {
    step.outcome = Step::Outcome::kFail;
    step.text = "api-token flag required.";
    return step;
  }
  std::map<std::string, std::string> remote;
  api::Outcome got = api->Agents().GetConfig(host, cfg.Name, &remote);
  const std::string where = net::RedactedURL(c.api_uri);
  if (!got.ok()) {
    step.outcome = Step::Outcome::kFail;
    // Status 0 stands for a failure with no HTTP response, such as a refused connection; the
    // message then leaves the HTTP part out.
    const int status = got.response ? got.response->status_code : 0;
    step.text = status != 0 ? base::Sprintf("GET agent configuration from %s: HTTP %d: %s", where,
                                            status, got.error->message())
                            : base::Sprintf("GET agent configuration from %s: %s", where,
                                            got.error->message());
    return step;
  }
  // The count is taken before dyn-sample-text is erased below, so it may be one higher than the
  // number of options applied.
  step.text =
      base::Sprintf("GET agent configuration from %s: %d stored option(s)", where, remote.size());
  if (c.fetch_config) {
    // The agent applies the stored configuration the same way; sample text
    // is switched only by signal on the host itself.
    remote.erase("dyn-sample-text");
    // Has to happen before the login and collector steps, which read their options from `opts`
    // afterwards.
    cfg.SetMultipleWithSource(config::kSourceAPI, remote);
    step.text += ", applied";
  } else {
    step.text += ", not applied (fetch-config is false)";
  }
  return step;
}

// ---- the login ----

// The agent's driver, with every variation it dials recorded.
class RecordingConnector final : public mssql::metricagent::Connector {
 public:
  // One dialed variation. An empty `error` means that it logged in.
  struct Tried {
    std::string dsn;  // masked
    std::optional<std::string> error;
  };

  RecordingConnector(mssql::DialSetup dial, base::Signal& stop) : driver_(dial), stop_(stop) {
    // The opener captures `this`, so the connector must stay at one address while driver_ can
    // dial. It takes mu_ only after GetDB has returned, so a slow dial does not hold the lock. The
    // password is recorded whether or not the dial succeeded, because failure texts are reported
    // too.
    driver_.SetOpener([this, dial](const mssql::Creds& creds, bool read_only) {
      auto db = mssql::GetDB(creds, read_only, dial);
      base::MutexLock lock(mu_);
      if (!mssql::Get(creds, "pass").empty()) passwords_.push_back(mssql::Get(creds, "pass"));
      tried_.push_back({mssql::LoggingDSN(creds, true),
                        db ? std::nullopt
                           : std::optional<std::string>(mssql::ErrorTypeName(db.error()) + ": " +
                                                        db.error().message())});
      return db;
    });
  }

  std::string HostType() const override { return driver_.HostType(); }
  base::Result<mssql::Creds> SetupUser(const mssql::Creds& creds,
                                       std::string_view bindings) override {
    return driver_.SetupUser(creds, bindings);
  }
  mssql::metricagent::Attempt TryConnecting(const mssql::Creds& creds,
                                            std::string_view bindings) override {
    // The ranking is worked out before dialing so that Notes can also list variations that driver_
    // never opened. The DSNs are masked the same way as in the opener, since the two lists are
    // later matched by comparing these strings.
    std::vector<std::string> ranked;
    for (const auto& v : mssql::PrioritizedEndpointVariations(creds, bindings, {}, {})) {
      ranked.push_back(mssql::LoggingDSN(v, true));
    }
    {
      base::MutexLock lock(mu_);
      // Clears the previous round, so notes and errors describe the latest one only. passwords_ is
      // left alone, as every password used still needs masking.
      tried_.clear();
      ranked_ = std::move(ranked);
      attempted_ = true;
    }
    // mu_ must be free here, because the opener locks it during this call.
    mssql::metricagent::Attempt a = driver_.TryConnecting(creds, bindings);
    // One round is all a check needs; the agent would go on retrying.
    if (!a.db) stop_.Fire();
    return a;
  }

  // Every password dialed with, for the report's masking.
  std::vector<std::string> Passwords() {
    base::MutexLock lock(mu_);
    return passwords_;
  }

  // False means that the connection attempt ended before any round of dialing, which CheckLogin
  // reports as credentials that never arrived.
  bool Attempted() {
    base::MutexLock lock(mu_);
    return attempted_;
  }

  // One note per ranked variation: how it fared, or why it was not dialed.
  std::vector<std::string> Notes(bool connected) {
    base::MutexLock lock(mu_);
    std::vector<std::string> notes;
    size_t next = 0;  // tried_ follows the ranking, skipping pruned entries
    // Walks both lists in step. With ranking A, B, C, D and tries A (failed) and C (logged in): A
    // takes the first try; B does not match the next try, C, so it was ruled out; C takes the
    // second try; D comes after all the tries with a connection made, so it was not needed.
    for (size_t i = 0; i < ranked_.size(); ++i) {
      std::string line = base::Sprintf("variation %d %s: ", i, ranked_[i]);
      if (next < tried_.size() && tried_[next].dsn == ranked_[i]) {
        const Tried& t = tried_[next++];
        line += t.error ? "failed: " + *t.error : "logged in";
      } else if (connected && next >= tried_.size()) {
        line += "not needed";
      } else {
        line += "not dialed: an earlier failure ruled out its host or port";
      }
      notes.push_back(OneLine(std::move(line)));
    }
    return notes;
  }

  // The first failure of the round, for the step's reason.
  std::optional<std::string> FirstError() {
    base::MutexLock lock(mu_);
    for (const Tried& t : tried_) {
      if (t.error) return t.dsn + ": " + *t.error;
    }
    return std::nullopt;
  }

  std::optional<std::string> Success() {
    base::MutexLock lock(mu_);
    for (size_t i = 0; i < tried_.size(); ++i) {
      if (!tried_[i].error) {
        // Reports the position in the ranking, not among the tries, to agree with the numbers in
        // Notes: if A and C were dialed out of A, B, C, a login through C reads "variation 2".
        auto at = std::find(ranked_.begin(), ranked_.end(), tried_[i].dsn);
        return base::Sprintf("variation %d %s", size_t(at - ranked_.begin()), tried_[i].dsn);
      }
    }
    return std::nullopt;
  }

 private:
  mssql::Driver driver_;
  // Owned by CheckLogin, which declares the signal before the connector so that it outlives this
  // reference.
  base::Signal& stop_;
  base::Mutex mu_;
  std::vector<std::string> ranked_ ZI_GUARDED_BY(mu_);
  std::vector<Tried> tried_ ZI_GUARDED_BY(mu_);
  std::vector<std::string> passwords_ ZI_GUARDED_BY(mu_);
  bool attempted_ ZI_GUARDED_BY(mu_) = false;
};

// `db` is null exactly when the step failed. The passwords travel beside the step so that Main can
// register them before the step is reported.
struct Login {
  Step step;
  std::shared_ptr<tds::DB> db;
  std::vector<std::string> passwords;  // every one dialed with
};

Login CheckLogin(config::AgentOptions& opts, api::Client* api, const mssql::DialSetup& dial,
                 std::chrono::seconds timeout) {
  Login out;
  out.step.name = "login";
  auto& c = opts.common;
  const uint64_t host = opts.query.host_id;
  base::Clock& clock = base::Clock::Real();
  health::checkin::Table checkins(clock);

  mssql::metricagent::ConnectEnv env;
  env.clock = &clock;
  env.checkins = &checkins;
  env.api = api;
  env.credentials_file =
      c.credentials_file.empty()
          ? ""
          : config::CredentialsFilePath(c.credentials_file, host, config::kHostType);
  // Main has already run SetUpBinding, so this is the plain address list, no longer a namespace
  // name.
  env.binding = c.binding;
  env.fetch_config = c.fetch_config;
  env.host_id = host;
  env.uptime = [] { return uint32_t(0); };
  env.spawn = [](std::function<void()>) {};  // no check-in from a check
  std::optional<std::string> fatal;
  // Keeps the fatal text for the step's reason instead of ending the process, so the remaining
  // checks still run.
  env.fatal = [&fatal](int, const std::string& text) { fatal = text; };

  base::Signal stop;
  RecordingConnector connector(dial, stop);
  // The agent waits for credentials as long as it takes; a check gives up.
  base::Signal done;
  // Limits the whole of ConnectToDB, dialing included. If `done` fires first, WaitFor returns true
  // and the thread just ends; on a timeout it fires `stop`, which makes ConnectToDB give up.
  std::thread watchdog([&] {
    if (!done.WaitFor(clock, timeout)) stop.Fire();
  });
  mssql::metricagent::Connected conn =
      mssql::metricagent::ConnectToDB(env, connector, mssql::Creds{}, stop);
  // Must come before the join, otherwise a quick login would still wait for the full timeout.
  done.Fire();
  watchdog.join();

  out.step.notes = connector.Notes(conn.db != nullptr);
  out.passwords = connector.Passwords();
  if (conn.db) {
    conn.db->SetMaxOpenConns(mssql::kMainMaxOpenConns);
    conn.db->SetMaxIdleConns(mssql::kMainMaxIdleConns);
    out.db = conn.db;
    out.step.text = "logged in with " + connector.Success().value_or("the first variation");
    return out;
  }
  out.step.outcome = Step::Outcome::kFail;
  // Picks the most specific reason available: a recorded dial error is preferred to the fatal
  // text, and the last branch covers a round that dialed nothing and left no fatal text.
  if (!connector.Attempted()) {
    out.step.text = base::Sprintf(
        "no credentials within %d s: the service API gave no answer to the credentials request "
        "(the agent keeps asking while fetch-config is true)",
        timeout.count());
  } else if (auto first = connector.FirstError()) {
    out.step.text = "no endpoint variation logged in; " + *first;
  } else if (fatal) {
    out.step.text = *fatal;
  } else {
    out.step.text = "no endpoint variation to dial: the credentials name no host or port";
  }
  return out;
}

// ---- the collectors ----

Step RunCollector(std::unique_ptr<mssql::CollectorBody> body, tds::DB& db,
                  const mssql::CollectorEnv& base_env) {
  // Declared before the collector, whose log callback appends to it by reference. On failure the
  // first warning becomes the reason; on success all of them become notes.
  std::vector<std::string> warnings;
  mssql::CollectorEnv env = base_env;
  env.log_warnln = [&warnings](std::string_view line) { warnings.emplace_back(line); };
  env.log_debugln = [](std::string_view) {};
  env.uptime = [] { return uint32_t(0); };
  mssql::Collector collector(std::move(body), env);

  Step step{.name = collector.Name()};
  health::checkin::Table checkins(base::Clock::Real());
  auto state = checkins.StartWithTimeout(collector.Name(), base::Duration(0));
  std::optional<telemetry::Sample> sample = collector.Pass(base::Clock::Real().Now(), db, *state);
  // The verdict comes from the check-in state, read before Exit, and not from whether there is a
  // sample. A pass that returns no sample but leaves the state at kOk succeeds with 0 metrics.
  const bool failed = state->Get() != health::checkin::kOk;
  state->Exit();

  std::vector<Metric> metrics;
  if (sample) {
    for (const auto p : sample->Points)
      metrics.push_back({std::string(p.Name), char(p.Type), p.Value});
    // Sorting by name gives the report an order that does not depend on how the collector filled
    // the sample.
    std::sort(metrics.begin(), metrics.end(),
              [](const Metric& a, const Metric& b) { return a.name < b.name; });
  }
  if (failed) {
    step.outcome = Step::Outcome::kFail;
    step.text = warnings.empty() ? "the statement gave nothing usable" : warnings.front();
    return step;
  }
  step.text = base::Sprintf("%d metric(s) to send", metrics.size());
  step.notes = warnings;
  step.metrics = std::move(metrics);
  return step;
}

// ---- the privileges ----

Step CheckPrivileges(tds::DB& db, const std::string& query_comment, bool deadlocks_enabled) {
  Step step{.name = "privileges"};
  auto roles = mssql::GetRoles(db, query_comment);
  if (!roles) {
    step.outcome = Step::Outcome::kFail;
    step.text = roles.error().message();
    return step;
  }
  // Notes are added as soon as each list is known, so a step that fails further down still shows
  // what the login has.
  step.notes.push_back("roles: [" + Joined(*roles) + "]");
  // SQL Server skips permission checks for members of sysadmin, so there is no need to query
  // single permissions.
  if (mssql::IsPresentInSortedSlice(*roles, "sysadmin")) {
    step.text = "the login is a sysadmin";
    return step;
  }
  auto perms = mssql::GetPermissions(db, query_comment);
  if (!perms) {
    step.outcome = Step::Outcome::kFail;
    step.text = perms.error().message();
    return step;
  }
  step.notes.push_back("server permissions: [" + Joined(perms->server) + "]");
  step.notes.push_back("database permissions: [" + Joined(perms->database) + "]");
  // An empty string means nothing is missing; otherwise the text itself is the reason. Whether
  // deadlocks count depends on get_deadlocks_secs being above zero, as passed by Main.
  std::string missing = mssql::MissingPrivileges(*roles, *perms, deadlocks_enabled);
  if (!missing.empty()) {
    step.outcome = Step::Outcome::kFail;
    step.text = missing;
    return step;
  }
  step.text = "the login may read the server state the collectors need";
  return step;
}

// ---- the aggregator ----

Step CheckAggregator(const config::AgentOptions& opts) {
  Step step{.name = "aggregator"};
  const auto& c = opts.common;
  const std::vector<std::string> uris = config::ReplaceRunDir(c.aggr_uri.Items(), c.run_dir);
  // The sender's own count, zero: a real observation that changes no total.
  telemetry::Sample sample;
  sample.Host = opts.query.host_id;
  sample.Timestamp = telemetry::ts::Now(base::Clock::Real());
  sample.Put(aggregator::SelfMetricName(config::kAgentMetricsName), 0, telemetry::kCount);
  std::vector<aggregator::ObsView> obs;
  // The Put above supplies the observation that obs.front() relies on below, both for the plain
  // line and for the step's text.
  aggregator::Flatten(sample, obs);
  std::vector<uint8_t> bytes;
  // The bytes are encoded once, in the format the option selects, and the same bytes are offered
  // to each address in turn.
  if (c.aggr_bin_proto) {
    aggregator::EncodeFrame(sample.Host, sample.Timestamp, obs, 65000, bytes);
  } else {
    std::string line;
    aggregator::AppendPlainLine(line, sample.Host, obs.front());
    line.push_back('\n');
    bytes.assign(line.begin(), line.end());
  }

  std::vector<std::string> failures;
  // Stops at the first address that takes the write. With a, b and c where a fails and b works,
  // the step passes with the note "skipped a: ..." and c is never contacted.
  for (const std::string& uri : uris) {
    const std::string shown = net::RedactedURL(uri);
    auto client = aggregator::NewClient("auto", uri);
    if (!client) {
      failures.push_back(shown + ": " + client.error().message());
      continue;
    }
    // The result is kept across Close and tested afterwards, so the connection is closed on both
    // paths.
    auto written = (*client)->Write(std::span<const uint8_t>(bytes));
    (void)(*client)->Close();
    if (!written) {
      failures.push_back(shown + ": " + written.error().message());
      continue;
    }
    step.text = base::Sprintf(
        "one observation (%s) sent to %s%s", obs.front().name, shown,
        (*client)->IsPacketOriented() ? " as a datagram; its delivery is not acknowledged" : "");
    for (const std::string& f : failures) step.notes.push_back("skipped " + f);
    return step;
  }
  // Reached when no address worked or none was configured; the text tells the two apart.
  step.outcome = Step::Outcome::kFail;
  step.text = failures.empty() ? "no aggregator address (aggr-uri is empty)"
                               : "no usable aggregator address: " + [&] {
                                   std::string s;
                                   for (size_t i = 0; i < failures.size(); ++i)
                                     s += (i ? "; " : "") + failures[i];
                                   return s;
                                 }();
  return step;
}

// The whole check's time limit: a peer that stops answering (a statement
// the server never finishes, a service that never replies) must not hold the
// operator's terminal. On expiry the step under way is named and the process
// ends with status 1.
class Deadline {
 public:
  explicit Deadline(std::chrono::seconds limit)
      : thread_([this, limit] {
          if (done_.WaitFor(base::Clock::Real(), limit)) return;
          // Held until the process ends, so Enter cannot change the name while it is being
          // printed.
          base::MutexLock lock(mu_);
          std::cerr << "zi-check: " << step_ << ": no answer within " << limit.count() << " s"
                    << std::endl;
          // Ends the process without running destructors or exit handlers, which could wait on the
          // very step that is stuck. In JSON mode no document is written if this happens before
          // Finish.
          std::_Exit(1);
        }) {}
  ~Deadline() {
    // Wakes the thread before the join, which would otherwise last until the limit ran out and end
    // in status 1.
    done_.Fire();
    thread_.join();
  }
  // Changes only the name shown on expiry; the clock is not restarted, so all steps share one
  // limit.
  void Enter(std::string step) {
    base::MutexLock lock(mu_);
    step_ = std::move(step);
  }

 private:
  base::Signal done_;
  base::Mutex mu_;
  std::string step_ ZI_GUARDED_BY(mu_) = "options";
  // Must stay the last member: members are constructed in declaration order, and the thread uses
  // the signal, the mutex and the name as soon as it starts.
  std::thread thread_;
};

}  // namespace

// Hides each secret both as it stands and percent-encoded, the form it takes inside a URL: "p@ss"
// is also searched for as "p%40ss".
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    // An empty string is found at every position, so the replacement loop below would never end.
    if (secret.empty()) continue;
    std::string escaped;
    // Unsigned because isalnum is undefined for negative values, and so that bytes above 127 are
    // escaped as two hex digits.
    for (unsigned char c : secret) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        escaped.push_back(char(c));
      } else {
        escaped += base::Sprintf("%%%02X", int(c));
      }
    }
    for (const std::string& form : {secret, escaped}) {
      // The search resumes after the four asterisks just written. Otherwise a secret such as "*"
      // would match its own replacement for ever; in "a*b" the next search starts at the "b".
      for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 4)) {
        text.replace(at, form.size(), "****");
      }
    }
  }
  return text;
}

namespace {

// "--NAME=SECONDS" with a positive count.
std::optional<std::chrono::seconds> Seconds(std::string_view arg, std::string_view name) {
  // The caller has already matched the name and its "=", so the cut is within bounds:
  // "--timeout=90" leaves "90". Empty text, "90s", "+5", "0", negative and overflowing numbers are
  // all refused.
  std::string_view v = arg.substr(name.size() + 1);
  int secs = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size() || secs <= 0) return std::nullopt;
  return std::chrono::seconds(secs);
}

}  // namespace

int Main(int argc, char** argv) {
  bool json = false;
  bool verbose = false;
  std::chrono::seconds login_timeout(kDefaultLoginTimeoutSeconds);
  std::chrono::seconds timeout(kDefaultTimeoutSeconds);
  // The program name stays in front, since the agent's options are passed on as an ordinary
  // argument vector.
  std::vector<const char*> agent_args = {argc > 0 ? argv[0] : "zi-check"};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--json") {
      json = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a.starts_with("--login-timeout=") || a.starts_with("--timeout=")) {
      const bool login = a.starts_with("--login-timeout=");
      auto secs = Seconds(a, login ? "--login-timeout" : "--timeout");
      if (!secs) {
        // Status 2 marks a bad time limit, apart from the 1 of a failed check. Nothing has been
        // contacted at this point.
        std::cerr << "zi-check: bad " << a << "\n" << kUsage;
        return 2;
      }
      (login ? login_timeout : timeout) = *secs;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      // Anything unrecognised belongs to the agent. This includes "--timeout 90" written with a
      // space, because the tests above require the "=".
      agent_args.push_back(argv[i]);
    }
  }
  // Declared ahead of the report, the API client and the database handle, so it is destroyed after
  // them and the limit also covers their clean-up.
  Deadline deadline(timeout);

  // The agent's own option chain: the same sources in the same order. Its
  // fatal lines (a parse error, no host-id) end the check as they end the
  // agent.
  static config::Config cfg;
  // Static, like cfg, so that both outlive this function.
  static config::AgentOptions opts;
  config::SetAgentRecord(cfg, BuildVersion());
  cfg.SetParameterStoreFactory(aws::SsmParameterStoreFactory(aws::Environment::Process()));
  cfg.SetProcessArgs(int(agent_args.size()), agent_args.data());
  // Comes after the calls above, which give cfg its agent record, parameter-store factory and
  // arguments.
  config::MssqlAgentStartup(cfg, opts);
  // The library's own log lines repeat what the steps report; they show
  // only with --verbose.
  if (!verbose) log::SetLevel(log::LogLevel::kError);

  Report report(json, std::cout, std::cerr);
  report.AddSecret(opts.common.api_token);
  Step options{.name = "options"};
  options.text = base::Sprintf("%s on host %d, configuration files %q", cfg.Name,
                               opts.query.host_id, cfg.ConfigFile);
  // The agent refuses this value at start-up: its statements' marker
  // comment needs the first delimiter.
  const std::string tag_delimiters = opts.query.tag_delimiters.String();
  // When false, no login is tried and the database steps are skipped, but the service API and the
  // aggregator are still checked.
  const bool usable = !tag_delimiters.empty();
  if (!usable) {
    options.outcome = Step::Outcome::kFail;
    options.text = "Illegal value for --tag-delimiters: \"\"";
  }
  report.Add(std::move(options));

  deadline.Enter("service API");
  std::shared_ptr<api::Client> api;
  report.Add(CheckServiceApi(cfg, opts, api));

  std::shared_ptr<tds::DB> db;
  if (usable) {
    deadline.Enter("login");
    // Rewrites the binding option in place, so it has to precede CheckLogin, which copies that
    // option. An unknown namespace ends the process here.
    mssql::DialSetup dial = SetUpBinding(opts.common.binding);
    Login login = CheckLogin(opts, api.get(), dial, login_timeout);
    for (const std::string& p : login.passwords) report.AddSecret(p);
    report.Add(std::move(login.step));
    db = login.db;
  }

  mssql::CollectorEnv cenv;
  cenv.host = opts.query.host_id;
  if (usable) cenv.query_comment = mssql::AgentQueryComment(tag_delimiters);
  // Dereferences `db`, so it may be called only inside the branch below that has tested it. The
  // name is read before the body is moved away.
  auto collect = [&](std::unique_ptr<mssql::CollectorBody> body) {
    deadline.Enter(std::string(body->Name()));
    report.Add(RunCollector(std::move(body), *db, cenv));
  };
  if (db) {
    collect(std::make_unique<mssql::OsSysInfo>());
    collect(std::make_unique<mssql::OsPerformanceCounters>());
    collect(std::make_unique<mssql::WaitCategories>());
    collect(std::make_unique<mssql::IoPending>());
    const std::string buffers = opts.mssql.monitor_os_buffer_descriptors.String();
    // Any value other than "false" switches the collector on and is handed to it as it stands.
    if (buffers != "false") {
      collect(std::make_unique<mssql::BufferDescriptors>(buffers, base::Clock::Real(),
                                                         [](std::string_view) {}));
    } else {
      report.Add({.name = std::string(mssql::kBufferDescriptorsName),
                  .outcome = Step::Outcome::kSkip,
                  .text = "monitor-os-buffer-descriptors is false"});
    }
    collect(std::make_unique<mssql::DatabaseMetrics>());
    deadline.Enter("privileges");
    report.Add(CheckPrivileges(*db, cenv.query_comment, opts.mssql.get_deadlocks_secs > 0));
  } else {
    // One entry stands for all the collectors. Skips do not fail the run by themselves, but
    // without a database either the options or the login step has already failed, so the status is
    // still 1.
    report.Add(
        {.name = "collectors", .outcome = Step::Outcome::kSkip, .text = "no database connection"});
    report.Add(
        {.name = "privileges", .outcome = Step::Outcome::kSkip, .text = "no database connection"});
  }

  // Needs no database, so it runs even when the login failed.
  deadline.Enter("aggregator");
  report.Add(CheckAggregator(opts));
  report.Finish();
  return report.Failed() ? 1 : 0;
}

}  // namespace zi::agent::check
