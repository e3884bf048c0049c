// Runs the built agent with the off-host query mode against the demo
// scenario's plan cache (the test SQL Server), the test service API and the
// aggregator sink, all on loopback: per-query throughput reaches the
// aggregator under the identifiers whose digests the agent published with
// PUT /queries.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/serviceapi/fake_serviceapi.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using zi::testing::PortFromLine;
using zi::testing::Subprocess;

constexpr const char* kPython = "/usr/bin/python3";
const std::string kFakes = ZI_FAKES_DIR;

std::string Hex16(const std::string& decimal) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", std::stoull(decimal));
  return buf;
}

TEST(QueryMetricsE2eTest, PerQueryThroughputUnderPublishedDigests) {
  char tmpl[] = "/tmp/zi-qm-e2e-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  zi::fakes::FakeServiceApi api;
  api.SetRules({{{"method", "GET"},
                 {"path_prefix", "/api/v2/hosts/17/agents/"},
                 {"json", nlohmann::json::object()}},
                {{"method", "GET"},
                 {"path", "/api/v2/hosts/17/credentials"},
                 {"json", nlohmann::json::object()}}});

  Subprocess tds({kPython, kFakes + "/tdsserver", "--scenario", kFakes + "/scenarios/demo.json",
                  "--port", "0"});
  const int tds_port = PortFromLine(tds, false, "tds port ").value_or(0);
  Subprocess sink({kPython, kFakes + "/aggrsink", "--udp", "127.0.0.1:0"});
  const int sink_port = PortFromLine(sink, true, "udp port ").value_or(0);
  ASSERT_GT(tds_port, 0);
  ASSERT_GT(sink_port, 0);
  const std::string creds = dir + "/creds.json";
  std::ofstream(creds) << nlohmann::json{
      {"host", "127.0.0.1"},
      {"port", std::to_string(tds_port)},
      {"user", "kxmon"},
      {"pass",
       "Demo-Passw0rd!"}}.dump();

  Subprocess agent({ZI_AGENT_BINARY, "--config-file=", "--log-type=stderr",
                    "--lock-dir=" + dir + "/lock", "--run-dir=" + dir + "/run",
                    "--api-uri=" + api.HttpUrl() + "/api", "--host-id=17", "--api-token=t",
                    "--aggr-uri=127.0.0.1:" + std::to_string(sink_port),
                    "--credentials-file=" + creds, "--enable-offhost=query-cache"});
  ASSERT_TRUE(agent.Started());

  // Per-query throughput above 0 for at least three queries, with the
  // totals and the poller's own row count beside them.
  std::map<std::string, double> tput;  // id (16 hex digits) -> value
  std::set<std::string> names;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && tput.size() < 3) {
    auto line = sink.ReadOutLine(5s);
    if (!line) continue;
    auto o = nlohmann::json::parse(*line, nullptr, false);
    if (!o.is_object() || !o.contains("name")) continue;
    const std::string name = o.value("name", "");
    names.insert(name);
    const std::string prefix = "host.queries.q.";
    if (name.starts_with(prefix) && name.ends_with(".tput") && o.value("value", 0.0) > 0) {
      EXPECT_EQ(o.value("type", ""), "g") << name;
      EXPECT_EQ(o.value("host", 0), 17) << name;
      tput[name.substr(prefix.size(), 16)] = o.value("value", 0.0);
    }
  }
  ASSERT_GE(tput.size(), 3u);
  EXPECT_TRUE(names.contains("host.totals.queries.tput"));
  EXPECT_TRUE(names.contains("agents.kx_mssql_metrics.qc.row_count"));

  // Every one of them was published with its digest.
  std::map<std::string, std::string> published;  // id -> digest
  for (size_t want = 1; want < 400;) {
    auto requests = api.Requests(want, 30);
    for (const auto& r : requests) {
      if (r["method"] != "PUT" || r["path"] != "/api/v2/queries") continue;
      auto body = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
      if (!body.is_array()) continue;
      for (const auto& q : body) published[Hex16(q.value("id", "0"))] = q.value("digest", "");
    }
    bool all = true;
    for (const auto& [id, v] : tput) all = all && published.contains(id);
    if (all || requests.size() < want) break;
    want = requests.size() + 1;
  }
  std::set<std::string> digests;
  for (const auto& [id, v] : tput) {
    ASSERT_TRUE(published.contains(id)) << id;
    digests.insert(published[id]);
  }
  // The procedure in two databases is one query, digested by its name.
  bool procedure = false;
  for (const auto& d : digests) procedure = procedure || d.starts_with("exec ");
  EXPECT_TRUE(procedure);

  const int status = agent.Terminate();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string err;
  while (auto line = agent.ReadErrLine(5s)) err += *line + "\n";
  EXPECT_NE(err.find("GetQueryMetrics MAX(last_execution_time) = "), std::string::npos) << err;
  EXPECT_EQ(err.find("exited unexpectedly"), std::string::npos) << err;
  std::filesystem::remove_all(dir);
}

}  // namespace
