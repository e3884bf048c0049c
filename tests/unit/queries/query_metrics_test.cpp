// The query statistics poller against the test SQL Server: a plan cache whose
// rows change from tick to tick (counters that grow, a plan born after the
// start, an old plan first seen late, a counter that goes backwards, a plan
// that leaves the cache, a procedure in two databases, rows the checks
// refuse), the watermark parameter, the bounded previous-values table, and
// the task's ways out.
#include "queries/query_metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/hash.h"
#include "base/mutex.h"
#include "digest/mssql.h"
#include "health/checkin.h"
#include "unit/tds/fakeserver.h"

namespace zi::queries {
namespace {

using nlohmann::json;
using Points = std::map<std::string, double>;

Points PointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto p : s.Points) {
    EXPECT_EQ(p.Type, telemetry::kGauge) << p.Name;
    out[std::string(p.Name)] = p.Value;
  }
  return out;
}

uint64_t IdOf(std::string text) {
  std::string cut(digest::StripParameterDeclaration(text));
  return base::QueryId(digest::Digest(cut, digest::DefaultSettings()).digest);
}

std::string Q(uint64_t id, std::string_view suffix) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "host.queries.q.%016llx", static_cast<unsigned long long>(id));
  return std::string(buf) + std::string(suffix);
}

json StatsColumns() {
  json cols = json::array();
  for (auto [n, t] : {std::pair{"sql_handle", "varbinary(64)"},
                      {"statement_start_offset", "int"},
                      {"statement_end_offset", "int"},
                      {"query_hash", "varchar(64)"},
                      {"creation_time", "datetime"},
                      {"last_execution_time", "datetime"},
                      {"execution_count", "bigint"},
                      {"total_worker_time", "bigint"}}) {
    cols.push_back({{"name", n}, {"type", t}});
  }
  return cols;
}

// One statement row and one procedure row.
json Stmt(std::string_view handle, std::string_view hash, std::string_view created,
          std::string_view last, int64_t executions, int64_t worker_us, int offset = 0) {
  return json::array({handle, offset, offset + 10, hash, created, last, executions, worker_us});
}
json Proc(std::string_view exec_sp, std::string_view created, std::string_view last,
          int64_t executions, int64_t worker_us) {
  return json::array({"0x", 0, 0, exec_sp, created, last, executions, worker_us});
}

// The rows of one answer (a brace list of one JSON value would be that value).
json Rows(std::initializer_list<json> rows) {
  json out = json::array();
  for (const json& r : rows) out.push_back(r);
  return out;
}

json StatsAnswer(const json& rows) {
  return {{"results",
           {{{"columns", StatsColumns()},
             {"rows", rows},
             {"after_param", {{"column", "last_execution_time"}, {"param", "@p1"}}}}}}};
}

// The plan cache: the start watermark, the statistics answer of each tick in
// turn, and the texts by handle (other handles have none).
std::string PlanCache(const std::string& start, const std::vector<json>& ticks,
                      const std::map<std::string, std::string>& texts) {
  json seq = json::array();
  for (const json& rows : ticks) seq.push_back(StatsAnswer(rows));
  json cases = json::object();
  json text_cols = {{{"name", "text"}, {"type", "nvarchar(max)"}}};
  for (const auto& [h, t] : texts) {
    cases[h] = {{"results", {{{"columns", text_cols}, {"rows", {{t}}}}}}};
  }
  json s = {
      {"logins", {{{"user", "sa"}, {"password", "Passw0rd!"}}}},
      {"queries",
       {{{"text", std::string(kStartWatermarkSql)},
         {"results",
          {{{"columns", {{{"name", "t"}, {"type", "datetime"}}}}, {"rows", {{start}}}}}}},
        {{"text", std::string(kQueryStatsSql)}, {"sequence", seq}},
        {{"text", std::string(kSqlTextQuery)},
         {"by_param",
          {{"name", "@p1"},
           {"cases", cases},
           {"default", {{"results", {{{"columns", text_cols}, {"rows", json::array()}}}}}}}}}}},
  };
  return s.dump();
}

const base::Time kTick0 = base::Time(std::chrono::seconds(1714557600));  // 2024-05-01T10:00:00Z

