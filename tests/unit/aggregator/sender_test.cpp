#include "aggregator/sender.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "aggregator/encoding.h"

namespace zi::aggregator {
namespace {

using base::FakeClock;
using base::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Records every write; can be told to fail or to write short.
class RecordingClient final : public Client {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<uint8_t>> writes;
    int resets = 0;
    bool closed = false;
    int fail_next = 0;    // writes still to fail
    size_t short_by = 0;  // bytes to hold back on the next write
  };
  RecordingClient(std::shared_ptr<Shared> s, bool packet) : s_(std::move(s)), packet_(packet) {}
  std::string Addr() const override { return "rec"; }
  base::Result<void> Close() override {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->closed = true;
    return {};
  }
  bool IsPacketOriented() const override { return packet_; }
  void Reset() override {
    std::lock_guard<std::mutex> l(s_->mu);
    ++s_->resets;
  }
  base::Result<size_t> Write(std::span<const uint8_t> b) override {
    std::lock_guard<std::mutex> l(s_->mu);
    if (s_->fail_next > 0) {
      --s_->fail_next;
      return base::Fail("boom");
    }
    size_t n = b.size() - std::min(b.size(), s_->short_by);
    s_->short_by = 0;
    s_->writes.emplace_back(b.begin(), b.end());
    s_->cv.notify_all();
    return n;
  }

 private:
  std::shared_ptr<Shared> s_;
  bool packet_;
};

std::vector<telemetry::Observation> DecodeAll(const std::vector<std::vector<uint8_t>>& writes) {
  std::vector<telemetry::Observation> out;
  for (const auto& w : writes) {
    size_t off = 0;
    while (off < w.size()) {
      size_t used = 0;
      auto f = DecodeFrame(std::span(w).subspan(off), &used);
      EXPECT_TRUE(f.has_value()) << (f ? "" : f.error().message());
      if (!f) return out;
      out.insert(out.end(), f->observations.begin(), f->observations.end());
      off += used;
    }
  }
  return out;
}

telemetry::Sample MakeSample(telemetry::ts::Ts when, int points, const std::string& prefix = "m") {
  telemetry::Sample s{9, when, {}};
  for (int i = 0; i < points; ++i) s.Put(prefix + std::to_string(i), i, telemetry::kGauge);
  return s;
}

// Runs one strategy on its own thread against a recording client.
class SenderTest : public ::testing::Test {
 protected:
  using Strategy = void (*)(const SenderConfig&, std::unique_ptr<Client>);

  void Start(Strategy run, bool packet, Time start = Time(seconds(1000))) {
    clock_ = std::make_unique<FakeClock>(start);
    cfg_.clock = clock_.get();
    cfg_.agent_name = "kx-mssql-metrics";
    cfg_.samples = &samples_;
    cfg_.exited = &exited_;
    cfg_.report = [this](const std::string& line) {
      std::lock_guard<std::mutex> l(shared_->mu);
      reports_.push_back(line);
    };
    thread_ = std::thread(
        [this, run, packet] { run(cfg_, std::make_unique<RecordingClient>(shared_, packet)); });
  }

  void WaitWrites(size_t n) {
    std::unique_lock<std::mutex> l(shared_->mu);
    shared_->cv.wait(l, [&] { return shared_->writes.size() >= n; });
  }
  std::vector<std::vector<uint8_t>> Writes() {
    std::lock_guard<std::mutex> l(shared_->mu);
    return shared_->writes;
  }
  void Stop() {
    samples_.Close();
    exited_.Recv();
    thread_.join();
  }

  std::shared_ptr<RecordingClient::Shared> shared_ = std::make_shared<RecordingClient::Shared>();
  std::unique_ptr<FakeClock> clock_;
  base::Chan<telemetry::Sample> samples_{400};
  base::Chan<std::monostate> exited_{1};
  SenderConfig cfg_;
  std::vector<std::string> reports_;
  std::thread thread_;
};

TEST_F(SenderTest, PlainPacksLinesAndAddsTheSelfMetric) {
  Start(RunPlainSenderWith, true);
  telemetry::Sample s{0, 1000, {}};
  s.Put("mssql.waiting_tasks.count", 12, telemetry::kDelta);
  samples_.Send(MakeSample(1000, 0));  // no points: nothing sent
  samples_.Send(s);
  WaitWrites(1);
  auto writes = Writes();
  std::string got(writes[0].begin(), writes[0].end());
  // Two lines in map order, each ending in a line feed; the datagram is the
  // last of its sample so it keeps its final line feed.
  EXPECT_TRUE(
      got == "mssql.waiting_tasks.count 12 d\nagents.kx_mssql_metrics.metrics_sent.count 1 c\n" ||
      got == "agents.kx_mssql_metrics.metrics_sent.count 1 c\nmssql.waiting_tasks.count 12 d\n")
      << got;
  Stop();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0],
            "SendToAggregator(rec) (exiting): cntMetrics=2  cntBytes=78  cntWrites=1  "
            "cntWriteErrors=0 (last error: <nil>)");
  EXPECT_TRUE(shared_->closed);
}

