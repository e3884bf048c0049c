#include "mssql/connect_db.h"

#include <atomic>
#include <thread>
#include <vector>

#include "api/client.h"
#include "base/uptime.h"
#include "health/checkin.h"
#include "health/features.h"
#include "log/current_error.h"
#include "log/fatal.h"
#include "log/log.h"
#include "mssql/endpoints.h"
#include "tds/db.h"
#include "telemetry/ts.h"

namespace zi::mssql::metricagent {

namespace {

std::atomic<uint64_t> connect_calls{0};

constexpr std::string_view kAssertCondition = "agent.db.connection";
constexpr std::string_view kCredentialTypeHeader = "X-Kx-Meta-Credential-Type";

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Posts one assert record about the database connection.
std::optional<base::Error> PostAssert(const ConnectEnv& env, bool passed, std::string_view severity,
                                      std::string message) {
  if (env.api == nullptr) return base::Error("no service API client");
  api::Assert a;
  a.host = env.host_id;
  a.check_ts = telemetry::ts::Now(*env.clock);
  a.condition = std::string(kAssertCondition);
  a.message = std::move(message);
  a.passed = passed;
  a.severity = std::string(severity);
  api::Outcome o = env.api->Asserts().Report({a});
  return o.error;
}

// The credentials the file offers for this host before the API is asked.
struct FileSelection {
  std::optional<Creds> creds;
  std::vector<std::string> sources;
};

FileSelection SelectFileCreds(const CredsFile& file, const std::string& binding) {
  FileSelection out;
  if (file.error) {
    out.sources.push_back("[file] " + file.error->message());
    return out;
  }
  if (file.container.Len() == 0) return out;
  out.sources.push_back(base::Sprintf("[file] %d credentials", file.container.Len()));
  if (!binding.empty()) {
    size_t start = 0;
    while (start <= binding.size()) {
      size_t comma = binding.find(',', start);
      if (comma == std::string::npos) comma = binding.size();
      std::string item = binding.substr(start, comma - start);
      start = comma + 1;
      auto hp = GetHostPortFromBinding(item);
      if (!hp) {
        out.sources.push_back(base::Sprintf("invalid binding %q", item));
        continue;
      }
      if (auto found = file.container.GetCredsForHostPort(*hp)) {
        out.sources.push_back(
            base::Sprintf("[file] binding %s:%s matches %s", hp->host, hp->port, KeyList(*found)));
        out.creds = std::move(found);
        break;
      }
    }
  }
  if (!out.creds) {
    if (auto found = file.container.GetCredsForHostPort(HostPort{"", ""})) {
      out.sources.push_back("[file] using catch-all " + KeyList(*found));
      out.creds = std::move(found);
    }
  }
  return out;
}

}  // namespace

base::Duration CredentialFetchWait(uint64_t n) {
  if (n < 2) return base::Duration(0);
  uint64_t i = std::min<uint64_t>(n - 2, kCredentialFetchBackoff.size() - 1);
  return kCredentialFetchBackoff[i];
}

uint64_t ConnectToDBCalls() { return connect_calls.load(); }

void internal::ResetConnectToDBCalls() { connect_calls.store(0); }

Connected ConnectToDB(const ConnectEnv& env, Connector& connector, const Creds& base_creds,
                      base::Signal& cancel) {
  if (env.clock == nullptr || env.checkins == nullptr || (env.fetch_config && env.api == nullptr)) {
    throw base::Fault(
        "ConnectToDB: clock, check-in table and (with fetch-config) API client are required");
  }
  base::Clock& clock = *env.clock;
  const bool first_call = connect_calls.fetch_add(1) == 0;
  std::shared_ptr<health::checkin::State> state =
      env.checkins->StartWithTimeout("connectToDB", base::Duration(0));
  log::CurrentError reporter(clock, std::chrono::minutes(10), true, "ConnectToDB: ");
  auto uptime = [&]() -> uint32_t { return env.uptime ? env.uptime() : base::uptime::Get(); };

  const CredsFile file = NewCredsContainer(env.credentials_file);
  FileSelection selection = SelectFileCreds(file, env.binding);
  std::optional<Creds>& file_creds = selection.creds;
  const std::vector<std::string> file_sources = selection.sources;

  uint64_t waits = 0;  // requests (or paced attempts) so far in this call; drives the back-off
  std::string last_logged;
  // Waits before the next request; false when cancelled.
  auto backoff = [&]() -> bool {
    waits++;
    base::Duration d = CredentialFetchWait(waits);
    if (d <= base::Duration(0)) return true;
    return !cancel.WaitFor(clock, d);
  };
  auto cancelled = [&]() -> Connected {
    state->Exit();
    return {};
  };

  for (bool first_attempt = true;; first_attempt = false) {
    // The sources of this attempt: what the file gave (fixed for the call)
    // and what the service API answered this time.
    std::vector<std::string> sources = file_sources;
    if (env.fetch_config && !first_attempt) {
      state->Unfinished("");
      if (env.db_feature) {
        env.db_feature->SetStateExtra(health::features::ServiceState::kSetupRequired,
                                      health::features::ServiceStateSeverity::kError,
                                      "Can't connect to DB; check credentials");
      }
    }
    if (!env.fetch_config) {
      // Only root credentials that could not be set up come back for
      // another attempt; pace attempts like credential requests instead of
      // spinning (the first one goes at once).
      if (!backoff()) return cancelled();
    }

    std::optional<Creds> api_creds;
    if (env.fetch_config) {
      for (;;) {
        if (!backoff()) return cancelled();
        std::map<std::string, std::string> got;
        api::Outcome o = env.api->Hosts().GetCredentials(env.host_id, connector.HostType(), &got);
        if (o.ok()) {
          if (got.empty()) break;
          std::string type = o.response ? o.response->Header(kCredentialTypeHeader) : "";
          sources.push_back(base::Sprintf("[api] %s %s", type, KeyList(got)));
          got["source"] = type;
          got["source_db"] = Get(got, "db");
          const std::string& host = Get(got, "host");
          const std::string& port = Get(got, "port");
          if (!host.empty() && !port.empty()) {
            if (auto found = file.container.GetCredsForHostPort(HostPort{host, port})) {
              sources.push_back(
                  base::Sprintf("[file] API %s:%s matches %s", host, port, KeyList(*found)));
              if (!file_creds) file_creds = Creds{};
              for (auto& [k, v] : *found) (*file_creds)[k] = v;
            }
          }
          api_creds = std::move(got);
          break;
        }
        const int status = o.response ? o.response->status_code : 0;
        if (status == 404 && file_creds) {
          sources.push_back("[api] no creds");
          break;
        }
        if (o.response) {
          reporter.Update(base::Error(
              base::Sprintf("HTTP %d can't get credentials: %s", status, o.error->message()),
              o.error->kind(), status));
        } else {
          reporter.Update(*o.error);
        }
        if (status == 404 || status == 200) break;
      }
    }

    Creds merged;
    if (file_creds) {
      merged = api_creds ? *api_creds : Creds{};
      for (auto& [k, v] : *file_creds) merged[k] = v;
      merged["source"] = "file";
    } else if (api_creds) {
      merged = *api_creds;
    }
    Creds candidate = merged.empty() ? base_creds : merged;

    if (Get(candidate, "source") != "environment" && Get(candidate, "root") == "true") {
      auto setup = connector.SetupUser(candidate, env.binding);
      if (!setup) {
        log::Warnln(setup.error());
        if (auto err = PostAssert(
                env, false, "warn",
                base::Sprintf("Could not setup monitoring-user using provided root credentials: %s",
                              setup.error().message()))) {
          log::Warnln("error sending connection assert:", *err);
        }
        continue;
      }
      candidate = std::move(*setup);
      api::Outcome o;
      if (env.api != nullptr) {
        o = env.api->Hosts().SetCredentials(env.host_id, connector.HostType(), candidate);
      } else {
        o.error = base::Error("no service API client");
      }
      const int status = o.response ? o.response->status_code : 0;
      if (!o.ok() || (status != 200 && status != 204)) {
        if (o.error) {
          log::Warnf("error setting monitoring user credentials in the API (http status %d): %v",
                     status, *o.error);
        } else {
          log::Warnf("error setting monitoring user credentials in the API (http status %d): %v",
                     status, "<nil>");
        }
        continue;
      }
    }

    std::string joined = Join(sources, ", ");
    if (first_call && joined != last_logged) {
      log::Println("credentials sources:", joined);
      log::Debugf("base credentials: %s", MaskedRendering(candidate));
      last_logged = joined;
    }

    Attempt attempt = connector.TryConnecting(candidate, env.binding);
    if (attempt.db) {
      state->Ok();
      if (env.db_feature) env.db_feature->SetState(health::features::ServiceState::kOk);
      PostAssert(env, true, "warn", "Connected to the database successfully.");
      state->Exit();
      if (first_call) {
        health::checkin::Table* table = env.checkins;
        const uint64_t host = env.host_id;
        auto task = [table, host] { table->Send(host); };
        if (env.spawn) {
          env.spawn(task);
        } else {
          std::thread(task).detach();
        }
      }
      return {std::move(attempt.db), std::move(attempt.creds)};
    }
    const base::Error err =
        attempt.error ? *attempt.error : base::Error("EOF", base::ErrorKind::kClosed);

    if (!env.fetch_config) {
      std::string text = base::Sprintf("cannot connect to db @ {%s} + {%s} : %v",
                                       LoggingDSN(candidate, true), env.binding, err);
      if (env.fatal) {
        env.fatal(2, text);
        return cancelled();
      }
      log::FatalExitf(2, "%s", text);
    }

    const bool have_merged = !merged.empty();
    if (uptime() > 300 || (have_merged && Get(merged, "source") != "environment")) {
      std::string message =
          have_merged
              ? base::Sprintf("Could not connect to database using provided %s credentials: %s",
                              Get(merged, "source"), err.message())
              : std::string("Did not find any credentials for connecting to the database.");
      if (auto perr = PostAssert(env, false, "crit", std::move(message))) {
        log::Warnln("error sending connection assert:", *perr);
      }
    }
  }
}

}  // namespace zi::mssql::metricagent
