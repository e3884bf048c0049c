// The real senders against the aggregator sink (tests/fakes/aggrsink), a
// decoder we did not share code with: what the sink reports is what was sent.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "aggregator/sender.h"
#include "support/subprocess.h"

#ifndef ZI_SOURCE_DIR
#error "ZI_SOURCE_DIR must point at the source tree"
#endif

namespace zi::aggregator {
namespace {

using std::chrono::milliseconds;

// Each test gets its own sink process and its own temporary directory for the Unix socket, so no
// observation can leak from one test into the next. The UDP port is given as 0, which lets the
// system pick a free one; the fixture therefore has to learn the real number from the sink before
// a test can send to it.
class SinkRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zi-sink-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    unix_path_ = (dir_ / "aggr.sock").string();
    sink_ = std::make_unique<zi::testing::Subprocess>(std::vector<std::string>{
        "/usr/bin/python3", std::string(ZI_SOURCE_DIR) + "/tests/fakes/aggrsink", "--udp",
        "127.0.0.1:0", "--unix", unix_path_});
    ASSERT_TRUE(sink_->Started());
    // Two lines are read from the sink's error output and the order does not matter, since the
    // port line is known by its prefix. "udp port " is 9 characters long, so "udp port 40123"
    // gives 40123. A line missing after 10 seconds fails the set-up, and the test body is then not
    // run.
    for (int i = 0; i < 2; ++i) {
      auto line = sink_->ReadErrLine(milliseconds(10000));
      ASSERT_TRUE(line.has_value()) << "the sink did not start";
      if (line->rfind("udp port ", 0) == 0) udp_port_ = std::stoi(line->substr(9));
    }
    ASSERT_GT(udp_port_, 0);
  }
  void TearDown() override {
    // The process object goes first because its socket lives in the directory removed next.
    sink_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Runs one sender over `samples`, then reads `want` observations from the sink.
  std::vector<nlohmann::json> RoundTrip(void (*run)(const SenderConfig&),
                                        const std::string& address,
                                        const std::vector<telemetry::Sample>& samples,
                                        size_t want) {
    base::Chan<telemetry::Sample> q(400);
    base::Chan<std::monostate> exited(1);
    SenderConfig cfg;
    cfg.samples = &q;
    cfg.exited = &exited;
    cfg.agent_name = "kx-mssql-metrics";
    cfg.address = address;
    cfg.report = [](const std::string&) {};
    // The sender has its own thread while this one feeds the queue. Closing the queue is what
    // tells the sender that no more will come; without it the wait on `exited` would not end. The
    // join must come before this function returns, as the thread uses `cfg` and both channels by
    // reference.
    std::thread t([&] { run(cfg); });
    for (const auto& s : samples) q.Send(s);
    q.Close();
    exited.Recv();
    t.join();
    std::vector<nlohmann::json> got;
    // A missing line ends the loop, so a shortfall reaches the caller as a short vector and not as
    // an endless wait.
    while (got.size() < want) {
      auto line = sink_->ReadOutLine(milliseconds(10000));
      if (!line) break;
      got.push_back(nlohmann::json::parse(*line));
    }
    return got;
  }

  std::filesystem::path dir_;
  std::string unix_path_;
  int udp_port_ = 0;
  std::unique_ptr<zi::testing::Subprocess> sink_;
};

// Quarter fractions are exact in binary, so values can be compared for equality: counter 41 must
// come back as 41.25.
std::vector<telemetry::Sample> Samples(telemetry::ts::Ts when) {
  telemetry::Sample big{7, when, {}};
  for (int i = 0; i < 300; ++i)
    big.Put("mssql.perf_counters.counter_number_" + std::to_string(i), i + 0.25, telemetry::kDelta);
  telemetry::Sample small{0, when, {}};
  small.Put("mssql.io_pending.count", 3, telemetry::kGauge);
  return {big, small};
}

void CheckObservations(const std::vector<nlohmann::json>& got, const std::string& enc) {
  ASSERT_EQ(got.size(), 303u);  // 300 + self, 1 + self
  std::set<std::string> names;
  for (const auto& o : got) {
    ASSERT_FALSE(o.contains("error")) << o.dump();
    EXPECT_EQ(o["enc"], enc);
    names.insert(o["name"].get<std::string>());
    if (o["name"] == "mssql.perf_counters.counter_number_41") {
      EXPECT_EQ(o["value"], 41.25);
      EXPECT_EQ(o["type"], "d");
      EXPECT_EQ(o["host"], 7);
    }
    if (o["name"] == "mssql.io_pending.count") {
      EXPECT_EQ(o["host"], 0);
      EXPECT_EQ(o["type"], "g");
    }
  }
  // The set folds the two self-metrics into one name: 300 counters, one io_pending and one
  // self-metric make 302 names for 303 observations.
  EXPECT_EQ(names.size(), 302u) << "the self-metric appears once per sample under one name";
  EXPECT_TRUE(names.count("agents.kx_mssql_metrics.metrics_sent.count"));
}

TEST_F(SinkRoundTrip, BinaryStreamOverUnixSocket) {
  auto got = RoundTrip(RunBinarySender, unix_path_, Samples(1000), 303);
  CheckObservations(got, "binary");
  for (const auto& o : got) EXPECT_EQ(o["via"], "unix");
}

TEST_F(SinkRoundTrip, BinaryDatagramsOverUdp) {
  // Stamped with an earlier second, so they are sent at once, not paced.
  auto got =
      RoundTrip(RunBinarySender, "127.0.0.1:" + std::to_string(udp_port_), Samples(1000), 303);
  CheckObservations(got, "binary");
}

TEST_F(SinkRoundTrip, PlainDatagramsOverUdp) {
  auto got =
      RoundTrip(RunPlainSender, "127.0.0.1:" + std::to_string(udp_port_), Samples(1000), 303);
  CheckObservations(got, "plain");
}

}  // namespace
}  // namespace zi::aggregator
