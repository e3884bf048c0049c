// Throughput of one ring-buffer pass: parse, keep, rewrite with digests and
// compress every deadlock graph, as text and as the server's COMPRESS of
// UTF-16LE. The text fetch is a stand-in that answers from memory.
//
//   build/release/bench/deadlocks_bench
//
// Counters: bytes_per_second (ring-buffer bytes as delivered), items_per_second
// (deadlocks handed on).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/unit/deadlocks/ring_buffer.h"
#include "api/client.h"
#include "deadlocks/process.h"

namespace {

using zi::deadlocks::DataEncoding;
using zi::deadlocks::testing::GraphEvent;

class MemoryRetriever : public zi::deadlocks::SqlTextRetriever {
 public:
  zi::base::Result<void> Retrieve(const std::vector<std::string>& handles,
                                  std::vector<std::string>& texts) override {
    texts.assign(handles.size(),
                 "(@p1 int,@p2 nvarchar(40))UPDATE dbo.orders SET status = @p2 "
                 "WHERE id = @p1 AND region IN (1, 2, 3)");
    return {};
  }
};

std::string Buffer(int events) {
  std::vector<GraphEvent> list;
  for (int i = 0; i < events; i++) {
    GraphEvent e{"2023-11-14T22:13:20.123Z", static_cast<uint64_t>(i + 1)};
    e.frames = {{"0x02000000b1c6f12e8e0f2b0a3a6d4e0f1a2b3c4d", "unknown"},
                {"0x02000000c7d8e9fa0b1c2d3e4f5a6b7c8d9eafbc", "unknown"}};
    e.inputbuf = "UPDATE dbo.invoices SET paid = 1 WHERE order_id = 42";
    list.push_back(std::move(e));
  }
  return zi::deadlocks::testing::RingBuffer(events, list);
}

void Run(benchmark::State& state, DataEncoding encoding) {
  const int events = static_cast<int>(state.range(0));
  std::string data = Buffer(events);
  const size_t text_size = data.size();
  if (encoding == DataEncoding::kGzipUtf16Le) {
    std::string wide;
    for (char c : data) {
      wide += c;
      wide += '\0';
    }
    data = *zi::api::Gzip(wide, -1);
  }
  MemoryRetriever retriever;
  for (auto _ : state) {
    zi::base::Chan<zi::api::Deadlock> queue(static_cast<size_t>(events));
    zi::deadlocks::PassParams p;
    p.deadlock_queue = &queue;
    p.retriever = &retriever;
    p.tick = zi::base::Time(std::chrono::seconds(1700000000));
    auto r = zi::deadlocks::ProcessBuffer(p, data, encoding);
    if (r.error || r.outcome.handed_on != static_cast<size_t>(events)) {
      state.SkipWithError("pass failed");
      break;
    }
    benchmark::DoNotOptimize(queue.Len());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text_size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * events);
}

void BM_PassText(benchmark::State& state) { Run(state, DataEncoding::kText); }
void BM_PassCompressedUtf16(benchmark::State& state) { Run(state, DataEncoding::kGzipUtf16Le); }

BENCHMARK(BM_PassText)->Arg(1)->Arg(64)->Arg(1000);
BENCHMARK(BM_PassCompressedUtf16)->Arg(1)->Arg(64)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