TEST_F(SenderTest, PlainClosesDatagramsAt508Bytes) {
  Start(RunPlainSenderWith, true);
  samples_.Send(MakeSample(1000, 60, "mssql.perf_counters.some_long_counter_name_"));
  Stop();
  auto writes = Writes();
  ASSERT_GT(writes.size(), 1u);
  size_t lines = 0;
  for (size_t i = 0; i < writes.size(); ++i) {
    std::string d(writes[i].begin(), writes[i].end());
    lines += static_cast<size_t>(std::count(d.begin(), d.end(), '\n'));
    if (i + 1 < writes.size()) {
      EXPECT_GE(d.size(), 508u);
      EXPECT_NE(d.back(), '\n') << "a full datagram is written without its last line feed";
      ++lines;
    } else {
      EXPECT_EQ(d.back(), '\n');
    }
  }
  EXPECT_EQ(lines, 61u) << "60 points and the self-metric";
}

TEST_F(SenderTest, PlainOverAStreamIsAFault) {
  SenderConfig cfg;
  base::Chan<telemetry::Sample> q(1);
  cfg.samples = &q;
  auto shared = std::make_shared<RecordingClient::Shared>();
  try {
    RunPlainSenderWith(cfg, std::make_unique<RecordingClient>(shared, false));
    FAIL();
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "plain over unix socket not yet supported");
  }
}

TEST_F(SenderTest, StreamSplitsLargeSamplesAndCountsFailures) {
  Start(RunStreamSenderWith, false);
  samples_.Send(MakeSample(1000, 600, "mssql.perf_counters.a_rather_long_counter_name_"));
  // Wait for all frames of the first sample before arming the failure.
  for (size_t frames = 1;; ++frames) {
    WaitWrites(frames);
    if (DecodeAll(Writes()).size() == 601) break;
  }
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->fail_next = 1;
  }
  samples_.Send(MakeSample(1001, 2));  // lost: the write fails, the client is reset
  samples_.Send(MakeSample(1002, 2));
  Stop();
  auto writes = Writes();
  for (const auto& w : writes) EXPECT_LE(w.size(), 7735u);
  auto obs = DecodeAll(writes);
  size_t first = 0, third = 0, second = 0;
  for (const auto& o : obs) {
    first += o.Timestamp == 1000;
    second += o.Timestamp == 1001;
    third += o.Timestamp == 1002;
  }
  EXPECT_EQ(first, 601u);
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(third, 3u);
  EXPECT_EQ(shared_->resets, 1);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find("sendGobsToAggregatorStream(rec) (exiting): cntMetrics=607"),
            std::string::npos)
      << reports_[0];
  EXPECT_NE(reports_[0].find("cntWriteErrors=1 (last error: boom)"), std::string::npos)
      << reports_[0];
}

TEST_F(SenderTest, UnencodableNamesAreDroppedNotCorrupted) {
  Start(RunStreamSenderWith, false);
  telemetry::Sample s{1, 1000, {}};
  s.Put(std::string(300, 'x'), 1, telemetry::kGauge);
  s.Put("ok", 2, telemetry::kGauge);
  samples_.Send(s);
  Stop();
  auto obs = DecodeAll(Writes());
  ASSERT_EQ(obs.size(), 2u) << "the valid point and the self-metric";
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find(
                "cntWriteErrors=1 (last error: metric name of 300 bytes is longer than 255 bytes"),
            std::string::npos)
      << reports_[0];
}

TEST_F(SenderTest, ShortWriteIsCountedWithItsText) {
  Start(RunStreamSenderWith, false);
  {
    std::lock_guard<std::mutex> l(shared_->mu);
    shared_->short_by = 3;
  }
  samples_.Send(MakeSample(1000, 1));
  Stop();
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_NE(reports_[0].find(
                "(last error: error sending gob (2 obs 80 bytes) to aggregator: sent 77 bytes)"),
            std::string::npos)
      << reports_[0];
}