struct Outcome {
  std::vector<telemetry::Sample> samples;
  std::vector<std::pair<uint64_t, std::string>> digests;
  std::vector<std::string> info, warnings;
  std::string last_state;
};

struct Harness {
  tds::testing::FakeServer srv;
  std::optional<tds::DB> db;
  base::FakeClock clock;
  health::checkin::Table table{clock};
  QueryMetricsEnv env;
  base::Mutex mu;
  Outcome run ZI_GUARDED_BY(mu);

  explicit Harness(const std::string& scenario) : srv(scenario) {
    auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
    if (conn) db.emplace(*conn);
    db->SetMaxOpenConns(2);
    db->SetMaxIdleConns(2);
    env.collector.host = 42;
    env.collector.log_warnln = [this](std::string_view l) {
      base::MutexLock lock(mu);
      run.warnings.emplace_back(l);
    };
    env.collector.log_debugln = [](std::string_view) {};
    env.collector.uptime = [] { return 1u; };
    env.clock = &clock;
    env.log_info = [this](std::string_view l) {
      base::MutexLock lock(mu);
      run.info.emplace_back(l);
    };
    env.new_provider = [this](tds::DB& d, DigestQueue*) -> std::unique_ptr<QueryIDProvider> {
      IDProviderOptions o;
      o.fetch = DbTextFetcher(d, env.collector.query_comment);
      o.notify = [this](uint64_t id, std::string_view digest) {
        base::MutexLock lock(mu);
        run.digests.emplace_back(id, std::string(digest));
      };
      o.clock = &clock;
      o.start_fetch_timer = [] { return std::shared_ptr<void>(); };
      auto p = IDProvider::New(std::move(o));
      return p ? std::move(*p) : nullptr;
    };
  }

  // Runs the task body over ticks at the given seconds after kTick0.
  Outcome RunTicks(const std::vector<int>& seconds) {
    base::Chan<base::Time> ticks(seconds.size());
    for (int s : seconds) EXPECT_TRUE(ticks.TrySend(kTick0 + std::chrono::seconds(s)));
    ticks.Close();
    base::Chan<telemetry::Sample> samples(seconds.size() + 1);
    auto state = table.StartWithTimeout(kQueryMetricsName, base::Duration(0));
    GetQueryMetrics(samples, nullptr, ticks, *db, *state, env);
    samples.Close();
    base::MutexLock lock(mu);
    while (auto s = samples.Recv()) run.samples.push_back(std::move(*s));
    run.last_state = state->Get();
    return run;
  }
};

constexpr std::string_view kAgentPoints[] = {
    "agents.kx_mssql_metrics.qc.row_count",
    "agents.kx_mssql_metrics.qc.valid_row_count",
    "agents.kx_mssql_metrics.qc.stale_row_count",
    "agents.kx_mssql_metrics.qc.time_us",
    "agents.kx_mssql_metrics.qc.invalid_precond_row_count",
    "agents.kx_mssql_metrics.qc.invalid_queryhash_row_count",
    "agents.kx_mssql_metrics.qc.invalid_stmttype_row_count",
    "agents.kx_mssql_metrics.qc.invalid_queryid_row_count",
    "agents.kx_mssql_metrics.qc.invalid_psqueryid_row_count",
};

// Everything but the agent points.
Points QueryPoints(const Points& p) {
  Points out;
  for (const auto& [k, v] : p)
    if (!k.starts_with("agents.")) out[k] = v;
  return out;
}

TEST(QueryMetricsTest, StatementText) {
  EXPECT_EQ(kStartWatermarkSql,
            "SELECT ISNULL(MAX(last_execution_time),GETDATE()) FROM sys.dm_exec_query_stats");
  EXPECT_EQ(
      kQueryStatsSql,
      "SELECT sql_handle, statement_start_offset, statement_end_offset, CONVERT(varchar(16), "
      "query_hash, 2), creation_time, last_execution_time, execution_count, total_worker_time "
      "FROM sys.dm_exec_query_stats WHERE last_execution_time > @p1 AND query_hash <> 0 UNION ALL "
      "SELECT 0x, 0, 0, CONCAT(LTRIM(STR(object_id)), '|', LTRIM(STR(database_id)), '|', "
      "LEFT(ISNULL(OBJECT_NAME(object_id, database_id),'unknown'),64)), cached_time, "
      "last_execution_time, execution_count, total_worker_time FROM sys.dm_exec_procedure_stats "
      "WHERE last_execution_time > @p1 AND database_id <> 32767");
}

