/*
 * Runs three sender loops that turn queued samples into writes on a client. Each loop waits on its
 * report timer and the sample channel; the datagram loop also waits on a pacing timer. A closed
 * sample channel ends the loop, after which the timers stop and Writer::Finish reports, closes the
 * client and signals the exit, in that order. Writer owns the client and the counters for all
 * three, while Pacer holds back samples for the datagram loop alone and sends them through the
 * same Writer.
 */
#include "aggregator/sender.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "aggregator/encoding.h"
#include "base/error.h"
#include "base/format.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace zi::aggregator {
namespace {

constexpr size_t kPlainPacketSize = 508;
constexpr size_t kDatagramFrameSize = 508;
constexpr size_t kStreamFrameSize = 7735;
constexpr auto kReportPeriod = std::chrono::minutes(10);
constexpr auto kPaceStep = std::chrono::milliseconds(29);
constexpr int64_t kPaceStepNs = 29'000'000;
// Equal to 25 pacing steps of 29 ms, which is where the 25 and 50 in Pacer::Release fit in.
constexpr int64_t kPaceWindowNs = 725'000'000;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// What every strategy shares: the client, the counters, the report lines.
class Writer {
 public:
  // Keeps a reference to cfg, so the configuration must outlive the writer. An empty agent name
  // leaves the self-metric name empty too.
  Writer(const SenderConfig& cfg, std::unique_ptr<Client> client, std::string strategy)
      : cfg_(cfg),
        client_(std::move(client)),
        strategy_(std::move(strategy)),
        self_name_(cfg.agent_name.empty() ? "" : SelfMetricName(cfg.agent_name)) {}

  const std::string& self_name() const { return self_name_; }
  Client& client() { return *client_; }
  SendCounters& counters() { return c_; }

  void Report(bool exiting) {
    std::string line = base::Sprintf(
        "%s(%s)%s: cntMetrics=%d  cntBytes=%d  cntWrites=%d  cntWriteErrors=%d (last error: %v)",
        strategy_, client_->Addr(), exiting ? " (exiting)" : "", c_.cnt_metrics, c_.cnt_bytes,
        c_.cnt_writes, c_.cnt_write_errors, c_.last_error.empty() ? "<nil>" : c_.last_error);
    if (cfg_.report) {
      cfg_.report(line);
    } else {
      log::Print(line);
    }
    // Cleared after printing, so each line covers only the time since the line before it, and an
    // old error is not shown again.
    c_ = SendCounters{};
  }

  // The report comes first because it asks the client for its address, and the exit token comes
  // last so that its receiver knows the client is already closed.
  void Finish() {
    Report(true);
    client_->Close();
    if (cfg_.exited != nullptr) cfg_.exited->Send(std::monostate{});
  }

  // Writes one frame; a failure or short write is counted and remembered,
  // and the client reset so that a stream reconnects for the next frame.
  void WriteFrame(std::span<const uint8_t> frame, size_t records) {
    auto n = client_->Write(frame);
    c_.cnt_metrics += records;
    c_.cnt_bytes += frame.size();
    ++c_.cnt_writes;
    if (!n) {
      ++c_.cnt_write_errors;
      c_.last_error = n.error().message();
      client_->Reset();
    } else if (*n < frame.size()) {
      ++c_.cnt_write_errors;
      c_.last_error =
          base::Sprintf("error sending gob (%d obs %d bytes) to aggregator: sent %d bytes", records,
                        frame.size(), *n);
      client_->Reset();
    }
  }

  // Encodes and writes one sample as binary frames of at most `capacity`.
  void SendBinary(telemetry::Sample& sample, size_t capacity) {
    AddSelfMetric(sample, self_name_);
    Flatten(sample, obs_);
    // A name longer than the one-byte length field cannot be encoded: such an
    // observation is dropped and counted rather than written as a corrupt frame.
    auto too_long = [](const ObsView& o) { return o.name.size() > kMaxNameLength; };
    if (std::any_of(obs_.begin(), obs_.end(), too_long)) {
      for (const ObsView& o : obs_) {
        if (!too_long(o)) continue;
        ++c_.cnt_write_errors;
        c_.last_error = base::Sprintf("metric name of %d bytes is longer than 255 bytes: %s...",
                                      o.name.size(), o.name.substr(0, 64));
      }
      obs_.erase(std::remove_if(obs_.begin(), obs_.end(), too_long), obs_.end());
    }
    // A sample may need several frames: EncodeFrame takes as many leading observations as fit and
    // returns how many, and the loop goes on from there. A failed write does not stop the
    // remaining frames.
    std::span<const ObsView> rest(obs_);
    while (!rest.empty()) {
      size_t n = EncodeFrame(sample.Host, sample.Timestamp, rest, capacity, frame_);
      // Without this exit a frame that holds nothing would leave rest unchanged and the loop would
      // spin forever. The remaining observations of the sample are given up.
      if (n == 0) {
        c_.last_error = "encodeObservationsBinbuf returned 0";
        return;
      }
      WriteFrame(frame_, n);
      rest = rest.subspan(n);
    }
  }

