// Cost of one log line (formatted and plain, to a sink that keeps nothing),
// of a line at a disabled level, and of one update of each sketch kind.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "log/log.h"
#include "sketch/lastseen32.h"
#include "sketch/set.h"
#include "sketch/setbyte.h"

namespace {

// Times logging calls and sketch operations with Google Benchmark. The three logging cases each
// build a static NullLogger first, which points the shared logger at a sink that discards lines
// and sets the level to info, so the debug case falls below the threshold. The sketch cases share
// no state: each makes its own sketch and feeds it changing keys.
class NullSink : public zi::log::Sink {
 public:
  zi::base::Result<void> WriteLine(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
};

struct NullLogger {
  NullLogger() {
    zi::log::UseSink(std::make_shared<NullSink>(), /*date_prefix=*/true);
    zi::log::SetLevel(zi::log::LogLevel::kInfo);
  }
};

void BM_LogPrintf(benchmark::State& state) {
  // The library may call this function several times while it settles on an iteration count; the
  // static keeps the setup to one run per function.
  static NullLogger logger;
  int64_t i = 0;
  for (auto _ : state)
    zi::log::Printf("getVars: %d rows in %v from %s", ++i, 1.25, "sys.configurations");
}
BENCHMARK(BM_LogPrintf);

void BM_LogPrintln(benchmark::State& state) {
  static NullLogger logger;
  int64_t i = 0;
  for (auto _ : state) zi::log::Println("getVars:", ++i, "rows from", "sys.configurations");
}
BENCHMARK(BM_LogPrintln);

void BM_LogDisabledDebug(benchmark::State& state) {
  static NullLogger logger;
  int64_t i = 0;
  for (auto _ : state) zi::log::Debugf("never written %d", ++i);
}
BENCHMARK(BM_LogDisabledDebug);

void BM_Lastseen32RecordGet(benchmark::State& state) {
  auto sk = zi::sketch::lastseen32::NewSketch(state.range(0));
  uint64_t k = 0;
  for (auto _ : state) {
    // The step is odd, so k passes through all 2^64 values before one repeats, and the key is new
    // on each pass.
    k += 0x9E3779B97F4A7C15ull;
    sk.Record(k, 42);
    benchmark::DoNotOptimize(sk.Get(k));
  }
}
BENCHMARK(BM_Lastseen32RecordGet)->Arg(120)->Arg(7500)->Arg(1000000);

void BM_SetUpdate(benchmark::State& state) {
  auto sk = zi::sketch::set::NewSketch(state.range(0));
  uint64_t k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sk.Update(k += 0x9E3779B97F4A7C15ull));
}
BENCHMARK(BM_SetUpdate)->Arg(7500)->Arg(1000000);

void BM_SetByteUpdate64(benchmark::State& state) {
  auto sk = zi::sketch::setbyte::NewSketch(7500);
  std::string key(64, 'k');
  uint64_t i = 0;
  for (auto _ : state) {
    // Only the first 8 of the 64 bytes change: the key differs on each pass while its length and
    // buffer stay the same.
    std::memcpy(key.data(), &++i, sizeof i);
    benchmark::DoNotOptimize(sk.Update(key));
  }
}
BENCHMARK(BM_SetByteUpdate64);

}  // namespace

BENCHMARK_MAIN();
