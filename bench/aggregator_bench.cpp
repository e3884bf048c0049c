// Throughput of the aggregator encodings: observations encoded per second
// into binary frames and plain lines, and the whole binary stream strategy
// writing to a Unix socket drained by an in-process sink, with the sender's
// CPU time and heap allocations.
//   build/release/bench/aggregator_bench
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

#include "aggregator/encoding.h"
#include "aggregator/sender.h"

namespace {

// Heap allocations made on the sender's thread (counted by the global
// operator new below).
std::atomic<uint64_t> g_allocations{0};
thread_local bool t_count_allocations = false;

void* CountedAlloc(std::size_t n) {
  if (t_count_allocations) g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return CountedAlloc(n); }
void* operator new[](std::size_t n) { return CountedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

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

// 10,000-observation samples through the stream strategy into a Unix socket
// read by an in-process sink that splits the stream into frames and counts
// their records. Each iteration is one sample, timed from its hand-over to
// the sender until the sink has every record of it, so the producer's copy
// of the sample is not part of the figure. Counters:
//   items_per_second      observations encoded, written and received per second
//   sender_cpu_us_per_10k CPU time of the sender's thread per 10,000 observations
//   sender_allocs_per_obs heap allocations on the sender's thread per observation
void BM_StreamSenderToSink(benchmark::State& state) {
  constexpr int kPoints = 10000;
  constexpr uint64_t kPerSample = kPoints + 1;  // with the self-metric
  char tmpl[] = "/tmp/zi-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::string path = (dir / "aggr.sock").string();
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0) {
    state.SkipWithError("cannot listen on a Unix socket");
    return;
  }
  std::atomic<uint64_t> received{0};
  std::thread sink([lfd, &received] {
    int c = ::accept(lfd, nullptr, nullptr);
    std::vector<uint8_t> buf(1 << 16);
    size_t have = 0;
    for (;;) {
      if (have == buf.size()) buf.resize(buf.size() * 2);
      ssize_t n = ::read(c, buf.data() + have, buf.size() - have);
      if (n <= 0) break;
      have += static_cast<size_t>(n);
      size_t off = 0;
      while (have - off >= 4) {
        const size_t length = size_t{buf[off]} << 8 | buf[off + 1];
        if (length < aggregator::kFrameHeaderSize || have - off < length) break;
        received.fetch_add(size_t{buf[off + 2]} << 8 | buf[off + 3]);
        off += length;
      }
      std::memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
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
  std::thread sender([&] {
    t_count_allocations = true;
    aggregator::RunBinarySender(cfg);
  });
  clockid_t sender_cpu;
  pthread_getcpuclockid(sender.native_handle(), &sender_cpu);
  auto cpu_now = [&] {
    timespec ts{};
    clock_gettime(sender_cpu, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
  };

  const telemetry::Sample sample = MakeSample(kPoints);
  uint64_t expected = kPerSample;  // one warm-up sample grows the buffers
  q.Send(sample);
  while (received.load() < expected) std::this_thread::yield();
  g_allocations = 0;
  const double cpu_start = cpu_now();
  for (auto _ : state) {
    telemetry::Sample s = sample;
    const auto t0 = std::chrono::steady_clock::now();
    q.Send(std::move(s));
    expected += kPerSample;
    while (received.load() < expected) std::this_thread::yield();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double cpu_ns = cpu_now() - cpu_start;
  const uint64_t allocations = g_allocations.load();
  q.Close();
  exited.Recv();
  sender.join();
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  sink.join();
  std::filesystem::remove_all(dir);

  const double observations = static_cast<double>(state.iterations()) * kPerSample;
  state.SetItemsProcessed(static_cast<int64_t>(observations));
  state.counters["sender_cpu_us_per_10k"] = cpu_ns / 1e3 / (observations / 10000);
  state.counters["sender_allocs_per_obs"] = static_cast<double>(allocations) / observations;
}
BENCHMARK(BM_StreamSenderToSink)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
