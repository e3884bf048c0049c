// Throughput of the aggregator encodings: observations encoded per second
// into binary frames and plain lines, and the whole binary stream strategy
// writing to a Unix socket drained by a reader thread.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "aggregator/encoding.h"
#include "aggregator/sender.h"

namespace {

using namespace zi;

telemetry::Sample MakeSample(int points) {
  telemetry::Sample s{7, 1700000000, {}};
  for (int i = 0; i < points; ++i)
    s.Put("mssql.perf_counters.sqlserver_buffer_manager.page_life_expectancy_" + std::to_string(i),
          i * 1.5, telemetry::kGauge);
  return s;
}

void BM_EncodeFrames(benchmark::State& state) {
  telemetry::Sample s = MakeSample(static_cast<int>(state.range(0)));
  std::vector<aggregator::ObsView> obs;
  std::vector<uint8_t> frame;
  for (auto _ : state) {
    aggregator::Flatten(s, obs);
    std::span<const aggregator::ObsView> rest(obs);
    while (!rest.empty()) {
      size_t n = aggregator::EncodeFrame(s.Host, s.Timestamp, rest, 7735, frame);
      benchmark::DoNotOptimize(frame.data());
      rest = rest.subspan(n);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeFrames)->Arg(100)->Arg(10000);

void BM_PlainLines(benchmark::State& state) {
  telemetry::Sample s = MakeSample(static_cast<int>(state.range(0)));
  std::vector<aggregator::ObsView> obs;
  std::string buf;
  for (auto _ : state) {
    aggregator::Flatten(s, obs);
    for (const auto& o : obs) {
      aggregator::AppendPlainLine(buf, s.Host, o);
      if (buf.size() >= 508) buf.clear();
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainLines)->Arg(10000);

// 10,000-observation samples through the stream strategy into a Unix socket.
void BM_StreamSenderToSocket(benchmark::State& state) {
  char tmpl[] = "/tmp/zi-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::string path = (dir / "aggr.sock").string();
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd, 1);
  std::thread reader([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[65536];
    while (::read(c, buf, sizeof buf) > 0) {
    }
    ::close(c);
  });
  base::Chan<telemetry::Sample> q(4);
  base::Chan<std::monostate> exited(1);
  aggregator::SenderConfig cfg;
  cfg.samples = &q;
  cfg.exited = &exited;
  cfg.agent_name = "kx-mssql-metrics";
  cfg.address = path;
  cfg.report = [](const std::string&) {};
  std::thread sender([&] { aggregator::RunBinarySender(cfg); });
  const telemetry::Sample sample = MakeSample(10000);
  for (auto _ : state) q.Send(sample);
  q.Close();
  exited.Recv();
  sender.join();
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  reader.join();
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * 10001);
}
BENCHMARK(BM_StreamSenderToSocket)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
