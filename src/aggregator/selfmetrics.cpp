/*
 * Gathers two facts about the agent's host process: ticks lost by its multi-rate tickers, and the
 * kernel release text. The tick loop wakes each second, compares each ticker's drop total with the
 * one it last saw, and sends one sample through the channel. It leaves when its timer channel
 * closes, the sample channel refuses a send, or the last ticker stops.
 */
#include "aggregator/selfmetrics.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace zi::aggregator::sys {

void GetMissedMultiticks(base::Clock& clock, base::Chan<telemetry::Sample>& samples, uint64_t host,
                         const std::string& agent_name,
                         const std::vector<std::shared_ptr<polytick::Ticker>>& tickers) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".";
  struct Watched {
    int64_t last_dropped = 0;
    bool stopped = false;
  };
  std::vector<Watched> watched(tickers.size());
  size_t running = tickers.size();
  // With no tickers the countdown below could never reach zero, so the loop would not end by
  // itself.
  if (running == 0) return;
  auto timer = clock.NewTicker(std::chrono::seconds(1));
  for (;;) {
    auto tick = timer->C().Recv();
    if (!tick) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count();
    telemetry::Sample s{host, static_cast<telemetry::ts::Ts>(secs), {}};
    int64_t sum = 0;
    for (size_t i = 0; i < tickers.size(); ++i) {
      polytick::Ticker& t = *tickers[i];
      Watched& w = watched[i];
      int64_t dropped = t.Dropped();
      // Taken before the flag changes, so a ticker found stopped on this tick still gets its final
      // drops reported by name, provided another ticker is running.
      bool stopped_earlier = w.stopped;
      if (!w.stopped && t.Stopped()) {
        w.stopped = true;
        if (--running == 0) {
          timer->Stop();
          return;
        }
      }
      if (!stopped_earlier && dropped != w.last_dropped) {
        w.last_dropped = dropped;
        for (const auto& [name, count] : t.DroppedDetails()) {
          if (count == 0 || name == "ticker") continue;
          std::string component = telemetry::ScrubMetricNameComponent(name);
          if (component.empty()) continue;
          std::string metric = prefix + component + ".dropped_ticks";
          s.Put(metric, static_cast<double>(count), telemetry::kGauge);
        }
      }
      // Stopped tickers stay in the sum, so the total does not fall when one ends.
      sum += dropped;
    }
    s.Put(prefix + "dropped_ticks", static_cast<double>(sum), telemetry::kCount);
    if (!samples.Send(std::move(s))) return;
  }
}

base::Result<std::string> GetOsRelease(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    // Saved at once, because building the message may overwrite errno.
    int err = errno;
    return base::Fail("open " + path + ": " + std::strerror(err), base::ErrorKind::kIo, err);
  }
  std::string line;
  std::getline(in, line);
  if (in.bad()) return base::Fail("read " + path + ": input/output error", base::ErrorKind::kIo);
  return line;
}

}  // namespace zi::aggregator::sys
