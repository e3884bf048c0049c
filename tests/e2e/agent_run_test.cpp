// Runs the built agent against the test SQL Server, the test service API and
// the aggregator sink, all started here on loopback with system-chosen ports:
// start-up settings with their exit codes, the process lock, a full run that
// delivers every collector's metrics, check-ins, events and stored
// variables, a server restart that stops the agent through its cleanup, and
// the two ways the shutdown sequence ends (clean, and timed out while the
// agent still waits for database credentials).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/serviceapi/fake_serviceapi.h"
#include "support/base64.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using zi::testing::PortFromLine;
using zi::testing::Subprocess;

constexpr const char* kPython = "/usr/bin/python3";
const std::string kFakes = ZI_FAKES_DIR;
constexpr int kHost = 17;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class AgentRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zi-agent-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The stored configuration and the service's credentials: none, unless
    // a test says otherwise.
    api_.SetRules({{{"method", "GET"},
                    {"path_prefix", "/api/v2/hosts/17/agents/"},
                    {"json", nlohmann::json::object()}},
                   {{"method", "GET"},
                    {"path", "/api/v2/hosts/17/credentials"},
                    {"json", nlohmann::json::object()}}});
  }
  void TearDown() override {
    ::unsetenv("__KX_SUPERVISOR");
    std::filesystem::remove_all(dir_);
  }

  // Starts the test SQL Server with a scenario (the demo's by default);
  // returns its port.
  int StartSqlServer(const std::string& scenario = kFakes + "/scenarios/demo.json") {
    tds_ = std::make_unique<Subprocess>(std::vector<std::string>{
        kPython, kFakes + "/tdsserver", "--scenario", scenario, "--port", "0"});
    auto port = PortFromLine(*tds_, false, "tds port ");
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  }
  // Starts the aggregator sink on UDP; returns its port.
  int StartSink() {
    sink_ = std::make_unique<Subprocess>(
        std::vector<std::string>{kPython, kFakes + "/aggrsink", "--udp", "127.0.0.1:0"});
    auto port = PortFromLine(*sink_, true, "udp port ");
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
  }
  std::string WriteCreds(int port, const std::string& password) {
    const std::string path = dir_ + "/creds.json";
    std::ofstream(path) << nlohmann::json{
        {"host", "127.0.0.1"},
        {"port", std::to_string(port)},
        {"user", "kxmon"},
        {"pass", password}}.dump();
    return path;
  }

  std::vector<std::string> Args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {ZI_AGENT_BINARY,
                                     "--config-file=",
                                     "--log-type=stderr",
                                     "--lock-dir=" + dir_ + "/lock",
                                     "--run-dir=" + dir_ + "/run",
                                     "--api-uri=" + api_.HttpUrl() + "/api"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs the agent until it ends by itself; returns its exit code and its
  // standard error.
  std::pair<int, std::string> RunToEnd(std::vector<std::string> extra) {
    Subprocess agent(Args(std::move(extra)));
    EXPECT_TRUE(agent.Started());
    std::string err;
    while (auto line = agent.ReadErrLine(60s)) err += *line + "\n";
    return {ExitCode(agent.Terminate()), err};
  }

  // Waits (up to 30 s) for a recorded request that `match` accepts.
  std::optional<nlohmann::json> WaitForRequest(
      const std::function<bool(const nlohmann::json&)>& match) {
    for (size_t want = 1; want < 200; ++want) {
      auto requests = api_.Requests(want, 30);
      for (const auto& r : requests) {
        if (match(r)) return r;
      }
      if (requests.size() < want) return std::nullopt;  // waited in vain
      want = requests.size();
    }
    return std::nullopt;
  }

  // Reads sink observations (up to `timeout` in all) until every name of
  // `want` has been seen; returns the type letter seen for each name.
  std::map<std::string, std::string> CollectMetrics(const std::set<std::string>& want,
                                                    std::chrono::seconds timeout) {
    std::map<std::string, std::string> seen;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto line = sink_->ReadOutLine(5s);
      if (!line) continue;
      auto o = nlohmann::json::parse(*line, nullptr, false);
      if (!o.is_object() || !o.contains("name")) continue;
      seen[o.value("name", "")] = o.value("type", "");
      bool all = true;
      for (const auto& w : want) all = all && seen.contains(w);
      if (all) break;
    }
    return seen;
  }

  std::string dir_;
  zi::fakes::FakeServiceApi api_;
  std::unique_ptr<Subprocess> tds_;
  std::unique_ptr<Subprocess> sink_;
};

