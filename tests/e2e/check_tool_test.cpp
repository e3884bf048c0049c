// Runs the built zi-check against the test SQL Server, the test service API
// and the aggregator sink, all on loopback with system-chosen ports: a set-up
// where every step passes (as text and as JSON), and set-ups that each fail
// one step with its one-line reason.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/run_agent.h"
#include "fakes/serviceapi/fake_serviceapi.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using zi::testing::PortFromLine;
using zi::testing::Subprocess;

constexpr const char* kPython = "/usr/bin/python3";
// This is a std::string rather than a char pointer, so the paths below can be built with + from
// string literals.
const std::string kFakes = ZI_FAKES_DIR;
// Args hands these two values to the tool, the password in the credentials file and the token on
// the command line. ExpectNoSecret searches for the same constants, so a secret must be changed
// here and not in one place only.
constexpr const char* kPassword = "Demo-Passw0rd!";
constexpr const char* kToken = "secret-api-token";

// The order counts: the JSON test splices this list between "login" and "privileges" and compares
// the whole sequence of steps.
const std::vector<std::string> kCollectors = {
    "getOsSysInfo", "getOsPerformanceCounters", "getWaitCategories",
    "getIoPending", "getBufferDescriptors",     "getDatabaseMetrics",
};

// The lines of `text` that start with `prefix`.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // getline drops the newline and still yields a last line that has none. Empty text gives an
  // empty result.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// Fixture that owns the fake peers and a temporary directory for one test. A test starts the SQL
// Server and the sink first, because Args copies their ports into the credentials file and the
// flags. It then runs the tool and reads its exit status, stdout (the report) and stderr (one
// "zi-check:" line for each failure).
class CheckToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zi-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Both reads the tool makes get an empty JSON object. The agent configuration is matched by
    // prefix, the credentials by exact path, and the 17 in both must agree with --host-id in Args.
    api_.SetRules({{{"method", "GET"},
                    {"path_prefix", "/api/v2/hosts/17/agents/"},
                    {"json", nlohmann::json::object()}},
                   {{"method", "GET"},
                    {"path", "/api/v2/hosts/17/credentials"},
                    {"json", nlohmann::json::object()}}});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The demo scenario, changed by `edit`, written for the test SQL Server.
  std::string Scenario(const std::function<void(nlohmann::json&)>& edit) {
    std::ifstream in(kFakes + "/scenarios/demo.json");
    nlohmann::json s = nlohmann::json::parse(in);
    // The edit works on the parsed copy, so demo.json itself stays unchanged for other tests.
    edit(s);
    const std::string path = dir_ + "/scenario.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the server is told to read it. Each call overwrites the same path.
    std::ofstream(path) << s.dump();
    return path;
  }

  void StartSqlServer(const std::string& scenario = kFakes + "/scenarios/demo.json") {
    tds_ = std::make_unique<Subprocess>(std::vector<std::string>{
        kPython, kFakes + "/tdsserver", "--scenario", scenario, "--port", "0"});
    auto port = PortFromLine(*tds_, false, "tds port ");
    ASSERT_TRUE(port.has_value());
    tds_port_ = *port;
  }
  void StartSink() {
    sink_ = std::make_unique<Subprocess>(
        std::vector<std::string>{kPython, kFakes + "/aggrsink", "--udp", "127.0.0.1:0"});
    auto port = PortFromLine(*sink_, true, "udp port ");
    ASSERT_TRUE(port.has_value());
    sink_port_ = *port;
  }

  // Call this after StartSqlServer and StartSink: until then both ports are 0. Each call rewrites
  // creds.json, so the password can differ from run to run.
  std::vector<std::string> Args(const std::string& password, std::vector<std::string> extra) {
    const std::string creds = dir_ + "/creds.json";
    std::ofstream(creds) << nlohmann::json{
        {"host", "127.0.0.1"},
        {"port", std::to_string(tds_port_)},
        {"user", "kxmon"},
        {"pass", password}}.dump();
    std::vector<std::string> args = {"--config-file=",
                                     "--host-id=17",
                                     "--api-token=" + std::string(kToken),
                                     "--api-uri=" + api_.HttpUrl() + "/api",
                                     "--credentials-file=" + creds,
                                     "--aggr-uri=127.0.0.1:" + std::to_string(sink_port_)};
    // The extra flags go last because a case may repeat a flag set above. With a second
    // --aggr-uri, for example, the expected failure names the later address, so the later value
    // has to win.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // A secret shows nowhere in what the tool wrote.
  static void ExpectNoSecret(const zi::e2e::Outcome& run) {
    // Both streams are searched for the bare value, so a secret buried in a longer string such as
    // a URL is found too.
    for (const char* secret : {kPassword, kToken}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << secret;
    }
  }

  std::string dir_;
  zi::fakes::FakeServiceApi api_;
  std::unique_ptr<Subprocess> tds_;
  std::unique_ptr<Subprocess> sink_;
  int tds_port_ = 0;
  int sink_port_ = 0;
};