  // Writes one plain datagram.
  void WritePacket(std::string_view packet) {
    // Unlike WriteFrame, this neither counts observations nor resets the client: the caller counts
    // each line as it appends it, and a lost datagram does not affect the next one.
    auto n = client_->Write(AsBytes(packet));
    c_.cnt_bytes += packet.size();
    ++c_.cnt_writes;
    if (!n) {
      ++c_.cnt_write_errors;
      c_.last_error = n.error().message();
    } else if (*n < packet.size()) {
      ++c_.cnt_write_errors;
      c_.last_error = base::Sprintf("error sending packet (%d bytes) to aggregator: sent %d bytes",
                                    packet.size(), *n);
    }
  }

  std::vector<ObsView>& obs() { return obs_; }

 private:
  const SenderConfig& cfg_;
  std::unique_ptr<Client> client_;
  const std::string strategy_;
  const std::string self_name_;
  SendCounters c_;
  std::vector<ObsView> obs_;    // reused for every sample
  std::vector<uint8_t> frame_;  // reused for every frame
};

// The fatal log call ends the process, so the client is only moved out of the result when there is
// one.
std::unique_ptr<Client> MustCreate(const std::string& address) {
  auto client = NewClient("auto", address);
  if (!client) {
    log::Fatalln("unable to create client for", address, ":", client.error());
  }
  return std::move(*client);
}

}  // namespace

