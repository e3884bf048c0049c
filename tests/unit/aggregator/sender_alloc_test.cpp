// The stream strategy in its steady state allocates per sample at most a
// small constant (the self-metric's map entry, the queue wait), never per
// observation. A counting operator new, active only on the sender's thread,
// counts the allocations.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "aggregator/encoding.h"
#include "aggregator/sender.h"

namespace {

std::atomic<bool> g_measuring{false};
std::atomic<uint64_t> g_allocations{0};
thread_local bool t_sender_thread = false;

void* CountedAlloc(std::size_t n) {
  if (t_sender_thread && g_measuring.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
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

namespace zi::aggregator {
namespace {

// A stream destination that counts the records of every frame it is given
// into a counter the test owns (the sender destroys its client), reading
// only the frame headers, and allocates nothing.
class CountingSink final : public Client {
 public:
  explicit CountingSink(std::atomic<uint64_t>& records) : records_(records) {}
  std::string Addr() const override { return "counting-sink"; }
  base::Result<void> Close() override { return {}; }
  bool IsPacketOriented() const override { return false; }
  void Reset() override {}
  base::Result<size_t> Write(std::span<const uint8_t> bytes) override {
    size_t off = 0;
    while (off + 4 <= bytes.size()) {
      const size_t length = size_t{bytes[off]} << 8 | bytes[off + 1];
      const size_t count = size_t{bytes[off + 2]} << 8 | bytes[off + 3];
      if (length < kFrameHeaderSize) break;
      records_.fetch_add(count);
      off += length;
    }
    return bytes.size();
  }

 private:
  std::atomic<uint64_t>& records_;
};

telemetry::Sample MakeSample(int points) {
  telemetry::Sample s{7, 1700000000, {}};
  for (int i = 0; i < points; ++i)
    s.Put("mssql.perf_counters.sqlserver_buffer_manager.page_life_expectancy_" + std::to_string(i),
          i * 1.5, telemetry::kGauge);
  return s;
}

// Waits (in real time, without a deadline: the sender always gets there)
// until the sink has seen `n` records.
void WaitForRecords(const std::atomic<uint64_t>& records, uint64_t n) {
  while (records.load() < n) std::this_thread::yield();
}

TEST(StreamSenderAllocations, ConstantPerSampleWhateverItsSize) {
  constexpr int kSamples = 20;
  // Generous for the per-sample work; one allocation per observation would
  // exceed it by orders of magnitude at every size but the smallest.
  constexpr uint64_t kPerSampleBound = 8;
  for (int points : {1, 300, 5000}) {
    SCOPED_TRACE("points " + std::to_string(points));
    base::FakeClock clock(base::Time(std::chrono::seconds(1700000000)));
    base::Chan<telemetry::Sample> samples(kSamples + 4);
    base::Chan<std::monostate> exited(1);
    SenderConfig cfg;
    cfg.clock = &clock;
    cfg.agent_name = "kx-mssql-metrics";
    cfg.samples = &samples;
    cfg.exited = &exited;
    cfg.report = [](const std::string&) {};
    std::atomic<uint64_t> records{0};
    std::thread sender([&cfg, client = std::make_unique<CountingSink>(records)]() mutable {
      t_sender_thread = true;
      RunStreamSenderWith(cfg, std::move(client));
    });

    const telemetry::Sample sample = MakeSample(points);
    const uint64_t per_sample = static_cast<uint64_t>(points) + 1;  // with the self-metric
    // Warm-up: the reusable buffers grow to their working size.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(samples.Send(sample));
    WaitForRecords(records, 3 * per_sample);

    std::vector<telemetry::Sample> batch(kSamples, sample);  // copied here, not on the sender
    g_allocations = 0;
    g_measuring = true;
    for (auto& s : batch) ASSERT_TRUE(samples.Send(std::move(s)));
    WaitForRecords(records, (3 + kSamples) * per_sample);
    g_measuring = false;
    const uint64_t allocations = g_allocations.load();

    samples.Close();
    exited.Recv();
    sender.join();

    EXPECT_EQ(records.load(), (3 + kSamples) * per_sample) << "every observation arrived";
    EXPECT_LE(allocations, kPerSampleBound * kSamples)
        << allocations << " allocations for " << kSamples * per_sample << " observations";
    RecordProperty("allocations_points_" + std::to_string(points), static_cast<int>(allocations));
  }
}

}  // namespace
}  // namespace zi::aggregator