TEST_F(CheckToolTest, EveryStepPassesAgainstAWorkingSetUp) {
  StartSqlServer();
  StartSink();
  auto run = zi::e2e::RunAgent(Args(kPassword, {}));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(LinesStarting(run.err, "zi-check:").empty()) << run.err;
  // The user name shows in clear but the password is masked. The same text is expected in the
  // login line and in the indented line for the variation.
  const std::string dsn = "kxmon:****@127.0.0.1:" + std::to_string(tds_port_) + "/";
  for (const std::string& want : std::vector<std::string>{
           "ok    options: zi-zadez-ovurevo on host 17",
           "ok    service API: GET agent configuration from ",
           "ok    login: logged in with variation 0 " + dsn,
           "      variation 0 " + dsn + ": logged in",
           "ok    privileges: the login may read the server state the collectors need",
           "ok    aggregator: one observation (agents.kx_mssql_metrics.metrics_sent.count) sent "
           "to 127.0.0.1:" +
               std::to_string(sink_port_),
           "all checks passed",
       }) {
    // A count of exactly one catches a missing line as well as a step reported twice.
    EXPECT_EQ(LinesStarting(run.out, want).size(), 1u) << want << "\n" << run.out;
  }
  for (const std::string& name : kCollectors) {
    EXPECT_EQ(LinesStarting(run.out, "ok    " + name + ": ").size(), 1u) << name << run.out;
  }
  // A metrics table row: name, type letter, value from the scenario.
  const auto rows = LinesStarting(run.out, "      mssql.status.scheduler_count ");
  ASSERT_EQ(rows.size(), 1u) << run.out;
  std::istringstream row(rows[0]);
  // Splitting at whitespace makes the check independent of how the table pads its columns.
  std::vector<std::string> cells{std::istream_iterator<std::string>(row), {}};
  EXPECT_EQ(cells, (std::vector<std::string>{"mssql.status.scheduler_count", "g", "4"}));
  ExpectNoSecret(run);

  // The observation reached the sink.
  bool seen = false;
  // The sink may print other observations first, so up to 20 lines are read, each with a wait of
  // up to 5 s. The first wait that yields no line ends the loop.
  for (int i = 0; i < 20 && !seen; ++i) {
    auto line = sink_->ReadOutLine(5s);
    if (!line) break;
    // With exceptions turned off, a line that is not JSON gives a discarded value, which fails
    // is_object() below instead of aborting the test.
    auto o = nlohmann::json::parse(*line, nullptr, false);
    // The fallback for "value" is -1.0 because the expected value is 0.0: a missing field must not
    // pass as a real zero.
    seen = o.is_object() && o.value("name", "") == "agents.kx_mssql_metrics.metrics_sent.count" &&
           o.value("host", 0) == 17 && o.value("value", -1.0) == 0.0;
  }
  EXPECT_TRUE(seen);

  // Only reads went to the service API: the configuration and the
  // credentials, nothing posted.
  std::set<std::string> paths;
  for (const auto& r : api_.Requests()) {
    EXPECT_EQ(r.value("method", ""), "GET") << r.dump();
    // The set folds repeated reads of one path together, so the size of 2 checked below limits the
    // distinct paths and not the number of requests.
    paths.insert(r.value("path", ""));
  }
  EXPECT_TRUE(paths.contains("/api/v2/hosts/17/credentials"));
  EXPECT_EQ(paths.size(), 2u);
}

