// The performance-counter collector: object and counter name rules, the
// counter-name cache, the statement, and whole ticks against the test SQL
// Server answering with sys.dm_os_performance_counters rows.
#include "mssql/perfcounters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "task/launcher.h"
#include "unit/tds/fakeserver.h"

namespace zi::mssql {
namespace {

using tds::testing::FakeServer;

// The part up to the first ":" is dropped, so default and named instances give the same result;
// without a ":" the whole name is used. The rest is trimmed, lower-cased and joined with
// underscores. A second ":" counts as a separator, hence "wait_statistics_extra".
TEST(DigestObjectNameTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"SQLServer:Buffer Manager", "buffer_manager"},
      {"MSSQL$INST1:Buffer Manager", "buffer_manager"},
      {"SQLServer:Databases                                  ", "databases"},  // nchar padding
      {"  SQLServer:  Memory Node \t", "memory_node"},
      {"Plain Object", "plain_object"},
      {"SQLServer:Wait Statistics:extra", "wait_statistics_extra"},  // split at the first ":" only
      {"SQLServer:", ""},
      {"", ""},
      {"SQLServer:\xc2\xa0General Statistics\xc2\xa0", "general_statistics"},  // no-break spaces
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DigestObjectName(c.in), c.want);
  }
}

// A name splits into a metric component and the unit from a closing parenthesis at its very end:
// "Data File(s) Size (KB)" gives "data_files_size" and "kb". A trailing "/sec" is dropped.
// Parentheses anywhere else reject the name, even when only "/sec" follows them, as in "Lock
// Timeouts (timeout > 0)/sec". Rejection shows as an empty name; an empty unit alone is normal.
TEST(DigestCounterNameTest, Table) {
  struct Case {
    std::string in, name, unit;
  } cases[] = {
      {"Log Bytes Flushed/sec", "log_bytes_flushed", ""},
      {"Data File(s) Size (KB)", "data_files_size", "kb"},
      {"Version Generation rate (KB/s)", "version_generation_rate", "kb_s"},
      {"Free Space in tempdb (KB)", "free_space_in_tempdb", "kb"},
      {"Transactions/sec", "transactions", ""},
      {"Percent Log Used", "percent_log_used", ""},
      {"Log Flush Wait Time", "log_flush_wait_time", ""},
      {"Active Temp Tables                                   ", "active_temp_tables", ""},
      {"  Lock Requests/sec  ", "lock_requests", ""},
      {"Avg. Bytes/Read", "avg_bytes_read", ""},  // "." becomes a separator
      {"Backup/Restore Throughput/sec", "backup_restore_throughput", ""},
      {"Memory broker clerk size", "memory_broker_clerk_size", ""},
      {"Total Node Memory (KB)", "total_node_memory", "kb"},
      {"Cache Entries Count ( KB )", "cache_entries_count", "kb"},  // unit trimmed
      {"Waits (A(s)) (ms)", "", ""},  // a parenthesis left in the name after "(s)"
      {"Data File(S) Size (KB)", "data_files_size", "kb"},  // lower-cased before "(s)" goes
      {"Sessions ()", "sessions", ""},                      // an empty unit
      // Rejected.
      {"Lock Timeouts (timeout > 0)/sec", "", ""},
      {"Lock Waits (ms) Total", "", ""},
      {"(KB) Size", "", ""},
      {"Size KB)", "", ""},
      {"", ""},
      {"   ", "", ""},
      {"(s)", "", ""},
      {"Stolen) Pages (KB)", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto [name, unit] = DigestCounterName(c.in);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(unit, c.unit);
  }
}

// Five lookups of three distinct names must cost three parses. The repeats include a rejected
// name, because a cache that kept only accepted names would parse the rejected ones again on each
// tick.
TEST(CounterNameCacheTest, ParsesEachRawNameOnce) {
  CounterNameCache cache;
  const std::string names[] = {"Transactions/sec", "Lock Waits (ms) Total", "Transactions/sec",
                               "Lock Waits (ms) Total", "Data File(s) Size (KB)"};
  std::vector<std::pair<std::string, std::string>> got;
  for (const std::string& n : names) got.push_back(cache.Get(n));
  EXPECT_EQ(cache.parsed(), 3u);
  EXPECT_EQ(cache.size(), 3u);
  // Cached answers must equal a direct parse, for first lookups and repeats alike.
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(got[i], DigestCounterName(names[i]));
  }
  // A rejected name is remembered as two empty components.
  EXPECT_EQ(cache.Get("Lock Waits (ms) Total"), (std::pair<std::string, std::string>{"", ""}));
  // The sixth lookup was a hit as well, so the parse count has not moved.
  EXPECT_EQ(cache.parsed(), 3u);
}

