// A long-running agent (the built binary, ZI_AGENT_BINARY) against the test
// SQL Server, the test service API and the aggregator sink, all started by
// the test on loopback. The agent's standard error and the sink's
// observations are read all the time on threads of their own (a full pipe
// would stall the agent, or the sink and through it a Unix-socket agent),
// so a test can wait for a log line, an observation or a request while the
// peers misbehave, and look at everything afterwards.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/serviceapi/fake_serviceapi.h"
#include "support/subprocess.h"

namespace zi::e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;

inline const std::string kFakes = ZI_FAKES_DIR;
inline constexpr const char* kPython = "/usr/bin/python3";

// Reads a child's output lines on a thread until the child's stream ends
// or Stop() is called.
class LineCollector {
 public:
  using Reader = std::function<std::optional<std::string>(std::chrono::milliseconds)>;
  explicit LineCollector(Reader read) : read_(std::move(read)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (auto line = read_(200ms)) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(*line);
        } else {
          std::this_thread::sleep_for(20ms);  // idle or ended: no busy loop
        }
      }
    });
  }
  ~LineCollector() { Stop(); }
  LineCollector(const LineCollector&) = delete;
  LineCollector& operator=(const LineCollector&) = delete;

  // Stops after taking what is left in the pipe (the child has ended).
  void Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    thread_.join();
    while (auto line = read_(500ms)) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(*line);
    }
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_.size();
  }
  std::vector<std::string> Lines(size_t from = 0) const {
    std::lock_guard<std::mutex> lock(mu_);
    if (from >= lines_.size()) return {};
    return {lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end()};
  }

 private:
  Reader read_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

