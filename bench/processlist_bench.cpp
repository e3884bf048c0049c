// One process-list poll with 500 running requests, against the test SQL
// Server on loopback: CPU time of the polling thread (wire decoding, digests,
// filter chain, dimension maps, metric Sample) and heap allocations per row.
// Every request has its own statement, so every poll digests 500 texts and
// runs the chain 500 times; the probability filter lets at most 5 families a
// second through, so a few plan lookups happen too.
// The counting operator new below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <nlohmann/json.hpp>

#include "sampling/processlist.h"
#include "unit/tds/fakeserver.h"

namespace {
// Measures Processlist::Poll end to end against a scripted server. Scenario builds the JSON script
// the server answers from, and BM_ProcesslistPoll wires the poller to a connection, a filter chain
// and three channels, then polls with a clock value it advances itself. The replaced global
// operator new bumps this counter, which the benchmark reads before and after each poll to get
// allocations per row. The first poll happens before the timed loop, and the channels are emptied
// after each timed one.
std::atomic<uint64_t> g_allocs{0};
}  // namespace

// Replaces the allocator for the whole program, so library code is counted too. The count needs no
// ordering with other memory, hence relaxed. malloc(0) may return null, which would look like
// exhaustion here, so a zero size asks for one byte.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may call the sized form instead of the plain one, so both have to hand memory back
// to free.
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zi::sampling {
namespace {

using nlohmann::json;
constexpr int kRows = 500;

// Returns the server's script as JSON text: one login, the process-list statement with its 500
// rows, and the plan statement with a single one-cell row. The statements come from the same code
// the poller's library exposes, so the text is not repeated here.
std::string Scenario() {
  json cols = json::array();
  for (auto [name, type] : std::initializer_list<std::pair<const char*, const char*>>{
           {"now", "datetime"},
           {"session_id", "smallint"},
           {"client_net_address", "varchar(48)"},
           {"login_name", "nvarchar(128)"},
           {"program_name", "nvarchar(128)"},
           {"status", "nvarchar(30)"},
           {"start_time", "datetime"},
           {"plan_handle", "varbinary(64)"},
           {"statement_start_offset", "int"},
           {"statement_end_offset", "int"},
           {"status_start_time", "datetime"},
           {"query_text", "nvarchar(max)"},
           {"request_status", "nvarchar(30)"},
           {"wait_type", "nvarchar(60)"},
           {"wait_time", "int"},
           {"name", "nvarchar(128)"}}) {
    cols.push_back({{"name", name}, {"type", type}});
  }
  json rows = json::array();
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    rows.push_back({"2024-05-06T12:00:10.000", 50 + i, "10.0.0." + std::to_string(i % 50),
                    "user" + std::to_string(i % 20), "app", "running", "2024-05-06T12:00:09.000",
                    "0x0600050011AA22", 0, -1, "2024-05-06T12:00:09.500",
                    "(@p1 int)SELECT o.id, o.total, o.created FROM orders_" + n +
                        " o JOIN customers c ON c.id = o.customer_id WHERE o.customer_id = @p1 "
                        "AND o.status IN (1, 2, 3) /* app=shop,route=/orders/" +
                        n + " */",
                    "suspended", i % 3 == 0 ? json("LCK_M_X") : json("PAGEIOLATCH_SH"), 12,
                    "Sales"});
  }
  // A brace list made up only of pairs headed by a string becomes a JSON object, and other brace
  // lists become arrays; json::array forces an array where the braces alone could be read
  // differently.
  json s = {
      {"logins", {{{"user", "sa"}, {"password", "Passw0rd!"}}}},
      {"queries",
       {{{"text", ProcesslistSql(true)},
         {"results", json::array({{{"columns", cols}, {"rows", rows}}})}},
        {{"text", std::string(kPlanSql)},
         {"results", json::array({{{"columns", json::array({{{"name", "query_plan"},
                                                             {"type", "nvarchar(max)"}}})},
                                   {"rows", json::array({json::array({"<ShowPlanXML/>"})})}}})}}}}};
  return s.dump();
}

void BM_ProcesslistPoll(benchmark::State& st) {
  tds::testing::FakeServer srv(Scenario());
  auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
  if (!conn) {
    st.SkipWithError("no test server");
    return;
  }
  tds::DB db(*conn);
  base::FakeClock clock;
  health::checkin::Table table(clock);
  auto state = table.StartWithTimeout(kProcesslistName, base::Duration(0));
  base::Chan<telemetry::Sample> samples(1 << 20);
  base::Chan<api::QuerySample> query_samples(1 << 20);
  base::Chan<QueryTag> tags(1 << 22);
  auto pattern = filter::pattern::New("", "");
  // The fixed seed gives the filter the same random sequence on every run, so runs stay
  // comparable.
  auto chain = BuildChain(ChainOptions{}, *pattern, filter::SeededRandom(1));
  ProcesslistParams p;
  // The parameters hold plain pointers to locals, which are declared before the poller and so
  // outlive it.
  p.sample_queue = &samples;
  p.query_samples = &query_samples;
  p.chain = &*chain;
  p.tags = &tags;
  // Neither wait type in the scenario matches, so this predicate excludes no row.
  p.wait_excluded = [](std::string_view w) { return w == "SOS_SCHEDULER_YIELD"; };
  p.start_action = [] { return [] {}; };
  p.env.log_warnln = [](std::string_view) {};
  p.env.log_debugln = [](std::string_view) {};
  Processlist pl(p, db, *state);
  // 1714996810 is 2024-05-06 12:00:10 UTC, the value of the scenario's "now" column.
  base::Time tick(std::chrono::seconds(1714996810));
  pl.Poll(tick);  // the connection is made outside the measurement
  uint64_t allocs = 0;
  int64_t polls = 0;
  for (auto _ : st) {
    tick += std::chrono::seconds(1);
    // The counter covers the process, so allocations made by other threads during the poll are
    // included. Emptying the channels comes after the second reading: it adds to the time but not
    // to the count.
    const uint64_t before = g_allocs.load(std::memory_order_relaxed);
    pl.Poll(tick);
    allocs += g_allocs.load(std::memory_order_relaxed) - before;
    ++polls;
    while (samples.TryRecv()) {
    }
    while (query_samples.TryRecv()) {
    }
    while (tags.TryRecv()) {
    }
  }
  // The loop ignores what Poll returns; a failure shows in the check-in state instead.
  if (state->Get() != "OK") st.SkipWithError("poll failed");
  st.counters["rows/poll"] = kRows;
  st.counters["allocs/row"] = static_cast<double>(allocs) / static_cast<double>(polls * kRows);
  st.SetItemsProcessed(polls * kRows);
}
// A fixed count skips the library's calibration: 200 polls of 500 rows make the 100000 rows that
// the totals are divided by.
BENCHMARK(BM_ProcesslistPoll)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
}  // namespace zi::sampling

BENCHMARK_MAIN();