TEST_F(CheckToolTest, JsonReportsEveryStepWithTheMetrics) {
  StartSqlServer();
  StartSink();
  auto run = zi::e2e::RunAgent(Args(kPassword, {"--json"}));
  EXPECT_EQ(run.status, 0) << run.err;
  auto doc = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.out;
  EXPECT_EQ(doc["ok"], true);
  std::vector<std::string> steps;
  for (const auto& s : doc["steps"]) {
    steps.push_back(s.value("step", ""));
    EXPECT_EQ(s.value("outcome", ""), "ok") << s.dump();
  }
  std::vector<std::string> want = {"options", "service API", "login"};
  want.insert(want.end(), kCollectors.begin(), kCollectors.end());
  want.insert(want.end(), {"privileges", "aggregator"});
  // Comparing whole vectors catches a missing, extra or reordered step. If "steps" were absent,
  // the loop above would run zero times and fail here.
  EXPECT_EQ(steps, want);
  // Index 4 follows from the order above: options 0, service API 1, login 2, getOsSysInfo 3,
  // getOsPerformanceCounters 4. The assertion below stops the test if a change to kCollectors
  // moves it.
  const auto& perf = doc["steps"][4];
  ASSERT_EQ(perf["step"], "getOsPerformanceCounters");
  bool found = false;
  for (const auto& m : perf["metrics"]) {
    if (m["name"] == "mssql.perf_counters.general_statistics.user_connections") {
      found = true;
      EXPECT_EQ(m["type"], "g");
      EXPECT_EQ(m["value"], 12.0);
    }
  }
  EXPECT_TRUE(found) << perf.dump();
  ExpectNoSecret(run);
}

