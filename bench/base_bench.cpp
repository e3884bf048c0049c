// Costs on the hot paths of the foundation: handing a value through a
// queue, a Select over two queues, scrubbing a metric-name component and
// rendering a float the way metrics are written.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/chan.h"
#include "base/gofmt.h"
#include "telemetry/telemetry.h"

namespace {

using zi::base::Chan;

void BM_ChanSendRecvSameThread(benchmark::State& state) {
  Chan<int> ch(16);
  for (auto _ : state) {
    ch.TrySend(1);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
}
BENCHMARK(BM_ChanSendRecvSameThread);

void BM_ChanPingPongThreads(benchmark::State& state) {
  Chan<int> ping(1), pong(1);
  std::thread peer([&] {
    while (auto v = ping.Recv()) pong.Send(*v);
  });
  for (auto _ : state) {
    ping.Send(1);
    benchmark::DoNotOptimize(pong.Recv());
  }
  ping.Close();
  peer.join();
}
BENCHMARK(BM_ChanPingPongThreads);

void BM_SelectTwoReady(benchmark::State& state) {
  Chan<int> a(1), b(1);
  std::optional<int> va, vb;
  for (auto _ : state) {
    b.TrySend(1);
    benchmark::DoNotOptimize(zi::base::Select({zi::base::OnRecv(a, va), zi::base::OnRecv(b, vb)}));
  }
}
BENCHMARK(BM_SelectTwoReady);

void BM_ScrubMetricNameComponent(benchmark::State& state) {
  const std::string in = "SQLServer:Buffer Manager Page life expectancy (ms)";
  for (auto _ : state) benchmark::DoNotOptimize(zi::telemetry::ScrubMetricNameComponent(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_ScrubMetricNameComponent);

void BM_FormatFloat(benchmark::State& state) {
  double v = 1234.5678;
  for (auto _ : state) benchmark::DoNotOptimize(zi::base::FormatFloat(v));
}
BENCHMARK(BM_FormatFloat);

}  // namespace

BENCHMARK_MAIN();