TEST(QueryMetricsTest, PlanCacheOverFourTicks) {
  const std::string a_text = "SELECT a FROM t WHERE x = 1";
  const std::string b_text = "UPDATE t SET y = 2";
  const std::string c_text = "(@P1 int)SELECT c FROM u WHERE k = @P1";
  const std::string d_text = "DELETE FROM t";
  const std::string e_text = "@@VERSION";
  const std::string early = "2024-05-01T09:00:00";
  // Start watermark 10:00:00: the first query reads from 09:59:00.
  std::vector<json> ticks = {
      // Tick 1: the baseline, and every kind of refused row.
      Rows({Stmt("0x01", "00000000000000A1", early, "2024-05-01T09:59:50", 10, 500),
            Stmt("0x04", "00000000000000D4", early, "2024-05-01T09:59:30", 1, 10),
            Proc("123|5|usp_x", early, "2024-05-01T09:59:40", 5, 50),
            Proc("77|6|usp_x  ", early, "2024-05-01T09:59:41", 7, 70),
            // before the watermark minus 60 s: not even read
            Stmt("0x05", "00000000000000E5", early, "2024-05-01T09:58:59", 1, 1),
            Stmt("0x06", "00000000000000F6", early, "2024-05-01T09:59:10", 0, 1),  // no executions
            Stmt("0x06", "00000000000000F", early, "2024-05-01T09:59:10", 1, 1),   // 15 digits
            Stmt("0x06", "ZZZZZZZZZZZZZZZZ", early, "2024-05-01T09:59:10", 1, 1),  // not hex
            Stmt("0x06", "0000000000000000", early, "2024-05-01T09:59:10", 1, 1),  // hash 0
            Stmt("0x09", "0000000000000099", early, "2024-05-01T09:59:10", 1, 1),  // text gone
            Proc("bad|text", early, "2024-05-01T09:59:10", 1, 1),
            // executed before it was created
            Stmt("0x01", "00000000000000A1", "2024-05-01T09:59:20", "2024-05-01T09:59:10", 1, 1)}),
      // Tick 2: A grows 10->13, 500->800; C, an old plan, first seen; D
      // repeats without executions; the procedure grows in both databases.
      Rows({Stmt("0x01", "00000000000000A1", early, "2024-05-01T10:00:01", 13, 800),
            Stmt("0x03", "00000000000000C3", "2024-05-01T08:00:00", "2024-05-01T10:00:02", 100,
                 1000),
            Stmt("0x04", "00000000000000D4", early, "2024-05-01T09:59:30", 1, 10),
            Proc("123|5|usp_x", early, "2024-05-01T10:00:00", 6, 60),
            Proc("77|6|usp_x  ", early, "2024-05-01T10:00:00", 9, 90)}),
      // Tick 3: the watermark is 10:00:02, so D (09:59:01) is no longer
      // read; B is born after the start; C contributes; A is idle.
      Rows({Stmt("0x01", "00000000000000A1", early, "2024-05-01T10:00:01", 13, 800),
            Stmt("0x02", "00000000000000B2", "2024-05-01T10:00:05", "2024-05-01T10:00:06", 4, 40),
            Stmt("0x03", "00000000000000C3", "2024-05-01T08:00:00", "2024-05-01T10:00:07", 101,
                 1010),
            Stmt("0x04", "00000000000000D4", early, "2024-05-01T09:59:01", 2, 20),
            Stmt("0x07", "00000000000000E7", early, "2024-05-01T10:00:07", 1, 3)}),
      // Tick 4: A's counter goes backwards; B grows; E, whose digest has no
      // verb, grows.
      Rows({Stmt("0x01", "00000000000000A1", early, "2024-05-01T10:00:08", 12, 900),
            Stmt("0x02", "00000000000000B2", "2024-05-01T10:00:05", "2024-05-01T10:00:08", 5, 50),
            Stmt("0x07", "00000000000000E7", early, "2024-05-01T10:00:08", 3, 9)}),
  };
  Harness h(PlanCache(
      "2024-05-01T10:00:00", ticks,
      {{"0x01", a_text}, {"0x02", b_text}, {"0x03", c_text}, {"0x04", d_text}, {"0x07", e_text}}));
  ASSERT_NE(h.srv.port(), 0);
  const Outcome run = h.RunTicks({0, 1, 2, 3});
  ASSERT_EQ(run.samples.size(), 4u);
  EXPECT_EQ(run.last_state, "OK");
  EXPECT_TRUE(run.warnings.empty()) << run.warnings.front();
  ASSERT_FALSE(run.info.empty());
  EXPECT_EQ(run.info[0],
            "GetQueryMetrics MAX(last_execution_time) = 2024-05-01 10:00:00 +0000 UTC");

  const uint64_t a = IdOf(a_text), b = IdOf(b_text), c = IdOf(c_text), proc = IdOf("exec usp_x");

  // Tick 1: the two totals at 0 and the nine agent points, nothing else.
  const Points p1 = PointsOf(run.samples[0]);
  EXPECT_EQ(run.samples[0].Host, 42u);
  EXPECT_EQ(run.samples[0].Timestamp, mssql::TickTs(kTick0));
  EXPECT_EQ(QueryPoints(p1),
            (Points{{"host.totals.queries.tput", 0}, {"host.totals.queries.time_us", 0}}));
  EXPECT_EQ(p1.size(), 11u);
  for (std::string_view name : kAgentPoints) EXPECT_TRUE(p1.contains(std::string(name))) << name;
  EXPECT_EQ(p1.at("agents.kx_mssql_metrics.qc.row_count"), 11);
  EXPECT_EQ(p1.at("agents.kx_mssql_metrics.qc.valid_row_count"), 4);
  EXPECT_EQ(p1.at("agents.kx_mssql_metrics.qc.stale_row_count"), 0);
  EXPECT_EQ(p1.at("agents.kx_mssql_metrics.qc.time_us"), 0);  // the fake clock stood still
  EXPECT_EQ(p1.at("agents.kx_mssql_metrics.qc.invalid_precond_row_count"), 2);
  EXPECT_EQ(p1.at("agents.kx_mssql_metrics.qc.invalid_stmttype_row_count"), 1);
  EXPECT_EQ(p1.at("agents.kx_mssql_metrics.qc.invalid_queryhash_row_count"), 2);
  EXPECT_EQ(p1.at("agents.kx_mssql_metrics.qc.invalid_queryid_row_count"), 1);
  EXPECT_EQ(p1.at("agents.kx_mssql_metrics.qc.invalid_psqueryid_row_count"), 1);

  // Tick 2: A 3 and 300; the procedure adds up over both databases; C only
  // fills its baseline; D is stale.
  const Points p2 = PointsOf(run.samples[1]);
  EXPECT_EQ(QueryPoints(p2), (Points{{Q(a, ".tput"), 3},
                                     {Q(a, ".time_us"), 300},
                                     {Q(proc, ".tput"), 3},
                                     {Q(proc, ".time_us"), 30},
                                     {"host.totals.queries.tput", 6},
                                     {"host.totals.queries.time_us", 330},
                                     {"host.verbs.select.tput", 3},
                                     {"host.verbs.select.time_us", 300},
                                     {"host.verbs.exec.tput", 3},
                                     {"host.verbs.exec.time_us", 30}}));
  EXPECT_EQ(p2.at("agents.kx_mssql_metrics.qc.row_count"), 5);
  EXPECT_EQ(p2.at("agents.kx_mssql_metrics.qc.valid_row_count"), 5);
  EXPECT_EQ(p2.at("agents.kx_mssql_metrics.qc.stale_row_count"), 1);

  // Tick 3: B from its first sighting (born after the start), C its
  // difference, A stale, D not read.
  const Points p3 = PointsOf(run.samples[2]);
  EXPECT_EQ(QueryPoints(p3), (Points{{Q(b, ".tput"), 4},
                                     {Q(b, ".time_us"), 40},
                                     {Q(c, ".tput"), 1},
                                     {Q(c, ".time_us"), 10},
                                     {"host.totals.queries.tput", 5},
                                     {"host.totals.queries.time_us", 50},
                                     {"host.verbs.update.tput", 4},
                                     {"host.verbs.update.time_us", 40},
                                     {"host.verbs.select.tput", 1},
                                     {"host.verbs.select.time_us", 10}}));
  EXPECT_EQ(p3.at("agents.kx_mssql_metrics.qc.row_count"), 4);
  EXPECT_EQ(p3.at("agents.kx_mssql_metrics.qc.stale_row_count"), 1);

  // Tick 4: A went backwards: stale, nothing counted. E counts under the
  // verb "unknown".
  const uint64_t e = IdOf(e_text);
  const Points p4 = PointsOf(run.samples[3]);
  EXPECT_EQ(QueryPoints(p4), (Points{{Q(b, ".tput"), 1},
                                     {Q(b, ".time_us"), 10},
                                     {Q(e, ".tput"), 2},
                                     {Q(e, ".time_us"), 6},
                                     {"host.totals.queries.tput", 3},
                                     {"host.totals.queries.time_us", 16},
                                     {"host.verbs.update.tput", 1},
                                     {"host.verbs.update.time_us", 10},
                                     {"host.verbs.unknown.tput", 2},
                                     {"host.verbs.unknown.time_us", 6}}));
  EXPECT_EQ(p4.at("agents.kx_mssql_metrics.qc.stale_row_count"), 1);

  // The digests of A, D, the procedure, C, B and E, each under one identifier
  // (the procedure once per database; the digest queue keeps one).
  std::map<uint64_t, std::string> announced;
  for (const auto& [id, d] : run.digests) {
    auto [it, fresh] = announced.emplace(id, d);
    EXPECT_EQ(it->second, d);
  }
  EXPECT_EQ(run.digests.size(), 7u);
  EXPECT_EQ(announced.size(), 6u);
  EXPECT_EQ(announced[proc], "exec usp_x");
  std::string c_cut(digest::StripParameterDeclaration(c_text));
  EXPECT_EQ(announced[c], std::string(digest::Digest(c_cut, digest::DefaultSettings()).digest));
  EXPECT_TRUE(announced.contains(IdOf(d_text)));
}