TEST_F(SenderTest, TenMinuteReportResetsCounters) {
  Start(RunStreamSenderWith, false);
  samples_.Send(MakeSample(1000, 1));
  WaitWrites(1);
  clock_->WaitForTimers(1);
  clock_->Advance(std::chrono::minutes(10));
  // The report is written by the sender thread; the next sample proves it ran.
  for (;;) {
    {
      std::lock_guard<std::mutex> l(shared_->mu);
      if (!reports_.empty()) break;
    }
    std::this_thread::yield();
  }
  Stop();
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0],
            "sendGobsToAggregatorStream(rec): cntMetrics=2  cntBytes=80  cntWrites=1  "
            "cntWriteErrors=0 (last error: <nil>)");
  EXPECT_EQ(reports_[1],
            "sendGobsToAggregatorStream(rec) (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  "
            "cntWriteErrors=0 (last error: <nil>)");
}

// The datagram strategy starts at second 1000.000; its first pacing step is
// created when the random start delay (< 29 ms) has passed, i.e. at the
// 29 ms this test advances, so steps come at 58 ms, 87 ms, ...
class DatagramTest : public SenderTest {
 protected:
  void SetUp() override {
    Start(RunDatagramSenderWith, true);
    clock_->WaitForTimers(2);  // report ticker + start delay
    clock_->Advance(milliseconds(29));
    clock_->WaitForTimers(2);  // report ticker + pacing step
  }
  // Sends a sample of an earlier second (sent at once) and waits for it, so
  // everything queued before it has been handled.
  void Sync() {
    size_t before = Writes().size();
    samples_.Send(MakeSample(999, 1, "sync"));
    WaitWrites(before + 1);
  }
  std::vector<telemetry::ts::Ts> Stamps() {
    std::vector<telemetry::ts::Ts> out;
    for (const auto& o : DecodeAll(Writes())) {
      if (out.empty() || out.back() != o.Timestamp) out.push_back(o.Timestamp);
    }
    return out;
  }
};

TEST_F(DatagramTest, EarlierSecondGoesAtOnceCurrentSecondIsDeferred) {
  samples_.Send(MakeSample(1000, 2));
  Sync();
  EXPECT_EQ(Stamps(), std::vector<telemetry::ts::Ts>{999}) << "the current second's sample waits";
  Stop();
  EXPECT_EQ(Stamps(), (std::vector<telemetry::ts::Ts>{999, 1000}))
      << "deferred samples go out on exit";
}

TEST_F(DatagramTest, PacedReleaseFollowsTheAverage) {
  for (int i = 0; i < 5; ++i) samples_.Send(MakeSample(1000, 2, "s" + std::to_string(i)));
  Sync();
  ASSERT_EQ(Writes().size(), 1u);
  // At 58 ms: cap = (300 + 25) / 50 = 6, due = trunc(29/725 * 100) = 4:
  // samples of 3 points go until 4 are out, so two of them.
  clock_->Advance(milliseconds(29));
  WaitWrites(3);
  // At 87 ms: due = trunc(58/725 * 100 - 6) = 2, target 8: one more.
  clock_->Advance(milliseconds(29));
  WaitWrites(4);
  Sync();
  EXPECT_EQ(Writes().size(), 5u);
  Stop();
  EXPECT_EQ(Writes().size(), 7u) << "the last two on exit";
}

TEST_F(DatagramTest, SampleAfterTheWindowFlushesDeferredFirst) {
  samples_.Send(MakeSample(1000, 2, "early"));
  Sync();
  // Past 725 ms the window is closed: whichever sees it first (the pacing
  // step or the late sample) sends everything deferred before the late one.
  clock_->Advance(milliseconds(700));  // now 1000.729
  WaitWrites(2);
  samples_.Send(MakeSample(1000, 1, "late"));
  WaitWrites(3);
  auto obs = DecodeAll(Writes());
  auto pos = [&](const std::string& name) {
    for (size_t i = 0; i < obs.size(); ++i)
      if (obs[i].Name == name) return static_cast<int>(i);
    return -1;
  };
  ASSERT_GE(pos("early0"), 0);
  EXPECT_GT(pos("late0"), pos("early0"));
  Stop();
  EXPECT_EQ(Stamps(), (std::vector<telemetry::ts::Ts>{999, 1000}));
}

}  // namespace
}  // namespace zi::aggregator