TEST_F(AgentRunTest, StartupFailuresExitWithTheirCodes) {
  const struct {
    std::vector<std::string> args;
    int code;
    const char* text;
  } cases[] = {
      {{"--host-id=17"}, 3, "api-token flag required."},
      {{"--api-token=t"}, 1, "host-id flag required."},
      {{"--host-id=17", "--api-token=t", "--proxy-uri=ftp://127.0.0.1:1"}, 4, "bad proxy:"},
      {{"--host-id=17", "--api-token=t", "--fetch-config=false", "--log-type=bogus"},
       1,
       "illegal value for --log-type: bogus"},
      {{"--host-id=17", "--api-token=t", "--fetch-config=false", "--tags-sync-mode=bogus"},
       1,
       "Illegal value for --tags-sync-mode: \"bogus\""},
      {{"--host-id=17", "--api-token=t", "--fetch-config=false", "--query-comment-pattern=("},
       1,
       "Invalid query-comment-pattern regexp \"(\" : error parsing regexp: missing closing ): `(`"},
      {{"--host-id=17", "--api-token=t", "--fetch-config=false", "--query-whitelist-pattern=("},
       1,
       "Invalid whitelist pattern:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto [code, err] = RunToEnd(c.args);
    EXPECT_EQ(code, c.code) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_NE(err.find("[FATAL]"), std::string::npos) << err;
  }
}

// Values the agent cannot run with are refused before the check-in, the
// start-up event or the configuration report go out.
TEST_F(AgentRunTest, UnusableOptionValuesEndStartUpBeforeAnythingIsSent) {
  const struct {
    std::string arg;
    const char* text;
  } cases[] = {
      {"--tag-delimiters=", "Illegal value for --tag-delimiters: \"\""},
      {"--max-query-slots=2000000",
       "invalid max-query-slots 2000000: must be between 1 and 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    api_.Reset();
    auto [code, err] = RunToEnd({"--host-id=17", "--api-token=t", c.arg});
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(err.find("[FATAL]"), std::string::npos) << err;
    EXPECT_NE(err.find(c.text), std::string::npos) << err;
    EXPECT_EQ(err.find("PANIC"), std::string::npos) << err;
    // Only the configuration fetch reached the service.
    auto requests = api_.Requests(0, 0.2);
    for (const auto& r : requests) EXPECT_EQ(r["method"].get<std::string>(), "GET") << r.dump();
  }
}

TEST_F(AgentRunTest, FailedConfigurationFetchExitsWithSeven) {
  api_.SetRules(
      {{{"method", "GET"}, {"path_prefix", "/api/v2/hosts/17/agents/"}, {"status", 500}}});
  auto [code, err] = RunToEnd({"--host-id=17", "--api-token=t"});
  EXPECT_EQ(code, 7) << err;
  EXPECT_NE(err.find("failed to get config from the API:"), std::string::npos) << err;
}

TEST_F(AgentRunTest, ProcessLockAndSupervisorChild) {
  // Another instance: this test holds the lock file the agent wants.
  std::filesystem::create_directories(dir_ + "/lock");
  const std::string lock_file = dir_ + "/lock/zi-zadez-ovurevo_17";
  const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CREAT, 0400);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

  // An invalid tags-sync-mode is checked right after the lock, so exit code
  // 1 with its message shows that the lock step was passed.
  const std::vector<std::string> args = {"--host-id=17", "--api-token=t", "--fetch-config=false",
                                         "--tags-sync-mode=bogus"};
  auto [held_code, held_err] = RunToEnd(args);
  EXPECT_EQ(held_code, 5) << held_err;
  EXPECT_NE(held_err.find("another instance appears to be running\n"), std::string::npos)
      << held_err;
  EXPECT_EQ(held_err.find("tags-sync-mode"), std::string::npos) << held_err;

  ::setenv("__KX_SUPERVISOR", "1", 1);
  auto [child_code, child_err] = RunToEnd(args);
  ::unsetenv("__KX_SUPERVISOR");
  EXPECT_EQ(child_code, 1) << child_err;
  EXPECT_NE(child_err.find("Illegal value for --tags-sync-mode"), std::string::npos) << child_err;
  ::close(fd);
}

TEST_F(AgentRunTest, LockFileProblemsAreNamedNotTakenForAnotherInstance) {
  const std::string lock_dir = dir_ + "/lock";
  std::filesystem::create_directories(lock_dir);
  const std::vector<std::string> args = {"--host-id=17", "--api-token=t", "--fetch-config=false"};
  {
    SCOPED_TRACE("a lock directory anyone may write to");
    ASSERT_EQ(::chmod(lock_dir.c_str(), 0777), 0);
    auto [code, err] = RunToEnd(args);
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(err.find("[FATAL]"), std::string::npos) << err;
    EXPECT_NE(err.find("unsafe locking directory (" + lock_dir +
                       "): writable by group or others without the sticky bit"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("another instance"), std::string::npos) << err;
  }
  {
    SCOPED_TRACE("a symbolic link planted as the lock file");
    ASSERT_EQ(::chmod(lock_dir.c_str(), 0755), 0);
    const std::string target = dir_ + "/elsewhere";
    const std::string lock_file = lock_dir + "/zi-zadez-ovurevo_17";
    ASSERT_EQ(::symlink(target.c_str(), lock_file.c_str()), 0);
    auto [code, err] = RunToEnd(args);
    EXPECT_EQ(code, 1) << err;
    EXPECT_NE(err.find("error opening lock file (" + lock_file + "): is a symbolic link"),
              std::string::npos)
        << err;
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

// A signal while start-up waits on the service API (here a configuration
// fetch that never gets an answer) ends the agent through the shutdown
// sequence within its budget, instead of after the fetch gives up.
TEST_F(AgentRunTest, SignalDuringAHangingConfigurationFetchEndsTheAgent) {
  api_.SetRules({{{"method", "GET"},
                  {"path", "/api/v2/hosts/17/agents/zi-zadez-ovurevo/config"},
                  {"hang", true}}});
  Subprocess agent(Args({"--host-id=17", "--api-token=t"}));
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(WaitForRequest([](const nlohmann::json& r) {
    return r["path"] == "/api/v2/hosts/17/agents/zi-zadez-ovurevo/config";
  }));
  // Without early handling the signal would wait until the fetch failed and
  // the agent exited with 7.
  const int status = agent.Terminate();
  EXPECT_EQ(ExitCode(status), 0);
  std::string err;
  while (auto line = agent.ReadErrLine(5s)) err += *line + "\n";
  // The cleanup waits for the connection step as it does after any early
  // signal, until the budget ends.
  EXPECT_NE(err.find("zi-zadez-ovurevo version 1.9.124 exiting on terminated [event:sent] "
                     "[extra:timeout:exitedConnectToDB]"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("failed to get config"), std::string::npos) << err;
  auto event = WaitForRequest([](const nlohmann::json& r) {
    return r["path"] == "/api/v2/events" &&
           r["body"].get<std::string>().find("stopped: signal received (terminated)") !=
               std::string::npos;
  });
  EXPECT_TRUE(event.has_value());
  api_.Release();
}

TEST_F(AgentRunTest, StartupLineMasksPasswordsInAddresses) {
  auto args = Args({"--host-id=17", "--api-token=t", "--fetch-config=false",
                    "--aggr-uri=udp://agg:hunter3@127.0.0.1:1"});
  args.push_back("--api-uri=http://kx:hunter2@127.0.0.1:" + std::to_string(api_.http_port()) +
                 "/api");
  Subprocess agent(args);
  ASSERT_TRUE(agent.Started());
  std::string err;
  while (auto line = agent.ReadErrLine(30s)) {
    err += *line + "\n";
    if (line->find(" starting (binding ") != std::string::npos) break;
  }
  agent.Terminate();
  EXPECT_NE(err.find("sending to [udp://agg:****@127.0.0.1:1] and http://kx:****@127.0.0.1:"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("hunter"), std::string::npos) << err;
}

TEST_F(AgentRunTest, DeliversMetricsCheckinsAndEventsAndShutsDownCleanly) {
  const int tds_port = StartSqlServer();
  const int sink_port = StartSink();
  ASSERT_GT(tds_port, 0);
  ASSERT_GT(sink_port, 0);
  Subprocess agent(
      Args({"--host-id=17", "--api-token=t", "--aggr-uri=127.0.0.1:" + std::to_string(sink_port),
            "--credentials-file=" + WriteCreds(tds_port, "Demo-Passw0rd!")}));
  ASSERT_TRUE(agent.Started());

  // Performance counters reach the aggregator.
  std::optional<nlohmann::json> counter;
  while (auto line = sink_->ReadOutLine(60s)) {
    auto o = nlohmann::json::parse(*line, nullptr, false);
    if (o.is_object() &&
        o.value("name", "") == "mssql.perf_counters.general_statistics.user_connections") {
      counter = o;
      break;
    }
  }
  ASSERT_TRUE(counter.has_value());
  EXPECT_EQ(counter->at("host"), kHost);
  EXPECT_EQ(counter->at("value"), 12.0);
  EXPECT_EQ(counter->at("type"), "g");

  // A check-in and the start-up event reach the service API.
  auto checkin = WaitForRequest([](const nlohmann::json& r) {
    return r["method"] == "POST" && r["path"] == "/api/v2/hosts/17/agents/zi-zadez-ovurevo/checkin";
  });
  ASSERT_TRUE(checkin.has_value());
  auto startup = WaitForRequest([](const nlohmann::json& r) {
    return r["path"] == "/api/v2/events" &&
           r["body"].get<std::string>().find("Agent Startup") != std::string::npos;
  });
  ASSERT_TRUE(startup.has_value());
  auto event = nlohmann::json::parse(startup->at("body").get<std::string>());
  EXPECT_EQ(event["message"], "zi-zadez-ovurevo starting version 1.9.124");

  const int status = agent.Terminate();
  EXPECT_EQ(ExitCode(status), 0);
  std::string err;
  while (auto line = agent.ReadErrLine(5s)) err += *line + "\n";
  EXPECT_NE(
      err.find("zi-zadez-ovurevo version 1.9.124 exiting on terminated [event:sent] [extra:clean]"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("authenticated with creds kxmon:****@127.0.0.1:"), std::string::npos) << err;
  EXPECT_EQ(err.find("Demo-Passw0rd!"), std::string::npos) << "the password reached the log";
}

// The agent cannot log in (wrong password), so it is still in the connection
// step when SIGTERM comes: the cleanup waits there until the 5.5 s budget
// ends. The same run checks the settings the agent reported to the service
// API after fetching its stored configuration.
TEST_F(AgentRunTest, SettingsReportedAndShutdownWhileWaitingForCredentials) {
  const int tds_port = StartSqlServer();
  const int sink_port = StartSink();
  ASSERT_GT(tds_port, 0);
  api_.SetRules(
      {{{"method", "GET"},
        {"path", "/api/v2/hosts/17/agents/zi-zadez-ovurevo/config"},
        {"json", {{"dyn-sample-text", "true"}, {"get-vars-secs", "7"}, {"api-token", "stolen"}}}},
       {{"method", "GET"},
        {"path", "/api/v2/hosts/17/credentials"},
        {"json", nlohmann::json::object()}}});
  Subprocess agent(
      Args({"--host-id=17", "--api-token=t", "--aggr-uri=127.0.0.1:" + std::to_string(sink_port),
            "--credentials-file=" + WriteCreds(tds_port, "wrong"), "--max-sample-length=100000",
            "--tag-denylist=uuid,db", "--deadlocks-session-memory=10",
            "--sample-text-whitelist=12, 0xZ, 34"}));
  ASSERT_TRUE(agent.Started());

  auto report = WaitForRequest([](const nlohmann::json& r) {
    return r["method"] == "PUT" &&
           r["path"] == "/api/v2/hosts/17/agents/zi-zadez-ovurevo/config/current";
  });
  ASSERT_TRUE(report.has_value());
  auto elems = nlohmann::json::parse(report->at("body").get<std::string>())["Elems"];
  EXPECT_EQ(elems["dyn-sample-text"]["value"], "false");
  EXPECT_FALSE(elems["dyn-sample-text"].contains("source"));
  EXPECT_EQ(elems["get-vars-secs"]["value"], "7");
  EXPECT_EQ(elems["get-vars-secs"]["source"], "api");
  EXPECT_EQ(elems["api-token"]["source"], "cmdline");
  EXPECT_EQ(elems["api-token"]["value"], "<sensitive>");
  EXPECT_EQ(elems["max-sample-length"]["value"], "63488");
  EXPECT_EQ(elems["max-important-sample-length"]["value"], "63488");

  // Wait until the agent is in the connection step: the test server has
  // refused at least one login.
  std::string err;
  while (auto line = agent.ReadErrLine(30s)) {
    err += *line + "\n";
    if (line->find("Login failed") != std::string::npos) break;
  }
  ASSERT_NE(err.find("Login failed"), std::string::npos) << err;

  const int status = agent.Terminate();
  EXPECT_EQ(ExitCode(status), 0);
  while (auto line = agent.ReadErrLine(5s)) err += *line + "\n";
  EXPECT_NE(err.find("exiting on terminated [event:sent] [extra:timeout:exitedConnectToDB]"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Disabling 'db' query tag metrics"), std::string::npos) << err;
  EXPECT_NE(
      err.find("deadlocks: deadlocks-session-memory 10 KB was reset to the min allowed 64 KB"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("Ignoring sample-text-whitelist due to error: strconv.ParseUint: parsing "
                     "\"0xZ\": invalid syntax"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("stolen"), std::string::npos) << err;
}

// --profiling: cpu profiles in pprof format reach the service API once per
// interval; a type this agent cannot take ends the task with a line that
// says why, and the agent runs on.
TEST_F(AgentRunTest, ProfilingSendsCpuProfilesAndNamesWhatItCannotTake) {
  const auto start = [&](const std::string& profiling) {
    return std::make_unique<Subprocess>(
        Args({"--host-id=17", "--api-token=t", "--aggr-uri=127.0.0.1:9", "--profiling=" + profiling,
              "--credentials-file=" + dir_ + "/none.json"}));
  };
  // The line the task ends or starts with.
  const auto prof_line = [](Subprocess& agent) {
    std::string err;
    while (auto line = agent.ReadErrLine(30s)) {
      err += *line + "\n";
      if (line->find("prof: ") != std::string::npos || line->find("will send") != std::string::npos)
        return *line;
    }
    return "(none) " + err;
  };

  {
    // Not linked with tcmalloc, the agent has no heap profiler.
    auto agent = start("heap/1s");
    ASSERT_TRUE(agent->Started());
    const std::string line = prof_line(*agent);
    EXPECT_NE(line.find("prof: heap profiles are not available: they need tcmalloc's heap "
                        "profiler: start the agent with LD_PRELOAD=libtcmalloc.so.4"),
              std::string::npos)
        << line;
    EXPECT_EQ(ExitCode(agent->Terminate()), 0);
  }

  auto agent = start("cpu/1s");
  ASSERT_TRUE(agent->Started());
  const std::string line = prof_line(*agent);
  if (line.find("this build has no CPU profiler") != std::string::npos) {
    agent->Terminate();
    GTEST_SKIP() << line;
  }
  EXPECT_NE(line.find("will send cpu profile every 1s"), std::string::npos) << line;
  auto posted = WaitForRequest([](const nlohmann::json& r) {
    return r["method"] == "POST" &&
           r["path"] == "/api/v2/hosts/17/agents/zi-zadez-ovurevo/profiles/cpu";
  });
  EXPECT_EQ(ExitCode(agent->Terminate()), 0);
  ASSERT_TRUE(posted.has_value());
  const std::string profile = zi::testing::Base64Decode(
      nlohmann::json::parse(posted->at("body").get<std::string>()).get<std::string>());
  // The legacy pprof header: words 0, 3 (header words) and 0 (version).
  ASSERT_GE(profile.size(), 5 * sizeof(uint64_t));
  uint64_t header[3];
  std::memcpy(header, profile.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
}

// Every server collector reaches the aggregator with its metric types; the
// settings change of the demo scenario (max degree of parallelism 0 -> 4
// after 8 s) reaches the service API as an event and as stored variables.
TEST_F(AgentRunTest, EveryCollectorReportsAndASettingsChangeReachesTheService) {
  api_.AddRule({{"method", "GET"},
                {"path", "/api/v2/queries/waits/exclusions"},
                {"json", {{"data", {"SOS_SCHEDULER_YIELD"}}}}});
  const int tds_port = StartSqlServer();
  const int sink_port = StartSink();
  ASSERT_GT(tds_port, 0);
  ASSERT_GT(sink_port, 0);
  Subprocess agent(
      Args({"--host-id=17", "--api-token=t", "--aggr-uri=127.0.0.1:" + std::to_string(sink_port),
            "--credentials-file=" + WriteCreds(tds_port, "Demo-Passw0rd!")}));
  ASSERT_TRUE(agent.Started());

  const std::map<std::string, std::string> want = {
      {"mssql.perf_counters.general_statistics.user_connections", "g"},
      {"mssql.status.committed_kb", "g"},
      {"mssql.status.process_user_time_ms", "d"},
      {"mssql.status.scheduler_count", "g"},
      {"mssql.waiting_tasks.pageiolatch_sh.count", "d"},
      {"mssql.waiting_tasks.pageiolatch_sh.time_us", "d"},
      {"mssql.waiting_tasks.count", "d"},
      {"mssql.waiting_tasks.time_us", "d"},
      {"mssql.io_pending.disk.count", "g"},
      {"mssql.io_pending.network.count", "g"},
      {"mssql.io_pending.count", "g"},
      {"host.dbs.sales_2024.reads.tput", "d"},
      {"host.dbs.sales_2024.stall_us", "d"},
      {"host.dbs.tempdb.writes.bytes", "d"},
      {"mssql.buffer_descriptors.data_page.count", "g"},
      {"mssql.buffer_descriptors.iam_page.count", "g"},
  };
  std::set<std::string> names;
  for (const auto& [name, type] : want) names.insert(name);
  auto seen = CollectMetrics(names, 60s);
  for (const auto& [name, type] : want) {
    ASSERT_TRUE(seen.contains(name)) << name;
    EXPECT_EQ(seen[name], type) << name;
  }
  // A value of 0 and a database without reads or writes are never sent.
  EXPECT_FALSE(seen.contains("mssql.status.committed_target_kb"));
  for (const auto& [name, type] : seen) EXPECT_FALSE(name.starts_with("host.dbs.archive.")) << name;

  auto exclusions = WaitForRequest(
      [](const nlohmann::json& r) { return r["path"] == "/api/v2/queries/waits/exclusions"; });
  ASSERT_TRUE(exclusions.has_value());
  EXPECT_EQ(exclusions->at("params")["hostType"], nlohmann::json({"mssql"}));
  EXPECT_EQ(exclusions->at("params")["dbName"], nlohmann::json({"SQL Server"}));
  EXPECT_EQ(exclusions->at("params")["dbVersion"], nlohmann::json({"16"}));

  auto change = WaitForRequest([](const nlohmann::json& r) {
    return r["path"] == "/api/v2/events" &&
           r["body"].get<std::string>().find("Database Configuration Change") != std::string::npos;
  });
  ASSERT_TRUE(change.has_value());
  auto event = nlohmann::json::parse(change->at("body").get<std::string>());
  EXPECT_EQ(event["message"], "max degree of parallelism: '0' -> '4'");
  EXPECT_EQ(event["level"], "info");
  EXPECT_EQ(event["host"], kHost);

  auto put = WaitForRequest([](const nlohmann::json& r) {
    if (r["method"] != "PUT" || r["path"] != "/api/v2/hosts/17/variables") return false;
    auto vars = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
    return vars.is_object() && vars.value("max degree of parallelism", "") == "4";
  });
  ASSERT_TRUE(put.has_value());
  auto vars = nlohmann::json::parse(put->at("body").get<std::string>());
  EXPECT_EQ(vars["ProductVersion"], "16.0.4095.4");
  EXPECT_EQ(vars["cost threshold for parallelism"], "5");
  EXPECT_EQ(vars["MAXDOP"], "0");
  EXPECT_FALSE(vars.contains("InstanceName"));  // NULL on the server

  EXPECT_EQ(ExitCode(agent.Terminate()), 0);
  std::string err;
  while (auto line = agent.ReadErrLine(5s)) err += *line + "\n";
  EXPECT_NE(
      err.find("checkPrivileges: srvPerm=[ALTER ANY EVENT SESSION, CONNECT SQL, VIEW ANY DATABASE, "
               "VIEW SERVER STATE] "
               "dbPerm=[CONNECT, VIEW DATABASE STATE]"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("[extra:clean]"), std::string::npos) << err;
}

// The server's start time changes after 5 s: the agent reports the restart
// and stops itself through its cleanup.
TEST_F(AgentRunTest, ServerRestartStopsTheAgentThroughItsCleanup) {
  auto scenario = nlohmann::json::parse(ReadText(kFakes + "/scenarios/demo.json"));
  bool replaced = false;
  for (auto& q : scenario["queries"]) {
    if (q.value("regex", "").find("sys\\.configurations") == std::string::npos) continue;
    auto& rows = q["results"][0]["rows"];
    for (auto& row : rows) {
      if (row.is_array() && row[0] == "sqlserver_start_time_ms_ticks") {
        row = {{"values", {"sqlserver_start_time_ms_ticks", {{"type", "bigint"}, {"value", 1000}}}},
               {"period", 1000000},
               {"between", {0, 5}}};
        replaced = true;
      }
    }
    rows.push_back(
        {{"values", {"sqlserver_start_time_ms_ticks", {{"type", "bigint"}, {"value", 2000}}}},
         {"period", 1000000},
         {"between", {5, 1000000}}});
  }
  ASSERT_TRUE(replaced);
  const std::string path = dir_ + "/restart.json";
  std::ofstream(path) << scenario.dump();

  const int tds_port = StartSqlServer(path);
  const int sink_port = StartSink();
  ASSERT_GT(tds_port, 0);
  auto [code, err] = RunToEnd({"--host-id=17", "--api-token=t",
                               "--aggr-uri=127.0.0.1:" + std::to_string(sink_port),
                               "--credentials-file=" + WriteCreds(tds_port, "Demo-Passw0rd!")});
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(err.find("MSSQL server restart or failover: uptime changed from 1000 to 2000"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("exiting on interrupt [event:sent] [extra:clean]"), std::string::npos) << err;

  auto restart = WaitForRequest([](const nlohmann::json& r) {
    return r["path"] == "/api/v2/events" &&
           r["body"].get<std::string>().find("Database Server Restart") != std::string::npos;
  });
  ASSERT_TRUE(restart.has_value());
  auto event = nlohmann::json::parse(restart->at("body").get<std::string>());
  EXPECT_EQ(event["level"], "warn");
  EXPECT_EQ(event["message"], "MSSQL server restart or failover: uptime changed from 1000 to 2000");
}

}  // namespace
