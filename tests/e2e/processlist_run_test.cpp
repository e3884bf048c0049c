// Runs the built agent against the test SQL Server (the demo scenario, whose
// process list has running, suspended and parameterised requests with plans),
// the test service API and the aggregator sink, all on loopback: the
// process-list metrics reach the sink, samples with plans and texts reach the
// service API as the settings allow, SIGTERM loses no sample the collector
// queued, and signals 51 and 50 switch sample texts on and off.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakes/serviceapi/fake_serviceapi.h"
#include "support/base64.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zi::testing::PortFromLine;
using zi::testing::Subprocess;

constexpr const char* kPython = "/usr/bin/python3";
const std::string kFakes = ZI_FAKES_DIR;
constexpr const char* kSamplesPath = "/api/v2/queries/samples";

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ProcesslistRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zi-processlist-run-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    api_.SetRules(
        {{{"method", "GET"}, {"path_prefix", "/api/v2/hosts/17/agents/"}, {"json", json::object()}},
         {{"method", "GET"}, {"path", "/api/v2/hosts/17/credentials"}, {"json", json::object()}}});
    tds_ = std::make_unique<Subprocess>(
        std::vector<std::string>{kPython, kFakes + "/tdsserver", "--scenario",
                                 kFakes + "/scenarios/demo.json", "--port", "0"});
    tds_port_ = PortFromLine(*tds_, false, "tds port ").value_or(0);
    sink_ = std::make_unique<Subprocess>(
        std::vector<std::string>{kPython, kFakes + "/aggrsink", "--udp", "127.0.0.1:0"});
    sink_port_ = PortFromLine(*sink_, true, "udp port ").value_or(0);
    ASSERT_GT(tds_port_, 0);
    ASSERT_GT(sink_port_, 0);
    std::ofstream(dir_ + "/creds.json") << json{
        {"host", "127.0.0.1"},
        {"port", std::to_string(tds_port_)},
        {"user", "kxmon"},
        {"pass", "Demo-Passw0rd!"}}.dump();
  }
  void TearDown() override {
    if (agent_) agent_->Terminate();
    StopReading();
    if (HasFailure()) std::ofstream("/tmp/pl_agent_err.txt") << err_;
    std::filesystem::remove_all(dir_);
  }

  // Starts the agent at debug level with `extra` options; its standard
  // error is read all the time (a full pipe would stall the agent).
  void StartAgent(std::vector<std::string> extra) {
    std::vector<std::string> args = {ZI_AGENT_BINARY,
                                     "--config-file=",
                                     "--log-type=stderr",
                                     "--log-level=6",  // debug
                                     "--lock-dir=" + dir_ + "/lock",
                                     "--run-dir=" + dir_ + "/run",
                                     "--api-uri=" + api_.HttpUrl() + "/api",
                                     "--host-id=17",
                                     "--api-token=t",
                                     "--aggr-uri=127.0.0.1:" + std::to_string(sink_port_),
                                     "--credentials-file=" + dir_ + "/creds.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = std::make_unique<Subprocess>(args);
    ASSERT_TRUE(agent_->Started());
    reader_ = std::thread([this] {
      while (!stop_) {
        if (auto line = agent_->ReadErrLine(200ms)) {
          std::lock_guard<std::mutex> lock(mu_);
          err_ += *line + "\n";
        } else {
          std::this_thread::sleep_for(50ms);  // the agent ended: no busy loop
        }
      }
      while (auto line = agent_->ReadErrLine(2s)) {
        std::lock_guard<std::mutex> lock(mu_);
        err_ += *line + "\n";
      }
    });
  }
  // SIGTERM, then everything the agent wrote.
  std::pair<int, std::string> StopAgent() {
    const int status = agent_->Terminate();
    StopReading();
    std::lock_guard<std::mutex> lock(mu_);
    return {ExitCode(status), err_};
  }
  void StopReading() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

  // Sink observations (up to `timeout` in all) until every name of `want`
  // was seen; returns the names seen.
  std::set<std::string> CollectMetrics(const std::set<std::string>& want,
                                       std::chrono::seconds timeout) {
    std::set<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      auto line = sink_->ReadOutLine(5s);
      if (!line) continue;
      auto o = json::parse(*line, nullptr, false);
      if (!o.is_object() || !o.contains("name")) continue;
      seen.insert(o.value("name", ""));
      bool all = true;
      for (const auto& w : want) all = all && seen.contains(w);
      if (all) break;
    }
    return seen;
  }

  // Every sample posted so far.
  std::vector<json> PostedSamples(size_t at_least_requests = 0) {
    std::vector<json> out;
    for (const auto& r : api_.Requests(at_least_requests, 30)) {
      if (r["method"] != "POST" || r["path"] != kSamplesPath) continue;
      for (auto& s : json::parse(r["body"].get<std::string>())) out.push_back(s);
    }
    return out;
  }

  // Waits (up to about 30 s) until `pred` holds for the posted samples.
  bool WaitForSamples(const std::function<bool(const std::vector<json>&)>& pred) {
    for (int i = 0; i < 60; ++i) {
      if (pred(PostedSamples())) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }

  // The values of the "dyn" attribute of "Query Samples" in the features
  // posted so far.
  std::set<std::string> FeatureDyn() {
    std::set<std::string> dyn;
    for (const auto& r : api_.Requests(0)) {
      if (r["method"] != "POST" ||
          !r["path"].get<std::string>().ends_with("/agents/zi-zadez-ovurevo/features"))
        continue;
      for (const auto& f : json::parse(r["body"].get<std::string>())) {
        if (f.value("name", "") == "Query Samples" && f.contains("attributes") &&
            f["attributes"].contains("dyn"))
          dyn.insert(f["attributes"]["dyn"].get<std::string>());
      }
    }
    return dyn;
  }

  std::string dir_;
  zi::fakes::FakeServiceApi api_;
  std::unique_ptr<Subprocess> tds_, sink_, agent_;
  int tds_port_ = 0, sink_port_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string err_;
};