// A plan that leaves the results for longer than the overlap plus a margin
// is dropped from the table; when it comes back it is a new baseline, not a
// plan counted from zero. The size bound drops the plans seen longest ago.
TEST(QueryMetricsTest, PreviousValuesTableIsBounded) {
  const std::string late = "2024-05-01T10:00:05";  // after the start watermark
  auto x = [&](std::string_view last, int64_t n) {
    return Stmt("0x01", "00000000000000A1", late, last, n, n * 10);
  };
  auto y = [&](std::string_view last, int64_t n) {
    return Stmt("0x02", "00000000000000B2", late, last, n, n * 10);
  };
  std::vector<json> ticks;
  ticks.push_back(Rows({y("2024-05-01T10:00:06", 1)}));                                  // tick 1
  ticks.push_back(Rows({x("2024-05-01T10:00:07", 5), y("2024-05-01T10:00:07", 2)}));     // X born
  for (int i = 0; i < 8; ++i) ticks.push_back(Rows({y("2024-05-01T10:00:08", 3 + i)}));  // X absent
  ticks.push_back(Rows({x("2024-05-01T10:10:00", 50), y("2024-05-01T10:10:00", 20)}));   // X back
  ticks.push_back(Rows({x("2024-05-01T10:10:01", 52), y("2024-05-01T10:10:01", 21)}));
  Harness h(PlanCache("2024-05-01T10:00:00", ticks,
                      {{"0x01", "SELECT 1 FROM x"}, {"0x02", "SELECT 2 FROM y"}}));
  ASSERT_NE(h.srv.port(), 0);
  // Ticks 1..9 one second apart, tick 10 (the sweep) 200 s later.
  const Outcome run = h.RunTicks({0, 1, 2, 3, 4, 5, 6, 7, 8, 200, 201, 202});
  ASSERT_EQ(run.samples.size(), 12u);
  const uint64_t xid = IdOf("SELECT 1 FROM x");
  const Points born = PointsOf(run.samples[1]);
  EXPECT_EQ(born.at(Q(xid, ".tput")), 5);  // born after the start: whole counters
  const Points sweep = PointsOf(run.samples[9]);
  EXPECT_EQ(sweep.at(std::string(kDroppedPrevMetric)), 1);
  for (size_t i = 0; i < 9; ++i) EXPECT_FALSE(run.samples[i].Has(kDroppedPrevMetric)) << i;
  const Points back = PointsOf(run.samples[10]);
  EXPECT_FALSE(back.contains(Q(xid, ".tput")));  // a new baseline, not 50
  EXPECT_EQ(PointsOf(run.samples[11]).at(Q(xid, ".tput")), 2);
}