void RunPlainSenderWith(const SenderConfig& cfg, std::unique_ptr<Client> client) {
  // Checked before the Writer takes the client, so this failure produces no exit report and no
  // exit token.
  if (!client->IsPacketOriented()) throw base::Fault("plain over unix socket not yet supported");
  Writer w(cfg, std::move(client), "SendToAggregator");
  auto report = cfg.clock->NewTicker(kReportPeriod);
  std::string buf;
  buf.reserve(2 * kPlainPacketSize);
  for (;;) {
    std::optional<telemetry::Sample> sample;
    // Select returns the position of the ready case: 0 is the report timer, 1 the sample channel.
    // An empty sample after case 1 means that the channel is closed.
    int k = base::Select({base::OnReady(report->C()), base::OnRecv(*cfg.samples, sample)});
    if (k == 0) {
      w.Report(false);
      continue;
    }
    if (!sample) break;
    if (sample->Points.empty()) continue;
    AddSelfMetric(*sample, w.self_name());
    Flatten(*sample, w.obs());
    for (const ObsView& o : w.obs()) {
      AppendPlainLine(buf, sample->Host, o);
      ++w.counters().cnt_metrics;
      // The size is tested after the line is added, so a packet can exceed the limit by part of a
      // line: 490 bytes plus a line of 40 goes out as 530. Lines are kept whole this way. A packet
      // sent here has no line feed added after its last line.
      if (buf.size() >= kPlainPacketSize) {
        w.WritePacket(buf);
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    // Flushes the remainder before the next sample is received, so one datagram never mixes two
    // samples and no line waits for later data.
    if (!buf.empty()) {
      w.WritePacket(buf);
      buf.clear();
    }
  }
  report->Stop();
  w.Finish();
}

// The same loop as the plain sender, without pacing: each sample is encoded and written as soon as
// it is received.
void RunStreamSenderWith(const SenderConfig& cfg, std::unique_ptr<Client> client) {
  Writer w(cfg, std::move(client), "sendGobsToAggregatorStream");
  auto report = cfg.clock->NewTicker(kReportPeriod);
  for (;;) {
    std::optional<telemetry::Sample> sample;
    int k = base::Select({base::OnReady(report->C()), base::OnRecv(*cfg.samples, sample)});
    if (k == 0) {
      w.Report(false);
      continue;
    }
    if (!sample) break;
    if (sample->Points.empty()) continue;
    w.SendBinary(*sample, kStreamFrameSize);
  }
  report->Stop();
  w.Finish();
}

namespace {

// Spreads the samples of the current second over its first 725 ms, so that
// a burst of collectors finishing together does not overrun the aggregator's
// socket buffer.
class Pacer {
 public:
  explicit Pacer(Writer& w) : w_(w) {}

  void Defer(telemetry::Sample s) {
    // Counted before the move, which may leave s without its points.
    deferred_points_ += s.Points.size();
    deferred_.push_back(std::move(s));
  }

  bool HasDeferred() const { return !deferred_.empty(); }

  // A sample that arrived after the pacing window closed: first everything
  // deferred goes, and the per-second average learns this second's load.
  void CloseWindow() {
    if (!deferred_.empty()) Release(true, 0);
    if (deferred_points_ != 0) {
      // A moving average in which the newest count weighs one fifteenth. From 100 points, a count
      // of 250 gives (250 + 1400) / 15 = 110. A further late sample finds the count at zero and
      // leaves the average alone.
      avg_points_ = (static_cast<double>(deferred_points_) + 14 * avg_points_) / 15;
      deferred_points_ = 0;
    }
  }

  // With full set, sends everything queued. Otherwise sends whole samples until the point count
  // reaches a target that grows with the elapsed part of the window.
  void Release(bool full, int64_t elapsed_ns) {
    if (deferred_.empty()) return;
    if (full) {
      for (auto& s : deferred_) w_.SendBinary(s, kDatagramFrameSize);
      deferred_.clear();
      sent_in_window_ = 0;
      return;
    }
    // Limits one step to about one and a half times an even share of the average over 25 steps.
    // For an average of 100 that is (300 + 25) / 50 = 6 points.
    int64_t cap = (static_cast<int64_t>(std::trunc(3.0 * avg_points_)) + 25) / 50;
    // How far sending lags behind an even spread. At 290 ms with an average of 100 and 30 points
    // sent, 40 - 30 = 10 are due; the cap of 6 then makes the target 36.
    int64_t due = static_cast<int64_t>(std::trunc(
        static_cast<double>(elapsed_ns) / static_cast<double>(kPaceWindowNs) * avg_points_ -
        static_cast<double>(sent_in_window_)));
    int64_t target = sent_in_window_ + std::min(cap, due);
    // The body runs before the test, so at least one sample leaves per call even when nothing is
    // due, and a large sample may overshoot the target because samples are not split here.
    do {
      telemetry::Sample s = std::move(deferred_.front());
      deferred_.pop_front();
      sent_in_window_ += static_cast<int64_t>(s.Points.size());
      w_.SendBinary(s, kDatagramFrameSize);
    } while (sent_in_window_ < target && !deferred_.empty());
  }

 private:
  Writer& w_;
  std::deque<telemetry::Sample> deferred_;
  uint64_t deferred_points_ = 0;
  double avg_points_ = 100.0;
  int64_t sent_in_window_ = 0;
};

int64_t NanosWithinSecond(base::Time t) {
  int64_t ns = t.time_since_epoch().count() % 1'000'000'000;
  // The remainder takes the sign of the time, so an instant before the epoch is shifted into
  // range: -1 becomes 999,999,999.
  return ns < 0 ? ns + 1'000'000'000 : ns;
}

}  // namespace

void RunDatagramSenderWith(const SenderConfig& cfg, std::unique_ptr<Client> client) {
  Writer w(cfg, std::move(client), "sendGobsToAggregatorPacket");
  base::Clock& clock = *cfg.clock;
  auto report = clock.NewTicker(kReportPeriod);
  // Start the pacing steps at a random offset within the first step, so that
  // agents on many hosts do not write in lock-step.
  std::mt19937_64 rng(static_cast<uint64_t>(clock.Now().time_since_epoch().count()));
  std::uniform_int_distribution<int64_t> offset(0, kPaceStepNs - 1);
  clock.Sleep(base::Duration(offset(rng)));
  auto step = clock.NewTicker(kPaceStep);
  Pacer pacer(w);
  for (;;) {
    std::optional<telemetry::Sample> sample;
    std::optional<base::Time> tick;
    // Positions: 0 is the report timer, 1 a pacing step, 2 a sample or the closed channel.
    int k = base::Select({base::OnReady(report->C()), base::OnRecv(step->C(), tick),
                          base::OnRecv(*cfg.samples, sample)});
    if (k == 0) {
      w.Report(false);
    } else if (k == 1) {
      // Reads the clock instead of using the tick's own time, so a step handled late is paced by
      // the actual time.
      int64_t ns = NanosWithinSecond(clock.Now());
      // Nothing is released in the first 29 ms of a second, and elapsed time is measured from
      // there: 319 ms into the second counts as 290 ms. Past 725 ms everything left is sent.
      if (ns > kPaceStepNs) pacer.Release(ns > kPaceWindowNs, ns - kPaceStepNs);
    } else {
      if (!sample) break;
      base::Time now = clock.Now();
      AddSelfMetric(*sample, w.self_name());
      if (sample->Timestamp < telemetry::ts::Now(clock)) {
        w.SendBinary(*sample, kDatagramFrameSize);  // an earlier second: late already
      } else if (NanosWithinSecond(now) < kPaceWindowNs) {
        pacer.Defer(std::move(*sample));
      } else {
        pacer.CloseWindow();
        w.SendBinary(*sample, kDatagramFrameSize);
      }
    }
  }
  // Samples still held back must go out before Finish closes the client.
  pacer.Release(true, 0);
  report->Stop();
  step->Stop();
  w.Finish();
}

void RunPlainSender(const SenderConfig& cfg) { RunPlainSenderWith(cfg, MustCreate(cfg.address)); }

void RunBinarySender(const SenderConfig& cfg) {
  auto client = MustCreate(cfg.address);
  // The client is asked for its kind before it is moved into the chosen strategy.
  if (client->IsPacketOriented()) {
    RunDatagramSenderWith(cfg, std::move(client));
  } else {
    RunStreamSenderWith(cfg, std::move(client));
  }
}

}  // namespace zi::aggregator