// Every poll samples both running families (interval 1 s, no per-minute
// cap), so samples are in flight whenever SIGTERM comes.
TEST_F(ProcesslistRunTest, MetricsSamplesAndNoLossAtShutdown) {
  StartAgent({"--sample-interval=1", "--sample-rate-limit=0"});
  auto seen = CollectMetrics(
      {"mssql.processlist.rows.total.count", "mssql.processlist.state.running.count",
       "mssql.processlist.state.sleeping.count", "mssql.processlist.users.shop_app.time_us",
       "mssql.processlist.callers.unknown.count", "mssql.totals.processlist.query.time_us"},
      60s);
  for (const char* name :
       {"mssql.processlist.rows.total.count", "mssql.processlist.state.running.count",
        "mssql.processlist.state.sleeping.count", "mssql.processlist.users.shop_app.time_us",
        "mssql.processlist.callers.unknown.count", "mssql.totals.processlist.query.time_us"}) {
    EXPECT_TRUE(seen.contains(name)) << name;
  }
  bool waits = false;
  for (const auto& n : seen)
    waits |= n.starts_with("host.queries.q.") && n.ends_with(".waits.time_us");
  EXPECT_TRUE(waits);

  ASSERT_TRUE(WaitForSamples([](const std::vector<json>& s) { return s.size() >= 4; }));
  auto [code, err] = StopAgent();
  EXPECT_EQ(code, 0) << err;

  const auto samples = PostedSamples();
  std::set<std::string> texts;
  for (const auto& s : samples) {
    ASSERT_TRUE(s["text"].is_string()) << s.dump();
    texts.insert(zi::testing::Base64Decode(s["text"].get<std::string>()));
    EXPECT_EQ(s["host"], 17);
    EXPECT_EQ(s["db"], "Sales-2024");
    EXPECT_TRUE(s.contains("plan")) << s.dump();
  }
  // The ad-hoc query of the demo comes and goes with the scenario's clock.
  std::set<std::string> steady = {
      "SELECT o.id, o.total FROM orders o WHERE o.customer_id = @p1",
      "UPDATE stock SET qty = qty - 1 WHERE item = 42 /* app=checkout */"};
  std::set<std::string> all = steady;
  all.insert("SELECT TOP 10 * FROM audit_log ORDER BY ts DESC");
  for (const auto& t : steady) EXPECT_TRUE(texts.contains(t)) << t;
  for (const auto& t : texts) EXPECT_TRUE(all.contains(t)) << t;
  // Every sample the collector queued was posted, those of the last polls
  // before the shutdown included.
  const size_t captured = Count(err, "capturing sample for ");
  EXPECT_EQ(Count(err, "unable to send sample for "), 0u);
  EXPECT_GT(captured, 0u);
  EXPECT_EQ(samples.size(), captured) << err;
  // Sample texts and plans stay out of the log, debug level included.
  EXPECT_EQ(err.find("WHERE o.customer_id"), std::string::npos);
  EXPECT_EQ(err.find("audit_log"), std::string::npos);
  EXPECT_EQ(err.find("ShowPlanXML"), std::string::npos);
  EXPECT_NE(err.find("[extra:clean]"), std::string::npos) << err;
}