TEST(QueryMetricsTest, SizeBoundDropsTheOldestPlans) {
  const std::string early = "2024-05-01T09:00:00";
  std::vector<json> ticks = {
      Rows({Stmt("0x01", "00000000000000A1", early, "2024-05-01T10:00:01", 1, 10)}),
      Rows({Stmt("0x02", "00000000000000B2", early, "2024-05-01T10:00:02", 1, 10),
            Stmt("0x03", "00000000000000C3", early, "2024-05-01T10:00:02", 1, 10)}),
      Rows({Stmt("0x01", "00000000000000A1", early, "2024-05-01T10:00:03", 4, 40),
            Stmt("0x02", "00000000000000B2", early, "2024-05-01T10:00:03", 2, 20)}),
  };
  Harness h(PlanCache(
      "2024-05-01T10:00:00", ticks,
      {{"0x01", "SELECT a FROM t"}, {"0x02", "SELECT b FROM t"}, {"0x03", "SELECT c FROM t"}}));
  ASSERT_NE(h.srv.port(), 0);
  h.env.prev_max_entries = 2;
  const Outcome run = h.RunTicks({0, 1, 2});
  ASSERT_EQ(run.samples.size(), 3u);
  // Tick 2 holds three plans: the one seen longest ago (A) goes.
  EXPECT_EQ(PointsOf(run.samples[1]).at(std::string(kDroppedPrevMetric)), 1);
  // A comes back as a new baseline; B still counts.
  const Points p3 = PointsOf(run.samples[2]);
  EXPECT_FALSE(p3.contains(Q(IdOf("SELECT a FROM t"), ".tput")));
  EXPECT_EQ(p3.at(Q(IdOf("SELECT b FROM t"), ".tput")), 1);
}

