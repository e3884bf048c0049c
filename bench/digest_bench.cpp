// Throughput of the digest normaliser plus the query identifier.
//
//   build/release/bench/digest_bench                      statements of several sizes
//   ZI_DIGEST_CORPUS=DIR build/release/bench/digest_bench corpora too (DIR/ansi.sql,
//                                                         DIR/tsql.sql from gen_digest_corpus.py)
//
// Counters: bytes_per_second (MB/s), items_per_second (statements/s) and
// allocs_per_stmt (heap allocations per statement, counted by the operator
// new below) for the steady state.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "digest/mssql.h"

namespace {
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// The replacement pair below is malloc/free underneath; GCC cannot see that
// through the inlined static initialisers and warns about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

const char* const kShort = "SELECT name FROM sys.databases WHERE database_id = 5";

const char* const kMedium =
    "/* app=orders */ (@P1 int,@P2 nvarchar(4000))SELECT TOP (50) [o].[OrderID], [o].[CustomerID], "
    "[o].[OrderDate], [c].[Name], SUM([l].[Qty] * [l].[Price]) AS [Total] FROM [Sales].[Orders] AS "
    "[o] "
    "JOIN [Sales].[Customers] AS [c] ON [c].[CustomerID] = [o].[CustomerID] JOIN "
    "[Sales].[OrderLines] "
    "AS [l] ON [l].[OrderID] = [o].[OrderID] WHERE [o].[OrderDate] >= @P1 AND [c].[Region] = @P2 "
    "AND "
    "[o].[Status] IN (1, 2, 3, 7) GROUP BY [o].[OrderID], [o].[CustomerID], [o].[OrderDate], "
    "[c].[Name] "
    "ORDER BY [Total] DESC";

std::string Long() {
  std::string s = "INSERT INTO dbo.Measurements (SensorId, TakenAt, Value, Unit, Note) VALUES ";
  for (int i = 0; s.size() < 6000; ++i) {
    if (i) s += ", ";
    s += "(" + std::to_string(1000 + i) + ", '2024-05-0" + std::to_string(i % 9 + 1) +
         "T10:00:00', " + std::to_string(i * 0.25) + ", N'C', 'reading " + std::to_string(i) + "')";
  }
  return s;
}

void RunStatements(benchmark::State& state, const std::vector<std::string>& stmts,
                   bool with_id = true) {
  std::string buf;
  buf.reserve(1 << 16);
  uint64_t bytes = 0, sink = 0;
  for (const auto& s : stmts) bytes += s.size();
  // One warm-up pass sizes the buffers the normaliser keeps per thread.
  for (const auto& s : stmts) {
    buf.assign(s);
    sink += zi::digest::Digest(buf, zi::digest::DefaultSettings()).digest.size();
  }
  const uint64_t allocs_before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    for (const auto& s : stmts) {
      buf.assign(s);
      auto r = zi::digest::Digest(buf, zi::digest::DefaultSettings());
      sink += with_id ? zi::base::QueryId(r.digest) : r.digest.size();
    }
  }
  benchmark::DoNotOptimize(sink);
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(stmts.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["allocs_per_stmt"] =
      static_cast<double>(g_allocs.load(std::memory_order_relaxed) - allocs_before) / n;
}

void BM_DigestShort(benchmark::State& state) { RunStatements(state, {kShort}); }
void BM_DigestMedium(benchmark::State& state) { RunStatements(state, {kMedium}); }
void BM_DigestLong(benchmark::State& state) { RunStatements(state, {Long()}); }
BENCHMARK(BM_DigestShort);
BENCHMARK(BM_DigestMedium);
BENCHMARK(BM_DigestLong);

std::vector<std::string> LoadCorpus(const char* name, bool without_comments = false) {
  std::vector<std::string> out;
  const char* dir = std::getenv("ZI_DIGEST_CORPUS");
  if (dir == nullptr) return out;
  std::ifstream in(std::string(dir) + "/" + name);
  std::string line;
  while (std::getline(in, line)) {
    if (without_comments && line.find("/*") != std::string::npos) continue;
    out.push_back(line);
  }
  return out;
}

void BM_DigestCorpus(benchmark::State& state, const char* name, bool without_comments,
                     bool with_id = true) {
  static std::vector<std::string> cache[4];
  auto& stmts = cache[(name[0] == 't') * 2 + without_comments];
  if (stmts.empty()) stmts = LoadCorpus(name, without_comments);
  if (stmts.empty()) {
    state.SkipWithError("set ZI_DIGEST_CORPUS to the directory of gen_digest_corpus.py");
    return;
  }
  RunStatements(state, stmts, with_id);
}
BENCHMARK_CAPTURE(BM_DigestCorpus, ansi, "ansi.sql", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DigestCorpus, tsql, "tsql.sql", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DigestCorpus, tsql_without_comments, "tsql.sql", true)
    ->Unit(benchmark::kMillisecond);
// The normaliser alone, without the MD5 of the query identifier.
BENCHMARK_CAPTURE(BM_DigestCorpus, ansi_digest_only, "ansi.sql", false, false)
    ->Unit(benchmark::kMillisecond);

// The practical ceiling of a one-pass scanner: lower-case every byte.
void BM_LowerCaseCeiling(benchmark::State& state) {
  static std::vector<std::string> stmts = LoadCorpus("ansi.sql");
  if (stmts.empty()) {
    state.SkipWithError("set ZI_DIGEST_CORPUS to the directory of gen_digest_corpus.py");
    return;
  }
  std::string buf;
  buf.reserve(1 << 16);
  uint64_t bytes = 0, sink = 0;
  for (const auto& s : stmts) bytes += s.size();
  for (auto _ : state) {
    for (const auto& s : stmts) {
      buf.assign(s);
      for (char& c : buf) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      benchmark::DoNotOptimize(buf.data());
      sink += static_cast<unsigned char>(buf[0]);
    }
  }
  benchmark::DoNotOptimize(sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * stmts.size()));
}
BENCHMARK(BM_LowerCaseCeiling)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