// Each broken set-up fails its own step with one line, and only that step
// (the steps that need it are skipped, not failed again).
TEST_F(CheckToolTest, ABrokenSetUpFailsItsStepWithOneLine) {
  // The scenario edit feeds this text to the server as its error message, and the same text is
  // looked for in the tool's output, which shows that the server's own words are passed on.
  const std::string denied =
      "VIEW SERVER STATE permission was denied on object 'server', database 'master'.";
  const std::string lacks =
      "zi-check: privileges: User requires the \"sysadmin\" role OR \"VIEW SERVER STATE\" server "
      "permission OR \"VIEW DATABASE STATE\" database permission";
  // The fields left out of a case keep their defaults: the right password, no extra flags, and
  // empty functions, which the loop tests before use. Designated initializers must follow the
  // order of declaration.
  const struct {
    const char* name;
    std::string password = kPassword;
    std::vector<std::string> extra;
    std::function<void(nlohmann::json&)> scenario;
    std::function<void(zi::fakes::FakeServiceApi&)> service;
    std::vector<std::string> lines;  // the expected "zi-check:" lines, prefixes
  } cases[] = {
      {.name = "wrong password",
       .password = "not-the-password",
       .lines = {"zi-check: login: no endpoint variation logged in; kxmon:****@127.0.0.1:"}},
      {.name = "unreachable aggregator",
       .extra = {"--aggr-uri=" + dir_ + "/absent.sock"},
       .lines = {"zi-check: aggregator: no usable aggregator address: " + dir_ + "/absent.sock: "}},
      {.name = "no VIEW SERVER STATE",
       .scenario =
           [&](nlohmann::json& s) {
             for (auto& q : s["queries"]) {
               const std::string re = q.value("regex", "");
               if (re.find("'SERVER'") != std::string::npos) {
                 // Each inner list is one row with one column. Neither row is VIEW SERVER STATE,
                 // which leads to the privileges failure expected below.
                 q["results"][0]["rows"] = {{"CONNECT SQL"}, {"VIEW ANY DATABASE"}};
               } else if (re.find("'DATABASE'") != std::string::npos) {
                 q["results"][0]["rows"] = {{"CONNECT"}};
               } else if (re.find("dm_os_wait_stats") != std::string::npos) {
                 // The whole result is replaced by an error, so the collector fails as well. That
                 // is why this case expects two lines, the collector's before the one for
                 // privileges.
                 q["results"] = {
                     {{"error", {{"number", 300}, {"message", denied}, {"class", 14}}}}};
               }
             }
           },
       .lines = {"zi-check: getWaitCategories: getWaitCategories error", lacks}},
      {.name = "service API unreachable",
       .extra = {"--api-uri=http://127.0.0.1:1/api", "--login-timeout=1"},
       .lines = {"zi-check: service API: GET agent configuration from http://127.0.0.1:1/api: ",
                 "zi-check: login: no credentials within 1 s: the service API gave no answer"}},
      {.name = "service API refuses the token",
       .service =
           [](zi::fakes::FakeServiceApi& api) {
             // Only the service API step is expected to fail here: the login still succeeds with
             // the credentials file, although the service answers 404 for credentials.
             api.SetRules(
                 {{{"method", "GET"},
                   {"path_prefix", "/api/v2/hosts/17/agents/"},
                   {"status", 401},
                   {"json", {{"error", "bad token"}}}},
                  {{"method", "GET"}, {"path", "/api/v2/hosts/17/credentials"}, {"status", 404}}});
           },
       .lines = {"zi-check: service API: GET agent configuration from http://127.0.0.1:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scenario) {
      StartSqlServer(Scenario(c.scenario));
    } else {
      StartSqlServer();
    }
    StartSink();
    // The new rules must be in place before the tool runs, since it reads the service during the
    // run.
    if (c.service) c.service(api_);
    auto run = zi::e2e::RunAgent(Args(c.password, c.extra));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const std::vector<std::string> got = LinesStarting(run.err, "zi-check:");
    // The sizes must match before the loop indexes both lists. It also guarantees that got[0]
    // exists for the checks further down.
    ASSERT_EQ(got.size(), c.lines.size()) << run.err;
    for (size_t i = 0; i < got.size(); ++i) {
      // Only the start of a line is compared, because its tail holds parts that vary, such as a
      // port or the system's error text.
      EXPECT_TRUE(got[i].starts_with(c.lines[i])) << got[i];
    }
    EXPECT_EQ(LinesStarting(run.out, "some checks failed").size(), 1u) << run.out;
    ExpectNoSecret(run);
    if (std::string(c.name) == "wrong password") {
      EXPECT_NE(got[0].find("Login failed for user 'kxmon'."), std::string::npos) << got[0];
      // A skipped step is reported on stdout and adds no "zi-check:" line, so the count above
      // stays at one.
      EXPECT_EQ(LinesStarting(run.out, "skip  privileges: no database connection").size(), 1u);
    }
    if (std::string(c.name) == "no VIEW SERVER STATE") {
      EXPECT_NE(got[0].find(denied), std::string::npos) << got[0];
    }
    // api_ is shared by all the cases, so the rules from SetUp are put back in case this one
    // replaced them.
    api_.SetRules({{{"method", "GET"},
                    {"path_prefix", "/api/v2/hosts/17/agents/"},
                    {"json", nlohmann::json::object()}},
                   {{"method", "GET"},
                    {"path", "/api/v2/hosts/17/credentials"},
                    {"json", nlohmann::json::object()}}});
    tds_.reset();
    sink_.reset();
  }
}

// A statement the server never finishes cannot hold the check: the whole
// check's limit names the step under way. The limit leaves the steps before
// the stalled one (well under a second) a wide margin on a loaded machine.
TEST_F(CheckToolTest, AStalledServerEndsTheCheckAtItsLimit) {
  StartSqlServer(Scenario([](nlohmann::json& s) {
    for (auto& q : s["queries"]) {
      // Only the wait statistics query stalls. getWaitCategories comes third among the collectors,
      // so the two before it can still finish.
      if (q.value("regex", "").find("dm_os_wait_stats") != std::string::npos) q["fault"] = "stall";
    }
  }));
  StartSink();
  auto run = zi::e2e::RunAgent(Args(kPassword, {"--timeout=8"}));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  // The whole list is compared, so the steps after the stalled one may not add failure lines. The
  // 8 in the message is the --timeout value given above.
  EXPECT_EQ(LinesStarting(run.err, "zi-check:"),
            std::vector<std::string>{"zi-check: getWaitCategories: no answer within 8 s"})
      << run.err;
  // Results gained before the limit are still printed and not thrown away with the stalled step.
  EXPECT_EQ(LinesStarting(run.out, "ok    getOsPerformanceCounters: ").size(), 1u) << run.out;
}

}  // namespace