// A result with more distinct plans than the table may hold stores at most
// twice the bound during the tick; the plans kept out count as dropped and
// come back as baselines, never counted from zero.
TEST(QueryMetricsTest, OneTickCannotGrowTheTableBeyondTwiceItsBound) {
  const std::string early = "2024-05-01T09:00:00";
  auto four = [&](std::string_view last, int64_t n) {
    return Rows({Stmt("0x01", "00000000000000A1", early, last, n, n * 10),
                 Stmt("0x02", "00000000000000B2", early, last, n, n * 10),
                 Stmt("0x03", "00000000000000C3", early, last, n, n * 10),
                 Stmt("0x04", "00000000000000D4", early, last, n, n * 10)});
  };
  Harness h(PlanCache("2024-05-01T10:00:00",
                      {four("2024-05-01T10:00:01", 1), four("2024-05-01T10:00:02", 3)},
                      {{"0x01", "SELECT a FROM t"},
                       {"0x02", "SELECT b FROM t"},
                       {"0x03", "SELECT c FROM t"},
                       {"0x04", "SELECT d FROM t"}}));
  ASSERT_NE(h.srv.port(), 0);
  h.env.prev_max_entries = 1;
  auto provider = h.env.new_provider(*h.db, nullptr);
  ASSERT_NE(provider, nullptr);
  auto start = ReadStartWatermark(*h.db, "");
  ASSERT_TRUE(start.has_value()) << start.error().message();
  QueryMetricsPoller poller(*h.db, *provider, h.env, *start);
  Outcome run;
  for (int i = 0; i < 2; ++i) {
    auto s = poller.Tick(kTick0 + std::chrono::seconds(i));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    run.samples.push_back(std::move(*s));
  }
  provider->Close();
  EXPECT_EQ(poller.PrevPeak(), 2u);
  EXPECT_EQ(poller.PrevSize(), 1u);
  // Two stored, two kept out, then the sweep trims the two to one.
  EXPECT_EQ(PointsOf(run.samples[0]).at(std::string(kDroppedPrevMetric)), 3);
  // Only the plan still stored contributes (3 - 1 executions); the others
  // are new baselines.
  const Points p2 = PointsOf(run.samples[1]);
  EXPECT_EQ(p2.at("host.totals.queries.tput"), 2);
  int contributing = 0;
  for (const char* text : {"SELECT a FROM t", "SELECT b FROM t"})
    contributing += p2.contains(Q(IdOf(text), ".tput"));
  EXPECT_EQ(contributing, 1);
  for (const char* text : {"SELECT c FROM t", "SELECT d FROM t"})
    EXPECT_FALSE(p2.contains(Q(IdOf(text), ".tput"))) << text;
}