inline int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class AgentHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zi-agent-faults-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // No stored configuration and no credentials from the service.
    api_.SetRules(BaseRules());
  }
  void TearDown() override {
    if (agent_) agent_->Stop(SIGKILL);
    if (log_) log_->Stop();
    if (HasFailure() && log_) {
      std::string text;
      for (const auto& l : log_->Lines()) text += l + "\n";
      std::ofstream(dir_ + ".agent.log") << text;
      std::printf("agent log kept in %s.agent.log\n", dir_.c_str());
    }
    sink_lines_.reset();
    sink_.reset();
    tds_.reset();
    std::filesystem::remove_all(dir_);
  }

  static Json BaseRules() {
    return Json::array(
        {{{"method", "GET"}, {"path_prefix", "/api/v2/hosts/17/agents/"}, {"json", Json::object()}},
         {{"method", "GET"}, {"path", "/api/v2/hosts/17/credentials"}, {"json", Json::object()}}});
  }

  // Starts the test SQL Server on `port` (0: any free one); returns the port.
  int StartSqlServer(const std::string& scenario, int port = 0) {
    tds_ = std::make_unique<zi::testing::Subprocess>(std::vector<std::string>{
        kPython, kFakes + "/tdsserver", "--scenario", scenario, "--port", std::to_string(port)});
    return zi::testing::PortFromLine(*tds_, false, "tds port ").value_or(0);
  }
  void KillSqlServer() {
    if (tds_) tds_->Stop(SIGKILL);
  }
  // The aggregator sink on UDP (returns its port) or on a Unix socket.
  int StartUdpSink() {
    sink_lines_.reset();
    sink_ = std::make_unique<zi::testing::Subprocess>(
        std::vector<std::string>{kPython, kFakes + "/aggrsink", "--udp", "127.0.0.1:0"});
    const int port = zi::testing::PortFromLine(*sink_, true, "udp port ").value_or(0);
    CollectSink();
    return port;
  }
  void StartUnixSink(const std::string& path) {
    sink_lines_.reset();
    sink_ = std::make_unique<zi::testing::Subprocess>(
        std::vector<std::string>{kPython, kFakes + "/aggrsink", "--unix", path});
    // The sink announces its socket on standard error once it listens.
    for (int i = 0; i < 50; ++i) {
      auto line = sink_->ReadErrLine(20s);
      if (!line || line->starts_with("unix path ")) break;
    }
    CollectSink();
  }
  void StopSink() {
    if (sink_) sink_->Stop(SIGKILL);
    if (sink_lines_) sink_lines_->Stop();
  }

  std::string WriteCreds(int port) {
    const std::string path = dir_ + "/creds.json";
    std::ofstream(path) << Json{
        {"host", "127.0.0.1"},
        {"port", std::to_string(port)},
        {"user", "kxmon"},
        {"pass",
         "Demo-Passw0rd!"}}.dump();
    return path;
  }

  // Starts the agent at debug level with the lock and run directories in
  // the test's directory, host 17, and `extra` options.
  void StartAgent(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {ZI_AGENT_BINARY,
                                     "--config-file=",
                                     "--log-level=6",
                                     "--lock-dir=" + dir_ + "/lock",
                                     "--run-dir=" + dir_ + "/run",
                                     "--api-uri=" + api_.HttpUrl() + "/api",
                                     "--host-id=17",
                                     "--api-token=t"};
    args.insert(args.end(), extra.begin(), extra.end());
    bool log_type_given = false;
    for (const auto& a : extra) log_type_given = log_type_given || a.starts_with("--log-type=");
    if (!log_type_given) args.push_back("--log-type=stderr");
    agent_ = std::make_unique<zi::testing::Subprocess>(args);
    ASSERT_TRUE(agent_->Started());
    auto* agent = agent_.get();
    log_ = std::make_unique<LineCollector>(
        [agent](std::chrono::milliseconds t) { return agent->ReadErrLine(t); });
  }

  // Sends `sig` to the agent and waits for it to end; returns its exit code
  // and how long it took.
  std::pair<int, std::chrono::milliseconds> StopAgent(int sig = SIGTERM) {
    const auto start = std::chrono::steady_clock::now();
    const int status = agent_->Stop(sig);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    log_->Stop();
    return {ExitCode(status), took};
  }

  std::string Log(size_t from = 0) const {
    std::string text;
    if (!log_) return text;
    for (const auto& l : log_->Lines(from)) text += l + "\n";
    return text;
  }
  size_t LogSize() const { return log_ ? log_->Size() : 0; }
  // Waits up to `timeout` for a log line (from line `from` on) holding
  // `text`; returns it.
  std::optional<std::string> WaitForLog(const std::string& text, std::chrono::seconds timeout,
                                        size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& l : log_->Lines(from)) {
        if (l.find(text) != std::string::npos) return l;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  size_t ObservationCount() const { return sink_lines_ ? sink_lines_->Size() : 0; }
  // Waits up to `timeout` for a sink observation (from the `from`-th line
  // on) named `name`.
  std::optional<Json> WaitForObservation(const std::string& name, std::chrono::seconds timeout,
                                         size_t from = 0) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& l : sink_lines_->Lines(from)) {
        auto o = Json::parse(l, nullptr, false);
        if (o.is_object() && o.value("name", "") == name) return o;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // The recorded requests with a sequence number of at least `from_seq`.
  Json RequestsFrom(size_t from_seq) {
    Json out = Json::array();
    for (const auto& r : api_.Requests(0, 0)) {
      if (r.value("seq", 0u) >= from_seq) out.push_back(r);
    }
    return out;
  }
  size_t NextSeq() { return api_.Requests(0, 0).size(); }
  // Waits up to `timeout` for a request from `from_seq` on that `match`
  // accepts.
  std::optional<Json> WaitForRequest(const std::function<bool(const Json&)>& match,
                                     std::chrono::seconds timeout, size_t from_seq = 0) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      for (const auto& r : RequestsFrom(from_seq)) {
        if (match(r)) return r;
      }
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  static std::function<bool(const Json&)> Is(const std::string& method, const std::string& path) {
    return [method, path](const Json& r) { return r["method"] == method && r["path"] == path; };
  }

  std::string dir_;
  zi::fakes::FakeServiceApi api_;
  std::unique_ptr<zi::testing::Subprocess> tds_;
  std::unique_ptr<zi::testing::Subprocess> sink_;
  std::unique_ptr<LineCollector> sink_lines_;
  std::unique_ptr<zi::testing::Subprocess> agent_;
  std::unique_ptr<LineCollector> log_;

 private:
  void CollectSink() {
    auto* sink = sink_.get();
    sink_lines_ = std::make_unique<LineCollector>(
        [sink](std::chrono::milliseconds t) { return sink->ReadOutLine(t); });
  }
};

}  // namespace zi::e2e
