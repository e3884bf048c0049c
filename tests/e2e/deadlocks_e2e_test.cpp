// Runs the built agent with deadlock capture on against the test SQL Server
// (the demo scenario, whose ring buffer holds one deadlock stamped with the
// current time) and the test service API: the deadlock reaches PUT
// /queries/deadlocks with its graph gzip-compressed and its statements
// replaced by digests, the "Deadlocks" feature shows Ok, and the read
// position is stored at shutdown.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "deadlocks/process.h"
#include "deadlocks/session.h"
#include "fakes/serviceapi/fake_serviceapi.h"
#include "support/base64.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using zi::testing::PortFromLine;
using zi::testing::Subprocess;

const std::string kFakes = ZI_FAKES_DIR;
const std::string kStatePath =
    "/api/v2/hosts/17/agents/zi-zadez-ovurevo/storage/deadlocks.buffer.state";

class DeadlocksRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zi-deadlocks-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    api_.SetRules({{{"method", "GET"}, {"path", kStatePath}, {"body", ""}},
                   {{"method", "GET"},
                    {"path_prefix", "/api/v2/hosts/17/agents/"},
                    {"json", nlohmann::json::object()}},
                   {{"method", "GET"},
                    {"path", "/api/v2/hosts/17/credentials"},
                    {"json", nlohmann::json::object()}}});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::optional<nlohmann::json> WaitForRequest(
      const std::function<bool(const nlohmann::json&)>& match) {
    for (size_t want = 1; want < 400; ++want) {
      auto requests = api_.Requests(want, 30);
      for (const auto& r : requests) {
        if (match(r)) return r;
      }
      if (requests.size() < want) return std::nullopt;
      want = requests.size();
    }
    return std::nullopt;
  }

  // The agent against the demo scenario, with `secs` as get-deadlocks-secs.
  std::unique_ptr<Subprocess> StartAgent(const std::string& secs) {
    tds_ = std::make_unique<Subprocess>(
        std::vector<std::string>{"/usr/bin/python3", kFakes + "/tdsserver", "--scenario",
                                 kFakes + "/scenarios/demo.json", "--port", "0"});
    auto port = PortFromLine(*tds_, false, "tds port ");
    EXPECT_TRUE(port.has_value());
    const std::string creds = dir_ + "/creds.json";
    std::ofstream(creds) << nlohmann::json{
        {"host", "127.0.0.1"},
        {"port", std::to_string(port.value_or(0))},
        {"user", "kxmon"},
        {"pass",
         "Demo-Passw0rd!"}}.dump();
    return std::make_unique<Subprocess>(std::vector<std::string>{
        ZI_AGENT_BINARY, "--config-file=", "--log-type=stderr", "--lock-dir=" + dir_ + "/lock",
        "--run-dir=" + dir_ + "/run", "--api-uri=" + api_.HttpUrl() + "/api", "--host-id=17",
        "--api-token=t", "--aggr-uri=127.0.0.1:9", "--credentials-file=" + creds,
        "--get-deadlocks-secs=" + secs});
  }
  // Whether a features report shows "Deadlocks" in `state`.
  static bool FeatureIs(const nlohmann::json& r, const std::string& state) {
    if (r["path"] != "/api/v2/hosts/17/agents/zi-zadez-ovurevo/features") return false;
    auto list = nlohmann::json::parse(r["body"].get<std::string>(), nullptr, false);
    if (!list.is_array()) return false;
    for (const auto& f : list) {
      if (f.value("name", "") == "Deadlocks" && f.value("state", "") == state) return true;
    }
    return false;
  }

  std::unique_ptr<Subprocess> tds_;
  std::string dir_;
  zi::fakes::FakeServiceApi api_;
};

TEST_F(DeadlocksRunTest, DeadlockArrivesWithDigestsAndThePositionIsStored) {
  auto agent_ptr = StartAgent("1");
  Subprocess& agent = *agent_ptr;
  ASSERT_TRUE(agent.Started());

  auto put = WaitForRequest([](const nlohmann::json& r) {
    return r["method"] == "PUT" && r["path"] == "/api/v2/queries/deadlocks";
  });
  ASSERT_TRUE(put.has_value());
  auto body = nlohmann::json::parse(put->at("body").get<std::string>());
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 1u);
  const auto& d = body[0];
  EXPECT_EQ(d["host"], 17);
  EXPECT_EQ(d["hostType"], "mssql");
  EXPECT_EQ(d["databaseName"], "SQL Server");
  EXPECT_EQ(d["databaseVersion"], "16.0.4095.4");
  ASSERT_EQ(d["queries"].size(), 2u);
  EXPECT_NE(d["queries"][0], 0);

  auto graph =
      zi::deadlocks::Gunzip(zi::testing::Base64Decode(d["details"].get<std::string>()), 1 << 20);
  ASSERT_TRUE(graph.has_value());
  EXPECT_NE(graph->find("<victimProcess id=\"process27c1a2b3c8\">"), std::string::npos) << *graph;
  EXPECT_NE(graph->find(">update dbo.orders set status=? where id=@p?</frame>"), std::string::npos)
      << *graph;
  EXPECT_NE(graph->find(">update dbo.invoices set paid=? where order_id=? and card=?</frame>"),
            std::string::npos)
      << *graph;
  // No raw statement text is left in the graph (frames nor input buffers).
  for (const char* raw : {"shipped", "4111-1111", "(@p1 int)", "unknown"}) {
    EXPECT_EQ(graph->find(raw), std::string::npos) << raw << " in " << *graph;
  }

  // The "Deadlocks" feature follows the task: Ok once a poll succeeded.
  auto feature = WaitForRequest([](const nlohmann::json& r) { return FeatureIs(r, "Ok"); });
  EXPECT_TRUE(feature.has_value());

  EXPECT_EQ(agent.Terminate(), 0);
  auto saved = WaitForRequest(
      [](const nlohmann::json& r) { return r["method"] == "PUT" && r["path"] == kStatePath; });
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->at("body"), zi::deadlocks::EncodeState({"0x000001F4A7B8C000", 4, 3}));
  std::string err;
  while (auto line = agent.ReadErrLine(5s)) err += *line + "\n";
  EXPECT_NE(err.find("Deadlocks collection is enabled"), std::string::npos) << err;
  EXPECT_NE(err.find("[extra:clean]"), std::string::npos) << err;
}

// With capture off: no deadlock sender, the session is dropped (absent: the
// server's 15151 is no error), and the feature stays Disabled.
TEST_F(DeadlocksRunTest, OffDropsTheSessionAndStaysDisabled) {
  auto agent = StartAgent("0");
  ASSERT_TRUE(agent->Started());
  auto feature = WaitForRequest([](const nlohmann::json& r) { return FeatureIs(r, "Disabled"); });
  EXPECT_TRUE(feature.has_value());
  EXPECT_EQ(agent->Terminate(), 0);
  std::string err;
  while (auto line = agent->ReadErrLine(5s)) err += *line + "\n";
  EXPECT_NE(err.find("Deadlocks collection is disabled"), std::string::npos) << err;
  EXPECT_EQ(err.find("error removing xevent session"), std::string::npos) << err;
  for (const auto& r : api_.Requests(0, 0)) {
    EXPECT_NE(r["path"], "/api/v2/queries/deadlocks");
    EXPECT_FALSE(FeatureIs(r, "Ok"));
  }
}

}  // namespace