// Grouping leaves out the instance name, so the values of a counter's instances, such as one row
// per database, arrive as one sum. The filter only removes values equal to 0, so negative ones can
// still come back and AddRow has to drop them.
TEST(OsPerformanceCountersTest, StatementText) {
  EXPECT_EQ(
      kOsPerformanceCountersSql,
      "SELECT object_name, counter_name, SUM(cntr_value) AS v, cntr_type FROM "
      "sys.dm_os_performance_counters WHERE "
      "SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) IN ('Databases','General "
      "Statistics','Memory Broker Clerks','Memory Node','Transactions','Wait Statistics') AND "
      "(object_name LIKE 'SQLServer:%' OR object_name LIKE 'MSSQL$%') AND cntr_type IN "
      "(65536,65792,272696320,272696576) AND counter_name IS NOT NULL  AND cntr_value <> 0 "
      "GROUP BY object_name, counter_name, cntr_type");
  Collector c(std::make_unique<OsPerformanceCounters>(), CollectorEnv{});
  EXPECT_EQ(c.Name(), "getOsPerformanceCounters");
  EXPECT_EQ(c.QueryText(), "/*kxopts=sampleexplain*/ " + kOsPerformanceCountersSql);
}

// One result row in the order of the statement's columns. The value is a double, so that a case
// can hand NaN to AddRow, which a bigint column could not deliver.
struct Row {
  std::string object, counter;
  double v;
  int64_t type;
};

using Points = std::map<std::string, telemetry::Specimen>;

// Keying by name makes comparisons independent of the order in which points were added. If a
// sample held two points of one name, the later one would be kept.
Points PointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto p : s.Points) out[std::string(p.Name)] = p.ToSpecimen();
  return out;
}