// Counters of other kinds are converted (a decimal, numbers as text); a
// value that converts to no number fails the tick with an error naming the
// column, and the rows before it still count: the plan they updated
// contributes the difference from the failed tick on the next one.
TEST(QueryMetricsTest, ColumnsOfOtherKinds) {
  const std::string early = "2024-05-01T09:00:00";
  auto row = [&](std::string_view handle, std::string_view hash, std::string_view last,
                 json executions, json worker_us) {
    return json::array({handle, 0, 10, hash, early, last, executions, worker_us});
  };
  std::vector<json> ticks = {
      Rows({row("0x01", "00000000000000A1", "2024-05-01T10:00:01", 10, "500")}),
      Rows({row("0x01", "00000000000000A1", "2024-05-01T10:00:02", 13, "800"),
            row("0x02", "00000000000000B2", "2024-05-01T10:00:02", 1, "many")}),
      Rows({row("0x01", "00000000000000A1", "2024-05-01T10:00:03", "14", "900")}),
  };
  json s = json::parse(PlanCache("2024-05-01T10:00:00", ticks,
                                 {{"0x01", "SELECT a FROM t"}, {"0x02", "SELECT b FROM t"}}));
  for (json& answer : s["queries"][1]["sequence"]) {
    json& cols = answer["results"][0]["columns"];
    cols[6]["type"] = "decimal(20,0)";
    cols[7]["type"] = "varchar(20)";
  }
  Harness h(s.dump());
  ASSERT_NE(h.srv.port(), 0);
  auto provider = h.env.new_provider(*h.db, nullptr);
  ASSERT_NE(provider, nullptr);
  auto start = ReadStartWatermark(*h.db, "");
  ASSERT_TRUE(start.has_value()) << start.error().message();
  QueryMetricsPoller poller(*h.db, *provider, h.env, *start);

  ASSERT_TRUE(poller.Tick(kTick0).has_value());
  auto failed = poller.Tick(kTick0 + std::chrono::seconds(1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("column index 7, name \"total_worker_time\""),
            std::string::npos)
      << failed.error().message();
  EXPECT_EQ(poller.Counts().read, 2u);
  EXPECT_EQ(poller.Counts().valid, 1u);
  EXPECT_EQ(poller.PrevSize(), 1u);

  auto third = poller.Tick(kTick0 + std::chrono::seconds(2));
  ASSERT_TRUE(third.has_value()) << third.error().message();
  const Points p = PointsOf(*third);
  const uint64_t a = IdOf("SELECT a FROM t");
  EXPECT_EQ(p.at(Q(a, ".tput")), 1);       // 14 - 13
  EXPECT_EQ(p.at(Q(a, ".time_us")), 100);  // 900 - 800
  provider->Close();
}

// A handle or procedure text longer than the server's columns hold is
// answered on its own, between rows that are looked up together; every row
// counts as it would otherwise.
TEST(QueryMetricsTest, LongValuesCountLikeOthers) {
  const std::string early = "2024-05-01T09:00:00";
  const std::string long_handle = "0x" + std::string(600, 'A');  // 300 bytes
  const std::string long_proc = "7|5|" + std::string(300, 'p');
  auto tick = [&](int64_t n, std::string_view last) {
    json rows = json::array();
    for (int i = 0; i < 100; ++i) {  // more than one batch before the long rows
      char handle[8], hash[17];
      std::snprintf(handle, sizeof handle, "0x%04X", i);
      std::snprintf(hash, sizeof hash, "%016X", 0x100 + i);
      rows.push_back(Stmt(handle, hash, early, last, n, n * 10));
    }
    rows.push_back(Stmt(long_handle, "00000000000000B2", early, last, n, n * 10));
    rows.push_back(Proc(long_proc, early, last, n, n * 10));
    rows.push_back(Stmt("0x0003", "00000000000000C3", early, last, n, n * 10));
    return rows;
  };
  std::map<std::string, std::string> texts = {{long_handle, "SELECT long FROM t"}};
  for (int i = 0; i < 100; ++i) {
    char handle[8];
    std::snprintf(handle, sizeof handle, "0x%04X", i);
    texts[handle] = "SELECT c FROM t";
  }
  json s = json::parse(PlanCache("2024-05-01T10:00:00",
                                 {tick(1, "2024-05-01T10:00:01"), tick(4, "2024-05-01T10:00:02")},
                                 texts));
  for (json& answer : s["queries"][1]["sequence"]) {
    json& cols = answer["results"][0]["columns"];
    cols[0]["type"] = "varbinary(max)";
    cols[3]["type"] = "varchar(400)";
  }
  Harness h(s.dump());
  ASSERT_NE(h.srv.port(), 0);
  const Outcome run = h.RunTicks({0, 1});
  ASSERT_EQ(run.samples.size(), 2u);
  const Points p = PointsOf(run.samples[1]);
  EXPECT_EQ(p.at("agents.kx_mssql_metrics.qc.valid_row_count"), 103);
  EXPECT_EQ(p.at(Q(IdOf("SELECT long FROM t"), ".tput")), 3);
  EXPECT_EQ(p.at(Q(IdOf("exec " + std::string(300, 'p')), ".tput")), 3);
  // The 100 plans and the one after the long rows, 3 executions and 30 us each.
  EXPECT_EQ(p.at(Q(IdOf("SELECT c FROM t"), ".tput")), 303);
  EXPECT_EQ(p.at(Q(IdOf("SELECT c FROM t"), ".time_us")), 3030);
  EXPECT_EQ(p.at("host.totals.queries.tput"), 3 * 103);
}

// A failed first tick ends the task; a failed later tick is only skipped.
TEST(QueryMetricsTest, ErrorsOnTheFirstAndLaterTicks) {
  const json err = {{"error", {{"number", 1205}, {"message", "deadlock victim"}}}};
  const std::string early = "2024-05-01T09:00:00";
  json ok =
      StatsAnswer(Rows({Stmt("0x01", "00000000000000A1", early, "2024-05-01T10:00:01", 1, 1)}));
  auto scenario = [&](std::vector<json> answers) {
    json s = json::parse(PlanCache("2024-05-01T10:00:00", {json::array()}, {{"0x01", "SELECT 1"}}));
    s["queries"][1]["sequence"] = answers;
    return s.dump();
  };
  {
    Harness h(scenario({err, ok}));
    const Outcome run = h.RunTicks({0, 1, 2});
    EXPECT_TRUE(run.samples.empty());
    EXPECT_EQ(run.last_state, "Error");
    ASSERT_EQ(run.warnings.size(), 1u);
    EXPECT_NE(run.warnings[0].find("GetQueryMetrics error"), std::string::npos) << run.warnings[0];
    EXPECT_NE(run.warnings[0].find("deadlock victim"), std::string::npos) << run.warnings[0];
  }
  {
    Harness h(scenario({ok, err, ok}));
    const Outcome run = h.RunTicks({0, 1, 2});
    EXPECT_EQ(run.samples.size(), 2u);
    EXPECT_EQ(run.last_state, "OK");
  }
}

TEST(QueryMetricsTest, FailedStartWatermarkEndsTheTask) {
  json s = json::parse(PlanCache("2024-05-01T10:00:00", {json::array()}, {}));
  s["queries"][0].erase("results");
  s["queries"][0]["error"] = {{"number", 297}, {"message", "VIEW SERVER STATE permission denied"}};
  Harness h(s.dump());
  const Outcome run = h.RunTicks({0, 1});
  EXPECT_TRUE(run.samples.empty());
  EXPECT_EQ(run.last_state, "Error");
  EXPECT_TRUE(run.info.empty());
  ASSERT_EQ(run.warnings.size(), 1u);
  EXPECT_NE(run.warnings[0].find("permission denied"), std::string::npos);
  EXPECT_TRUE(run.digests.empty());
}

}  // namespace
}  // namespace zi::queries
