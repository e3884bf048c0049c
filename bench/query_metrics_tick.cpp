// One tick of the plan-cache poller over a generated plan cache of N plans
// (the test SQL Server's "plan_cache" shape), through the wire client: the
// first tick (identifiers looked up, the previous-values table filled), then
// the median of steady ticks (every plan known), in wall and thread CPU time;
// and the heap bytes the previous-values table holds per plan. Statement
// texts come from memory, so the figures are the poller's and the wire
// client's, not the test server's text fetches.
// Run by bench/query_metrics_bench.sh.
//   query_metrics_tick CONNECTION_STRING ROWS [TICKS]
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "queries/query_metrics.h"

namespace {

using zi::queries::IDProvider;
using zi::queries::IDProviderOptions;
using zi::queries::QueryMetricsEnv;
using zi::queries::QueryMetricsPoller;

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Blocks in use from the heap and blocks mapped on their own (a large array,
// such as a table's, is mapped rather than carved from the heap).
size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

struct Timing {
  double wall_ms = 0, cpu_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: query_metrics_tick CONNECTION_STRING ROWS [TICKS]\n");
    return 2;
  }
  const long rows = std::stol(argv[2]);
  const int ticks = argc > 3 ? std::stoi(argv[3]) : 15;
  auto conn = zi::tds::Connector::New(argv[1]);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().message().c_str());
    return 1;
  }
  zi::tds::DB db(*conn);
  db.SetMaxOpenConns(2);
  db.SetMaxIdleConns(2);

  // Texts by handle (the handle's first 8 bytes are the plan's number): a
  // thousand distinct statements.
  IDProviderOptions o;
  o.fetch = [](std::span<const uint8_t> h) -> zi::base::Result<std::optional<std::string>> {
    uint64_t i = 0;
    if (h.size() >= 8) std::memcpy(&i, h.data(), 8);
    return std::optional<std::string>("SELECT a, b FROM t" + std::to_string(i % 1000) +
                                      " WHERE id = 42");
  };
  o.start_fetch_timer = [] { return std::shared_ptr<void>(); };
  auto provider = IDProvider::New(std::move(o));
  if (!provider) return 1;
  QueryMetricsEnv env;
  env.log_info = [](std::string_view) {};

  auto start = zi::queries::ReadStartWatermark(db, env.collector.query_comment);
  if (!start) {
    std::fprintf(stderr, "%s\n", start.error().message().c_str());
    return 1;
  }
  auto t = zi::base::Clock::Real().Now();
  auto tick = [&](QueryMetricsPoller& p) -> Timing {
    const double c0 = ThreadCpuMs();
    const auto w0 = std::chrono::steady_clock::now();
    auto s = p.Tick(t);
    t += std::chrono::seconds(1);
    Timing out{
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count(),
        ThreadCpuMs() - c0};
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().message().c_str());
      std::exit(1);
    }
    return out;
  };

  QueryMetricsPoller poller(db, **provider, env, *start);
  const Timing first = tick(poller);
  if (poller.Counts().valid != uint64_t(rows)) {
    std::fprintf(stderr, "only %llu of %ld rows valid\n",
                 static_cast<unsigned long long>(poller.Counts().valid), rows);
    return 1;
  }
  std::vector<Timing> steady;
  for (int i = 0; i < ticks; ++i) steady.push_back(tick(poller));
  auto median = [&](double Timing::*f) {
    std::vector<double> v;
    for (const Timing& s : steady) v.push_back(s.*f);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };

  // The same statement walked by the wire client alone, for the share of
  // the tick that is decoding.
  std::vector<double> walk_cpu;
  for (int i = 0; i < ticks; ++i) {
    const double c0 = ThreadCpuMs();
    auto it = db.Query(poller.StatsQueryText(),
                       {zi::tds::Value::Time(zi::tds::Timestamp::FromTime(*start))});
    if (!it) return 1;
    while (it->Next()) {
    }
    (void)it->Close();
    walk_cpu.push_back(ThreadCpuMs() - c0);
  }
  std::sort(walk_cpu.begin(), walk_cpu.end());

  // The table alone: a second poller over the same (now warm) provider,
  // counted from after its construction (its buffers of rows in flight are
  // not the table's); its first tick leaves on the heap its table and the
  // handles of the last rows in flight, a few kilobytes.
  {
    QueryMetricsPoller fresh(db, **provider, env, *start);
    const size_t before = HeapInUse();
    (void)tick(fresh);
    const size_t after = HeapInUse();
    std::printf(
        "rows=%ld first_tick_ms=%.2f first_tick_cpu_ms=%.2f steady_tick_ms=%.2f "
        "steady_tick_cpu_ms=%.2f wire_walk_cpu_ms=%.2f cpu_us_per_row=%.3f prev_entries=%zu "
        "prev_bytes_per_entry=%.0f\n",
        rows, first.wall_ms, first.cpu_ms, median(&Timing::wall_ms), median(&Timing::cpu_ms),
        walk_cpu[walk_cpu.size() / 2], 1000 * median(&Timing::cpu_ms) / double(rows),
        fresh.PrevSize(), double(after - before) / double(fresh.PrevSize()));
  }
  (*provider)->Close();
  return 0;
}