// With sample texts off but the dynamic switch allowed, samples go without
// text (and without the plan, which repeats it) until signal 51, with text
// after it, and without again after signal 50.
TEST_F(ProcesslistRunTest, DynamicSampleTextSignals) {
  StartAgent({"--sample-interval=1", "--sample-rate-limit=0", "--disable-sampling-text",
              "--dyn-sample-text"});
  auto with_text = [](const std::vector<json>& s) {
    size_t n = 0;
    for (const auto& x : s) n += x["text"].is_string();
    return n;
  };
  ASSERT_TRUE(WaitForSamples([](const std::vector<json>& s) { return s.size() >= 2; }));
  for (const auto& s : PostedSamples()) {
    EXPECT_TRUE(s["text"].is_null()) << s.dump();
    EXPECT_EQ(s["textEmptyReason"], "text-disabled");
    EXPECT_FALSE(s.contains("plan"));
  }
  ASSERT_EQ(::kill(agent_->pid(), 51), 0);
  ASSERT_TRUE(WaitForSamples([&](const std::vector<json>& s) { return with_text(s) >= 2; }));
  // The "Query Samples" feature shows the switch.
  bool shown = false;
  for (int i = 0; i < 60 && !shown; ++i) {
    shown = FeatureDyn().contains("enabled");
    if (!shown) std::this_thread::sleep_for(500ms);
  }
  EXPECT_TRUE(shown) << "features never showed dyn=enabled";
  ASSERT_EQ(::kill(agent_->pid(), 50), 0);
  // Once the switch is off again, a whole round of samples comes without text.
  size_t before = 0;
  ASSERT_TRUE(WaitForSamples([&](const std::vector<json>& s) {
    if (before == 0) before = s.size();
    size_t tail_without = 0;
    for (size_t i = before; i < s.size(); ++i) tail_without += s[i]["text"].is_null();
    return s.size() >= before + 4 && tail_without >= 2 && s.back()["text"].is_null();
  }));
  auto [code, err] = StopAgent();
  EXPECT_EQ(code, 0) << err;
  EXPECT_NE(err.find("Enabling dyn sample text"), std::string::npos);
  EXPECT_NE(err.find("Resetting dyn sample text"), std::string::npos);
}

// With sampling off and no dynamic switch there is no sample queue: the
// process list still gives its metrics, nothing is posted as a sample, and
// the shutdown passes the sample stage at once.
TEST_F(ProcesslistRunTest, SamplingOffKeepsMetricsOnly) {
  StartAgent({"--disable-sampling"});
  auto seen = CollectMetrics({"mssql.processlist.rows.total.count"}, 60s);
  EXPECT_TRUE(seen.contains("mssql.processlist.rows.total.count"));
  // A few polls and sender rounds would have passed by now.
  seen = CollectMetrics({"mssql.processlist.state.running.count"}, 60s);
  auto [code, err] = StopAgent();
  EXPECT_EQ(code, 0) << err;
  EXPECT_TRUE(PostedSamples().empty());
  EXPECT_EQ(err.find("capturing sample for "), std::string::npos);
  EXPECT_NE(err.find("Sampling is disabled: Samples will not be sent to the API"),
            std::string::npos);
  EXPECT_NE(err.find("[extra:clean]"), std::string::npos) << err;
}

}  // namespace
