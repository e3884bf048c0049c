// The agent under faults of its peers, each run checked on what the
// aggregator sink and the test service API received and on the agent's log:
// the SQL Server killed and restarted on the same port, one query stalling
// past the statement deadline, the service API failing, hanging and
// redirecting, the aggregator's Unix socket removed and recreated, a
// shutdown signal while a cleanup stage cannot finish, SIGHUP with a second
// agent refused the lock, and a log file that can no longer grow.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <ctime>
#include <set>

#include "agent_harness.h"

namespace {

using namespace std::chrono_literals;
using zi::e2e::AgentHarness;
using zi::e2e::Json;
using zi::e2e::kFakes;

constexpr const char* kUserConnections = "mssql.perf_counters.general_statistics.user_connections";
constexpr const char* kWaitingTasks = "mssql.waiting_tasks.count";
constexpr const char* kFeaturesPath = "/api/v2/hosts/17/agents/zi-zadez-ovurevo/features";
constexpr const char* kSamplesPath = "/api/v2/queries/samples";
constexpr const char* kDigestsPath = "/api/v2/queries";
constexpr const char* kEventsPath = "/api/v2/events";
constexpr const char* kDeadlocksPath = "/api/v2/queries/deadlocks";
const std::string kDemo = kFakes + "/scenarios/demo.json";

Json Demo() { return Json::parse(zi::e2e::ReadText(kDemo)); }

// The scenario entry whose pattern contains `pattern`.
Json& Entry(Json& scenario, const std::string& pattern) {
  for (auto& q : scenario["queries"]) {
    if (q.value("regex", "").find(pattern) != std::string::npos) return q;
  }
  ADD_FAILURE() << "no scenario entry for " << pattern;
  static Json none;
  return none;
}

// The state of feature `name` in a features publication, or "".
std::string FeatureState(const Json& request, const std::string& name) {
  auto list = Json::parse(request.value("body", ""), nullptr, false);
  if (!list.is_array()) return "";
  for (const auto& f : list) {
    if (f.is_object() && f.value("name", "") == name) return f.value("state", "");
  }
  return "";
}

std::function<bool(const Json&)> FeatureIs(const std::string& name, const std::string& state) {
  return [name, state](const Json& r) {
    return r["method"] == "POST" && r["path"] == kFeaturesPath && FeatureState(r, name) == state;
  };
}

class FaultsTest : public AgentHarness {
 protected:
  std::string WriteScenario(const Json& scenario) {
    const std::string path = dir_ + "/scenario.json";
    std::ofstream(path) << scenario.dump();
    return path;
  }
  // The SQL Server with `scenario`, a UDP sink, and the agent with `extra`.
  void StartAll(const std::string& scenario, const std::vector<std::string>& extra = {}) {
    tds_port_ = StartSqlServer(scenario);
    ASSERT_GT(tds_port_, 0);
    const int sink_port = StartUdpSink();
    ASSERT_GT(sink_port, 0);
    std::vector<std::string> args = {"--aggr-uri=127.0.0.1:" + std::to_string(sink_port),
                                     "--credentials-file=" + WriteCreds(tds_port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    StartAgent(args);
  }
  // SIGTERM (or `sig`): the agent ends with 0 well within its budget and
  // logs one exit line holding `marks`.
  void ExpectExit(const std::string& marks, int sig = SIGTERM) {
    auto [code, took] = StopAgent(sig);
    EXPECT_EQ(code, 0) << Log();
    EXPECT_LT(took, 10s) << "the shutdown budget is 5.5 s";
    const std::string log = Log();
    EXPECT_NE(log.find(marks), std::string::npos) << log;
    EXPECT_EQ(log.find("[FATAL]"), std::string::npos) << log;
  }

  int tds_port_ = 0;
};

// The server goes away without a word and comes back on the same port with
// the same start time: the same server, so the agent keeps running (only a
// changed start time is a restart that ends it). Collection resumes, and a
// feature mirroring a collector shows the outage and the recovery.
TEST_F(FaultsTest, SqlServerKilledAndRestartedOnTheSamePort) {
  StartAll(kDemo);
  ASSERT_TRUE(WaitForObservation(kUserConnections, 30s));

  KillSqlServer();
  ASSERT_TRUE(WaitForLog("getProcesslist error", 15s)) << Log();
  // The first publication of the features (15 s after start) comes during
  // the outage.
  auto down = WaitForRequest(FeatureIs("DB Processlist", "TemporaryFailure"), 30s);
  ASSERT_TRUE(down.has_value()) << Log();
  // The connection feature speaks of the connection step, which succeeded;
  // only the collectors' states say that the server is gone.
  EXPECT_EQ(FeatureState(*down, "DB Connection"), "Ok");

  const auto restarted_at = std::time(nullptr);
  const size_t sink_mark = ObservationCount();
  ASSERT_EQ(StartSqlServer(kDemo, tds_port_), tds_port_);
  auto back = WaitForObservation(kUserConnections, 20s, sink_mark);
  ASSERT_TRUE(back.has_value()) << Log();
  EXPECT_GE(back->value("ts", 0L), restarted_at - 1);
  auto up = WaitForRequest(FeatureIs("DB Processlist", "Ok"), 30s, down->value("seq", 0u) + 1);
  ASSERT_TRUE(up.has_value()) << Log();
  EXPECT_EQ(FeatureState(*up, "DB Connection"), "Ok");
  EXPECT_EQ(Log().find("MSSQL server restart or failover"), std::string::npos);

  ExpectExit("exiting on terminated [event:sent] [extra:clean]");
}

// The fourth performance-counter query is never answered: the statement
// deadline (30 s) cancels it, the other collectors go on meanwhile, and the
// next pass of the stalled one is answered again.
TEST_F(FaultsTest, QueryStalledPastTheDeadlineIsCancelledAndTheTaskRecovers) {
  Json scenario = Demo();
  Json& counters = Entry(scenario, "dm_os_performance_counters");
  const Json answer = {{"results", counters["results"]}};
  Json stalled = answer;
  stalled["delay"] = 600;
  counters["sequence"] = {answer, answer, answer, stalled, answer};
  StartAll(WriteScenario(scenario));
  ASSERT_TRUE(WaitForObservation(kUserConnections, 30s));

  auto timed_out = WaitForLog("statement timed out after 30s", 50s);
  ASSERT_TRUE(timed_out.has_value()) << Log();
  EXPECT_NE(timed_out->find("getOsPerformanceCounters error"), std::string::npos) << *timed_out;
  EXPECT_NE(timed_out->find("cancelled, connection closed"), std::string::npos) << *timed_out;

  // The counter's observations resume after a gap of about the deadline,
  // and the other collectors kept reporting through the gap.
  long gap_from = 0, gap_to = 0;
  for (int i = 0; i < 150 && gap_to == 0; ++i) {
    long prev = 0;
    for (const auto& line : sink_lines_->Lines()) {
      auto o = Json::parse(line, nullptr, false);
      if (!o.is_object() || o.value("name", "") != kUserConnections) continue;
      const long ts = o.value("ts", 0L);
      if (prev != 0 && ts - prev >= 25) {
        gap_from = prev;
        gap_to = ts;
        break;
      }
      prev = ts;
    }
    if (gap_to == 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(gap_to, 0) << "the stalled collector never reported again\n" << Log();
  std::set<long> waits_during_gap;
  for (const auto& line : sink_lines_->Lines()) {
    auto o = Json::parse(line, nullptr, false);
    if (!o.is_object() || o.value("name", "") != kWaitingTasks) continue;
    const long ts = o.value("ts", 0L);
    if (ts > gap_from && ts < gap_to) waits_during_gap.insert(ts);
  }
  EXPECT_GE(waits_during_gap.size(), 20u) << "other collectors stopped during the stall";
  ExpectExit("exiting on terminated [event:sent] [extra:clean]");
}

// A scenario that keeps producing work for the service: a new statement in
// the process list every 3 s (a new digest and a new sample), and a setting
// that changes every 2 s (an event and a variables update).
Json BusyServiceScenario() {
  Json scenario = Demo();
  Json& processlist = Entry(scenario, "d\\.name FROM sys\\.dm_exec_connections");
  Json& rows = processlist["results"][0]["rows"];
  for (int k = 0; k < 20; ++k) {
    Json row = rows[1];  // a running request
    row[1] = 70 + k;
    row[7] = nullptr;  // no plan
    // Letters, not digits: a digest keeps them, so each is a new family.
    row[11] =
        "SELECT v FROM fault_phase_" + std::string(1, static_cast<char>('a' + k)) + " WHERE id = 1";
    rows.push_back({{"values", row}, {"period", 1000000}, {"between", {3 * k, 3 * k + 3}}});
  }
  Json& vars = Entry(scenario, "sys\\.configurations UNION")["results"][0]["rows"];
  for (auto& row : vars) {
    if (row.is_array() && row[0] == "cost threshold for parallelism") {
      row = {{"values", {"cost threshold for parallelism", {{"type", "int"}, {"value", 5}}}},
             {"period", 4},
             {"between", {0, 2}}};
    }
  }
  vars.push_back({{"values", {"cost threshold for parallelism", {{"type", "int"}, {"value", 6}}}},
                  {"period", 4},
                  {"between", {2, 4}}});
  return scenario;
}

// The ids of every digest in PUT /queries requests of `requests`.
std::set<std::string> DigestIds(const Json& requests) {
  std::set<std::string> ids;
  for (const auto& r : requests) {
    if (r["method"] != "PUT" || r["path"] != kDigestsPath) continue;
    auto list = Json::parse(r.value("body", ""), nullptr, false);
    if (!list.is_array()) continue;
    for (const auto& q : list) ids.insert(q.value("id", ""));
  }
  return ids;
}

// The service answers 500, then hangs, then redirects, then recovers.
// Samples and events of the bad time are lost by design (and logged);
// digests wait and are all delivered once the service answers.
TEST_F(FaultsTest, ServiceApiFailingHangingAndRedirectingThenRecovering) {
  auto with = [](Json rule) {
    Json rules = AgentHarness::BaseRules();
    for (const char* method : {"POST", "PUT"}) {
      Json r = rule;
      r["method"] = method;
      r["path_prefix"] = "/api/v2/";
      rules.push_back(r);
    }
    return rules;
  };
  auto is_event = [](const Json& r) {
    return r["path"] == kEventsPath &&
           r.value("body", "").find("Database Configuration Change") != std::string::npos;
  };
  api_.SetRules(with({{"status", 500}}));
  StartAll(WriteScenario(BusyServiceScenario()));

  // Failing with 500.
  ASSERT_TRUE(WaitForRequest(Is("POST", kSamplesPath), 30s)) << Log();
  ASSERT_TRUE(WaitForRequest(Is("PUT", kDigestsPath), 30s)) << Log();
  ASSERT_TRUE(WaitForRequest(is_event, 30s)) << Log();
  EXPECT_TRUE(WaitForLog("500 Internal Server Error", 5s)) << Log();

  // Hanging: one request of each sender is held, then let go.
  const size_t hang_seq = NextSeq();
  api_.SetRules(with({{"hang", true}}));
  ASSERT_TRUE(WaitForRequest(Is("POST", kSamplesPath), 30s, hang_seq)) << Log();
  ASSERT_TRUE(WaitForRequest(Is("PUT", kDigestsPath), 30s, hang_seq)) << Log();

  // Redirecting.
  const size_t redirect_seq = NextSeq();
  api_.SetRules(with({{"redirect", "http://127.0.0.1:1/elsewhere"}}));
  api_.Release();
  ASSERT_TRUE(WaitForRequest(Is("POST", kSamplesPath), 30s, redirect_seq)) << Log();
  ASSERT_TRUE(WaitForRequest(Is("PUT", kDigestsPath), 30s, redirect_seq)) << Log();
  ASSERT_TRUE(WaitForLog("api-client does not follow HTTP redirects", 10s)) << Log();

  // Answering again: every sender delivers.
  const size_t ok_seq = NextSeq();
  const size_t ok_log = LogSize();
  api_.SetRules(AgentHarness::BaseRules());
  ASSERT_TRUE(WaitForRequest(Is("POST", kSamplesPath), 30s, ok_seq)) << Log();
  ASSERT_TRUE(WaitForRequest(is_event, 30s, ok_seq)) << Log();
  ASSERT_TRUE(WaitForLog("created event", 10s, ok_log)) << Log();

  // Every digest offered while the service failed reaches it afterwards.
  std::set<std::string> failed;
  for (const auto& r : api_.Requests(0, 0)) {
    if (r.value("seq", 0u) < ok_seq) failed.merge(DigestIds(Json::array({r})));
  }
  ASSERT_FALSE(failed.empty());
  std::set<std::string> missing = failed;
  for (int i = 0; i < 100 && !missing.empty(); ++i) {
    for (const auto& id : DigestIds(RequestsFrom(ok_seq))) missing.erase(id);
    if (!missing.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << failed.size()
                               << " digests never delivered\n"
                               << Log();

  const std::string log = Log();
  EXPECT_NE(log.find("error sending event to API:"), std::string::npos) << log;
  EXPECT_NE(log.find("samples to API:"), std::string::npos) << log;
  ExpectExit("exiting on terminated [event:sent] [extra:clean]");
}

// The aggregator restarts: its socket disappears, then a new one is made
// at the same path. The failed writes are counted and the sender
// reconnects.
TEST_F(FaultsTest, AggregatorUnixSocketRemovedAndRecreated) {
  const std::string socket_path = dir_ + "/aggr.sock";
  StartUnixSink(socket_path);
  const int tds_port = StartSqlServer(kDemo);
  ASSERT_GT(tds_port, 0);
  StartAgent({"--aggr-uri=" + socket_path, "--credentials-file=" + WriteCreds(tds_port)});
  ASSERT_TRUE(WaitForObservation(kUserConnections, 30s)) << Log();

  StopSink();
  std::filesystem::remove(socket_path);
  // Let the sender meet the missing socket for a few passes (nothing in the
  // agent's output marks a lost frame before the exit report).
  std::this_thread::sleep_for(3s);

  StartUnixSink(socket_path);
  auto back = WaitForObservation(kUserConnections, 15s);
  ASSERT_TRUE(back.has_value()) << Log();
  EXPECT_EQ(back->value("via", ""), "unix");

  ExpectExit("exiting on terminated [event:sent] [extra:clean]");
  auto report = WaitForLog("sendGobsToAggregatorStream(" + socket_path + ") (exiting):", 1s);
  ASSERT_TRUE(report.has_value()) << Log();
  const size_t at = report->find("cntWriteErrors=");
  ASSERT_NE(at, std::string::npos) << *report;
  EXPECT_GE(std::atoi(report->c_str() + at + 15), 1) << *report;
}

// A collector stuck in a query keeps the first cleanup stage (the ticker
// waiting for its subscribers) from finishing: the exit line names the
// ticker with the subscriber that never left.
TEST_F(FaultsTest, SignalWhileACollectorIsStuckNamesTheTickerStage) {
  Json scenario = Demo();
  Entry(scenario, "dm_os_performance_counters")["delay"] = 600;
  StartAll(WriteScenario(scenario));
  ASSERT_TRUE(WaitForObservation(kWaitingTasks, 30s)) << Log();
  ExpectExit(
      "exiting on terminated [event:sent] [extra:timeout:polytick.ticker{subscribers:{"
      "getOsPerformanceCounters(chClosed:true)}");
}

// A sender stuck on the service API is a subscriber of the ticker that
// never leaves: the first cleanup stage cannot finish and the exit line
// names the sender. A hanging events endpoint also holds the shutdown
// event.
TEST_F(FaultsTest, SignalWhileASenderIsStuckOnTheServiceNamesIt) {
  const struct {
    const char* name;
    std::vector<std::string> extra;
    const char* method;
    const char* path;
    bool hang_events;
    const char* marks;
  } cases[] = {
      {"samples",
       {},
       "POST",
       kSamplesPath,
       false,
       "[event:sent] [extra:timeout:polytick.ticker{subscribers:{"
       "sendQuerySamplesToAPI(chClosed:true)}"},
      {"deadlocks and events",
       {"--get-deadlocks-secs=1"},
       "PUT",
       kDeadlocksPath,
       true,
       "[event:timeout] [extra:timeout:polytick.ticker{subscribers:{"
       "sendDeadlocksToAPI(chClosed:true)}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.Reset();
    Json rules = BaseRules();
    rules.push_back({{"method", c.method}, {"path", c.path}, {"hang", true}});
    api_.SetRules(rules);
    StartAll(kDemo, c.extra);
    ASSERT_TRUE(WaitForRequest(Is(c.method, c.path), 30s)) << Log();
    if (c.hang_events) api_.AddRule({{"path", kEventsPath}, {"hang", true}});
    ExpectExit(std::string("exiting on terminated ") + c.marks);
    api_.Release();
    agent_.reset();
  }
}

// A signal while start-up waits on a service API call that never returns
// (the first check-in, the start-up event) ends the agent within its budget.
// A hanging configuration fetch and the wait for database credentials are
// AgentRunTest's.
TEST_F(FaultsTest, SignalWhileStartUpWaitsOnAHangingServiceEndsTheAgent) {
  const struct {
    const char* path;
    const char* marks;
  } cases[] = {
      {"/api/v2/hosts/17/agents/zi-zadez-ovurevo/checkin",
       "exiting on terminated [event:sent] [extra:timeout:exitedConnectToDB]"},
      {kEventsPath, "exiting on terminated [event:timeout] [extra:timeout:exitedConnectToDB]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    api_.Reset();
    Json rules = BaseRules();
    rules.push_back({{"method", "POST"}, {"path", c.path}, {"hang", true}});
    api_.SetRules(rules);
    StartAll(kDemo);
    ASSERT_TRUE(WaitForRequest(Is("POST", c.path), 30s)) << Log();
    ExpectExit(c.marks);
    EXPECT_EQ(Log().find("authenticated with creds"), std::string::npos) << Log();
    api_.Release();
    agent_.reset();
  }
}

// SIGHUP ends the agent like the other shutdown signals. While it runs, a
// second agent for the same host is refused the process lock; once it has
// ended, the lock is free again.
TEST_F(FaultsTest, SecondAgentIsRefusedTheLockAndHangupEndsTheFirst) {
  StartAll(kDemo);
  ASSERT_TRUE(WaitForObservation(kUserConnections, 30s)) << Log();

  // An invalid tags-sync-mode is checked right after the lock: exit code 1
  // with its message shows that the lock step was passed.
  const std::vector<std::string> second = {ZI_AGENT_BINARY,
                                           "--config-file=",
                                           "--log-type=stderr",
                                           "--lock-dir=" + dir_ + "/lock",
                                           "--run-dir=" + dir_ + "/run",
                                           "--api-uri=" + api_.HttpUrl() + "/api",
                                           "--host-id=17",
                                           "--api-token=t",
                                           "--fetch-config=false",
                                           "--tags-sync-mode=bogus"};
  auto run_second = [&second] {
    zi::testing::Subprocess p(second);
    std::string err;
    while (auto line = p.ReadErrLine(30s)) err += *line + "\n";
    return std::pair{zi::e2e::ExitCode(p.Terminate()), err};
  };
  auto [refused, refused_err] = run_second();
  EXPECT_EQ(refused, 5) << refused_err;
  EXPECT_NE(refused_err.find("another instance appears to be running"), std::string::npos)
      << refused_err;

  ExpectExit("exiting on hangup [event:sent] [extra:clean]", SIGHUP);
  EXPECT_TRUE(WaitForRequest(
      [](const Json& r) {
        return r["path"] == kEventsPath &&
               r.value("body", "")
                       .find(
                           "zi-zadez-ovurevo 1.9.124 stopped: signal received "
                           "(hangup)") != std::string::npos;
      },
      5s));

  auto [after, after_err] = run_second();
  EXPECT_EQ(after, 1) << after_err;
  EXPECT_NE(after_err.find("Illegal value for --tags-sync-mode"), std::string::npos) << after_err;
}

// The log file cannot grow past 2 KiB (a file size limit, as a full disk
// would refuse writes): lines are lost, the agent is not.
TEST_F(FaultsTest, LogFileThatCannotGrowStopsNothing) {
  constexpr rlim_t kLimit = 2 * 1024;
  const std::string log_dir = dir_ + "/log";
  std::filesystem::create_directories(log_dir);
  const int tds_port = StartSqlServer(kDemo);
  const int sink_port = StartUdpSink();
  ASSERT_GT(tds_port, 0);
  ASSERT_GT(sink_port, 0);

  // The limit and the ignored SIGXFSZ are inherited by the agent only: the
  // fakes already run, and the test's own limit is put back at once.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  StartAgent({"--log-type=file", "--log-dir=" + log_dir,
              "--aggr-uri=127.0.0.1:" + std::to_string(sink_port),
              "--credentials-file=" + WriteCreds(tds_port)});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

  // The start-up lines alone fill it.
  std::string log_file;
  for (int i = 0; i < 300; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(log_dir)) {
      if (e.is_regular_file() && e.file_size() >= kLimit) log_file = e.path();
    }
    if (!log_file.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(log_file.empty()) << "the log never reached the limit";
  EXPECT_EQ(std::filesystem::file_size(log_file), kLimit);

  const size_t sink_mark = ObservationCount();
  ASSERT_TRUE(WaitForObservation(kUserConnections, 15s, sink_mark));
  auto [code, took] = StopAgent();
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(WaitForRequest(
      [](const Json& r) {
        return r["path"] == kEventsPath &&
               r.value("body", "").find("stopped: signal received (terminated)") !=
                   std::string::npos;
      },
      5s));
  EXPECT_EQ(std::filesystem::file_size(log_file), kLimit);
}

}  // namespace