// Calling AddRow directly reaches inputs the statement cannot return, such as NaN or a counter
// type outside its list.
TEST(OsPerformanceCountersTest, AddRowTable) {
  // The type alone picks the kind: 272696576 and 272696320 give 'd', 65792 and 65536 give 'g'.
  // Only the unit "kb" scales the value and adds ".bytes", so 10 becomes 10 * 1024 = 10240, while
  // 3 with "kb_s" stays 3 without a suffix. In the last case both objects digest to "databases",
  // and the second row replaces the value and the kind: 1 as 'd' becomes 2 as 'g'.
  struct Case {
    std::string what;
    std::vector<Row> rows;
    Points want;
  } cases[] = {
      {"bulk count is a running total",
       {{"SQLServer:Databases", "Transactions/sec", 42, 272696576}},
       {{"mssql.perf_counters.databases.transactions",
         {"mssql.perf_counters.databases.transactions", 42, 'd'}}}},
      {"counter is a running total",
       {{"SQLServer:General Statistics", "Logins/sec", 5, 272696320}},
       {{"mssql.perf_counters.general_statistics.logins",
         {"mssql.perf_counters.general_statistics.logins", 5, 'd'}}}},
      {"kilobytes become bytes",
       {{"SQLServer:Transactions", "Free Space in tempdb (KB)", 10, 65792}},
       {{"mssql.perf_counters.transactions.free_space_in_tempdb.bytes",
         {"mssql.perf_counters.transactions.free_space_in_tempdb.bytes", 10240, 'g'}}}},
      {"raw count is a level; other units add no suffix",
       {{"SQLServer:Transactions", "Version Generation rate (KB/s)", 3, 65536}},
       {{"mssql.perf_counters.transactions.version_generation_rate",
         {"mssql.perf_counters.transactions.version_generation_rate", 3, 'g'}}}},
      {"zero, negative and NaN values are left out",
       {{"SQLServer:Databases", "Transactions/sec", 0, 272696576},
        {"SQLServer:Databases", "Log Flushes/sec", -4, 272696576},
        {"SQLServer:Databases", "Log Growths", std::nan(""), 65792}},
       {}},
      {"rejected counter names and empty objects are left out",
       {{"SQLServer:Wait Statistics", "Lock Waits (ms) Total", 1, 65792},
        {"SQLServer:General Statistics", "Lock Timeouts (timeout > 0)/sec", 1, 272696576},
        {"SQLServer:", "Transactions/sec", 1, 272696576}},
       {}},
      {"an unknown counter type is left out",
       {{"SQLServer:Databases", "Transactions/sec", 1, 537003264}},
       {}},
      {"a later row of the same name wins",
       {{"SQLServer:Databases", "Transactions/sec", 1, 272696576},
        {"MSSQL$INST1:Databases", "Transactions/sec", 2, 65792}},
       {{"mssql.perf_counters.databases.transactions",
         {"mssql.perf_counters.databases.transactions", 2, 'g'}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new body per case starts with an empty name cache.
    OsPerformanceCounters body;
    telemetry::Sample s;
    for (const Row& r : c.rows) body.AddRow(r.object, r.counter, r.v, r.type, s);
    EXPECT_EQ(PointsOf(s), c.want);
  }
}

// ---- whole ticks against the test SQL Server ----

std::string Quoted(const std::string& s) {
  // Escapes just the quote and the backslash, which is enough for the names and the statement used
  // here. JSON does not allow raw control characters in strings, so a text with a tab or line
  // break would need more.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds the server's script: one login and one query whose single result set holds the rows. The
// column order must match the SELECT list. The query text is the bare statement, without the
// comment that QueryText() puts in front.
std::string Scenario(const std::vector<Row>& rows) {
  std::string json =
      R"json({"logins": [{"user": "sa", "password": "Passw0rd!"}], "queries": [{"text": )json" +
      Quoted(kOsPerformanceCountersSql) +
      R"json(, "results": [{"columns": [
      {"name": "object_name", "type": "nchar(128)"}, {"name": "counter_name", "type": "nchar(128)"},
      {"name": "v", "type": "bigint"}, {"name": "cntr_type", "type": "int"}], "rows": [)json";
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // The comma goes before each row but the first, as JSON allows no trailing one.
    if (i) json += ",";
    // The cast makes 1234 print as "1234" and not "1234.000000", which would not be a whole number
    // for the bigint column. Values must therefore be finite here, since converting NaN to an
    // integer is undefined.
    json += "[" + Quoted(r.object) + "," + Quoted(r.counter) + "," +
            std::to_string(static_cast<int64_t>(r.v)) + "," + std::to_string(r.type) + "]";
  }
  return json + "]}]}]}";
}

// Eleven rows of which seven become points. The other four cover two rejected names, a zero and a
// negative value. The scripted server returns the zero row although the real statement filters it,
// so the collector's own check is exercised. The generation rate has a 'd' type here and a 'g'
// type in AddRowTable.
const std::vector<Row> kDefaultInstance = {
    {"SQLServer:Databases", "Transactions/sec", 1234, 272696576},
    {"SQLServer:Databases", "Data File(s) Size (KB)", 3, 65792},
    {"SQLServer:Databases", "Log Bytes Flushed/sec", 500, 272696576},
    {"SQLServer:Transactions", "Free Space in tempdb (KB)", 100, 65792},
    {"SQLServer:Transactions", "Version Generation rate (KB/s)", 7, 272696576},
    {"SQLServer:General Statistics", "Lock Timeouts (timeout > 0)/sec", 9, 272696576},
    {"SQLServer:Wait Statistics", "Lock Waits (ms) Total", 9, 65792},
    {"SQLServer:General Statistics", "User Connections", 0, 65792},
    {"SQLServer:General Statistics", "Processes blocked", -3, 65792},
    {"SQLServer:Memory Node", "Total Node Memory (KB)", 2, 65792},
    {"SQLServer:Memory Broker Clerks", "Memory broker clerk size", 11, 65536},
};

std::vector<Row> NamedInstance(std::vector<Row> rows) {
  // The position of ":" is also the length of the prefix, so "SQLServer" is swapped and the colon
  // stays. An object without a colon would be replaced entirely. The rows are a by-value copy,
  // which leaves kDefaultInstance untouched.
  for (Row& r : rows) r.object.replace(0, r.object.find(':'), "MSSQL$INST1");
  return rows;
}

// The kilobyte counters appear in bytes: 3 gives 3072, 100 gives 102400 and 2 gives 2048.
const Points kDefaultPoints = {
    {"mssql.perf_counters.databases.transactions",
     {"mssql.perf_counters.databases.transactions", 1234, 'd'}},
    {"mssql.perf_counters.databases.data_files_size.bytes",
     {"mssql.perf_counters.databases.data_files_size.bytes", 3072, 'g'}},
    {"mssql.perf_counters.databases.log_bytes_flushed",
     {"mssql.perf_counters.databases.log_bytes_flushed", 500, 'd'}},
    {"mssql.perf_counters.transactions.free_space_in_tempdb.bytes",
     {"mssql.perf_counters.transactions.free_space_in_tempdb.bytes", 102400, 'g'}},
    {"mssql.perf_counters.transactions.version_generation_rate",
     {"mssql.perf_counters.transactions.version_generation_rate", 7, 'd'}},
    {"mssql.perf_counters.memory_node.total_node_memory.bytes",
     {"mssql.perf_counters.memory_node.total_node_memory.bytes", 2048, 'g'}},
    {"mssql.perf_counters.memory_broker_clerks.memory_broker_clerk_size",
     {"mssql.perf_counters.memory_broker_clerks.memory_broker_clerk_size", 11, 'g'}},
};

// Two milliseconds past the whole second, so the timestamp check also shows that the fraction is
// cut off.
const base::Time kTick1 =
    base::Time(std::chrono::seconds(1715000000)) + std::chrono::milliseconds(2);
const base::Time kTick2 = kTick1 + std::chrono::seconds(1);

TEST(OsPerformanceCountersTest, TicksAgainstServer) {
  struct Case {
    std::string what;
    std::vector<Row> rows;
    Points want;  // empty: no Sample
    // The lines expected over both ticks together, so one entry means the second tick must not
    // warn again.
    std::vector<std::string> warnings;
  } cases[] = {
      {"default instance", kDefaultInstance, kDefaultPoints, {}},
      {"named instance gives the same names", NamedInstance(kDefaultInstance), kDefaultPoints, {}},
      {"every row rejected",
       {{"SQLServer:Wait Statistics", "Lock Waits (ms) Total", 9, 65792},
        {"SQLServer:General Statistics", "Lock Timeouts (timeout > 0)/sec", 9, 272696576},
        {"SQLServer:General Statistics", "Processes blocked", 0, 65792}},
       {},
       {"getOsPerformanceCounters error (): getOsPerformanceCounters didn't find any counter"}},
      {"no rows at all",
       {},
       {},
       {"getOsPerformanceCounters error (): getOsPerformanceCounters didn't find any counter"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own server, clock, check-in table and collector, so neither cached names
    // nor the memory of an earlier error leaks into the next case.
    FakeServer srv(Scenario(c.rows));
    ASSERT_NE(srv.port(), 0);
    auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
    ASSERT_TRUE(conn);
    tds::DB db(*conn);

    base::FakeClock clock;
    health::checkin::Table table(clock);
    auto state = table.StartWithTimeout(kOsPerformanceCountersName, base::Duration(0));
    std::vector<std::string> warnings, debugs;
    uint32_t uptime = 1;
    CollectorEnv env;
    env.host = 77;
    // The callbacks capture locals by reference, so the vectors and the uptime are declared before
    // the collector that uses them. Each line is copied into a string of its own, because a
    // string_view need not outlive the call.
    env.log_warnln = [&](std::string_view l) { warnings.emplace_back(l); };
    env.log_debugln = [&](std::string_view l) { debugs.emplace_back(l); };
    env.uptime = [&] { return uptime; };
    Collector collector(std::make_unique<OsPerformanceCounters>(), env);

    // Both ticks are queued before the collector runs, so the channel needs room for two. Closing
    // it afterwards lets Run work off the queue and then return instead of waiting for more.
    base::Chan<base::Time> ticks(2);
    ASSERT_TRUE(ticks.TrySend(kTick1));
    ASSERT_TRUE(ticks.TrySend(kTick2));
    ticks.Close();
    // Run is called on this thread and nobody receives meanwhile, so the buffer must hold all
    // samples of the two ticks; a full channel would block the test.
    base::Chan<telemetry::Sample> samples(4);
    collector.Run(samples, ticks, db, *state);
    // Without closing, the receive loop below would wait forever after the last sample.
    samples.Close();

    std::vector<telemetry::Sample> got;
    while (auto s = samples.Recv()) got.push_back(std::move(*s));
    if (c.want.empty()) {
      EXPECT_TRUE(got.empty());
    } else {
      ASSERT_EQ(got.size(), 2u);
      // The ticks are one second apart, so the sample timestamps are 1715000000 and 1715000001.
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].Host, 77u);
        EXPECT_EQ(got[i].Timestamp, 1715000000u + i);
        EXPECT_EQ(PointsOf(got[i]), c.want);
      }
    }
    EXPECT_EQ(warnings, c.warnings);
    // The second tick repeats the first one's error within the minute.
    EXPECT_EQ(debugs.size(), c.warnings.size());
    // Rows were read: the check-in state is OK even without a counter.
    EXPECT_EQ(state->Get(), "OK");
    // Names are parsed on the first tick only.
    auto& body = static_cast<OsPerformanceCounters&>(collector.Body());
    // Default instance: 11 rows less the zero and the negative one leave 9 distinct names, so 9
    // parses are expected although only 7 points are sent, since rejected names are parsed too.
    // Parsing again on the second tick would give 18.
    std::set<std::string> distinct;
    for (const Row& r : c.rows) {
      if (r.v > 0) distinct.insert(r.counter);  // values at or below 0 are skipped first
    }
    EXPECT_EQ(body.Names().parsed(), distinct.size());
  }
}

// The task as the agent starts it: GetOsPerformanceCounters in the task
// launcher's frame with a ticker on a fake clock.
TEST(OsPerformanceCountersTest, TaskOnTicker) {
  FakeServer srv(Scenario(NamedInstance(kDefaultInstance)));
  ASSERT_NE(srv.port(), 0);
  auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
  ASSERT_TRUE(conn);
  tds::DB db(*conn);
  // Starting half a second before kTick1 puts the clock at 1714999999.502, so advancing by 500 ms
  // crosses exactly one whole second and lands on kTick1.
  base::FakeClock clock(kTick1 - std::chrono::milliseconds(500));
  health::checkin::Table table(clock);
  auto ticker = polytick::New(clock, std::chrono::seconds(1), std::chrono::seconds(1));
  base::Chan<telemetry::Sample> samples(4);
  CollectorEnv env;
  env.host = 5;
  env.query_comment = AgentQueryComment("#;");
  // Tells the test thread that the task has taken its tick queue. The clock must not move before
  // that, or the only tick could be lost.
  base::Signal running;
  // The thread uses the locals above by reference, so it has to be joined before this test
  // returns.
  std::thread task([&] {
    task::Run({.name = std::string(kOsPerformanceCountersName),
               .checkins = &table,
               .ticker = ticker.get()},
              [&](task::Context& ctx) {
                base::Chan<base::Time>& ticks = ctx.Ticks();
                running.Fire();  // the tick queue is taken: ticks are delivered
                GetOsPerformanceCounters(samples, ticks, db, ctx.State(), env);
              });
  });
  running.Wait();
  // If the clock advanced before the ticker had set its timer, that timer would be aimed at a
  // later second and the receive below would hang.
  clock.WaitForTimers(1);  // the ticker waits for the next whole second
  clock.Advance(std::chrono::milliseconds(500));
  auto s = samples.Recv();
  // Stopping comes before joining: the task keeps serving ticks until the ticker ends them, so the
  // opposite order would wait forever.
  ticker->Stop();
  task.join();
  // Fatal assertions wait until after the join, because leaving the test with a joinable
  // std::thread would terminate the process.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Host, 5u);
  EXPECT_EQ(PointsOf(*s), kDefaultPoints);
  // The final status can be read reliably only now, after the join, when the task has recorded how
  // it ended.
  EXPECT_EQ(table.Lookup(kOsPerformanceCountersName)->status, "ExitedOK");
}

}  // namespace
}  // namespace zi::mssql
