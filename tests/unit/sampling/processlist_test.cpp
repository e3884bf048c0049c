// The process-list collector: its statements, the dimension accounting, and
// whole polls against the test SQL Server (metrics, digests, samples with
// plans, query tags, check-in states).
#include "sampling/processlist.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "digest/mssql.h"
#include "log/log.h"
#include "sampling/filter.h"
#include "support/fake_subscriber.h"
#include "support/logtext.h"
#include "unit/mssql/collector_harness.h"

namespace zi::telemetry {
// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// Specimen. Failed comparisons of points then show name, value and type.
void PrintTo(const Specimen& s, std::ostream* os) {
  *os << s.Name << "=" << s.Value << "/" << static_cast<char>(s.Type);
}
}  // namespace zi::telemetry

namespace zi::sampling {
namespace {

using mssql::testing::Point;
using mssql::testing::Points;
using mssql::testing::PointsOf;
using mssql::testing::ResultSet;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Specimens are compared with their type, and the process-list points expected here are gauges.
constexpr uint8_t kG = telemetry::kGauge;

// Spelt out in full rather than built, so that any change to the statement, even a blank, fails
// the test. The literals are joined with nothing between them and may break in mid-word. Offsets
// count bytes of two-byte characters, hence the division by 2, and an end offset of -1 means up to
// the end of the text. OUTER APPLY keeps requests that have no text, so query_text can be NULL.
constexpr std::string_view kWithSampling =
    "SELECT GETDATE(), dmec.session_id, dmec.client_net_address, dmes.login_name, dmes.program_"
    "name, dmes.status, dmer.start_time, dmer.plan_handle, dmer.statement_start_offset, dmer.st"
    "atement_end_offset, IIF(COALESCE(last_request_end_time,0) > last_request_start_time, last_"
    "request_end_time, last_request_start_time) AS status_start_time, SUBSTRING(dmest.text, (dm"
    "er.statement_start_offset/2)+1, ((CASE dmer.statement_end_offset WHEN -1 THEN DATALENGTH(d"
    "mest.text) ELSE dmer.statement_end_offset END - dmer.statement_start_offset)/2) + 1) AS qu"
    "ery_text, dmer.status as request_status, dmer.wait_type, dmer.wait_time, d.name FROM sys.d"
    "m_exec_connections AS dmec JOIN sys.dm_exec_requests AS dmer ON dmer.session_id = dmec.ses"
    "sion_id AND dmer.status NOT IN ('Background','Sleeping') JOIN sys.dm_exec_sessions AS dmes"
    " ON dmes.session_id = dmec.session_id OUTER APPLY sys.dm_exec_sql_text(dmer.sql_handle) AS"
    " dmest JOIN sys.databases AS d ON d.database_id = dmes.database_id WHERE dmec.session_id I"
    "S NOT NULL";
// Differs from the statement above in two places: there is no d.name column and no join to
// sys.databases. Code that reads the rows must therefore not expect a sixteenth column here.
constexpr std::string_view kWithoutSampling =
    "SELECT GETDATE(), dmec.session_id, dmec.client_net_address, dmes.login_name, dmes.program_"
    "name, dmes.status, dmer.start_time, dmer.plan_handle, dmer.statement_start_offset, dmer.st"
    "atement_end_offset, IIF(COALESCE(last_request_end_time,0) > last_request_start_time, last_"
    "request_end_time, last_request_start_time) AS status_start_time, SUBSTRING(dmest.text, (dm"
    "er.statement_start_offset/2)+1, ((CASE dmer.statement_end_offset WHEN -1 THEN DATALENGTH(d"
    "mest.text) ELSE dmer.statement_end_offset END - dmer.statement_start_offset)/2) + 1) AS qu"
    "ery_text, dmer.status as request_status, dmer.wait_type, dmer.wait_time FROM sys.dm_exec_c"
    "onnections AS dmec JOIN sys.dm_exec_requests AS dmer ON dmer.session_id = dmec.session_id "
    "AND dmer.status NOT IN ('Background','Sleeping') JOIN sys.dm_exec_sessions AS dmes ON dmes"
    ".session_id = dmec.session_id OUTER APPLY sys.dm_exec_sql_text(dmer.sql_handle) AS dmest W"
    "HERE dmec.session_id IS NOT NULL";

TEST(ProcesslistTest, StatementTexts) {
  EXPECT_EQ(ProcesslistSql(true), kWithSampling);
  EXPECT_EQ(ProcesslistSql(false), kWithoutSampling);
  // The three parameters are the plan handle and the start and end offsets of the statement.
  EXPECT_EQ(kPlanSql,
            "SELECT query_plan FROM sys.dm_exec_text_query_plan(@p1,@p2,@p3) WHERE encrypted=0");
}

TEST(ProcesslistTest, EventOperations) {
  SamplingEvent e;
  e.current_time = base::Time(seconds(100));
  e.start_time = base::Time(seconds(100));
  EXPECT_EQ(e.Action(), "query");
  EXPECT_EQ(e.Duration(), std::chrono::nanoseconds(1000));  // unknown
  e.start_time = base::Time(seconds(98));
  EXPECT_EQ(e.Duration(), seconds(2));
  e.start_time = base::Time(seconds(101));
  // A start after the current time must not give a negative duration; it falls back to the same
  // 1000 ns as an unknown one. LongRunningFilter treats that value as UNIMPORTANT.
  EXPECT_EQ(e.Duration(), std::chrono::nanoseconds(1000));
  // No text has been assigned yet; an unset text and an empty one both count as empty.
  EXPECT_TRUE(e.TextIsEmpty());
  e.query_text = "";
  EXPECT_TRUE(e.TextIsEmpty());
  e.query_text = "SELECT 1";
  EXPECT_FALSE(e.TextIsEmpty());
  EXPECT_EQ(e.Error(), "");
  EXPECT_EQ(e.Warnings(), 0u);
  EXPECT_FALSE(e.IsCursorOp());
  e.query_id = 5;
  e.query_tags = {{"app", "web"}};
  // An event used again after Reset must not carry the id or the tags of the row before it.
  e.Reset();
  EXPECT_EQ(e.QueryID(), 0u);
  EXPECT_TRUE(e.Tags().empty());
}

TEST(ProcesslistTest, IncrementByDimension) {
  // Keys are trimmed and put in lower case, and an empty value falls back to the default key.
  // kAddCount raises the count and ignores the duration, kAddTime raises count and time, and
  // kAddWait touches only the wait times. That is why "unknown" ends with a count of 1 although
  // four calls carried that default and three of them used it.
  Dimension m;
  IncrementByDimension(m, "  Running ", "unknown", kAddCount, seconds(5), "");
  IncrementByDimension(m, "", "unknown", kAddTime, milliseconds(300), "");
  IncrementByDimension(m, "", "", kAddTime, milliseconds(300), "");  // no key at all: nothing
  IncrementByDimension(m, "", "unknown", kAddWait, milliseconds(40), "LCK_M_X");
  IncrementByDimension(m, "", "unknown", kAddWait, milliseconds(2), "LCK_M_X");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["running"].count, 1);
  EXPECT_EQ(m["running"].time, base::Duration(0));
  EXPECT_EQ(m["unknown"].count, 1);
  EXPECT_EQ(m["unknown"].time, milliseconds(300));
  const std::string w = WaitKey("LCK_M_X");
  // The wait name is replaced by a hash: its MD5 read as a big-endian 64-bit number and printed as
  // 16 hex digits, zero-padded, so keys have a fixed length and alphabet.
  EXPECT_EQ(w, base::Sprintf("%016x", base::BigEndian64(base::Md5("LCK_M_X"))));
  EXPECT_EQ(w.size(), 16u);
  // Waits of the same type add up: 40 ms + 2 ms.
  EXPECT_EQ(m["unknown"].wait_times.at(w), milliseconds(42));
}

TEST(ProcesslistTest, DumpDimensionScalesByPeriod) {
  Dimension m;
  IncrementByDimension(m, "abc", "", kAddTime, milliseconds(250), "");
  IncrementByDimension(m, "abc", "", kAddTime, milliseconds(250), "");
  IncrementByDimension(m, "abc", "", kAddWait, milliseconds(7), "PAGEIOLATCH_SH");
  IncrementByDimension(m, "def", "", kAddCount, base::Duration(0), "");
  const std::string w = WaitKey("PAGEIOLATCH_SH");
  // A poll stands for a whole period, so counts and times are multiplied by it: with period 10 the
  // count 2 becomes 20 and 500000 us becomes 5000000. The wait of 7 ms does not raise the count of
  // abc. def has no time, so no time_us point is written for it. The totals add up the keys: 2 + 1
  // = 3.
  struct Case {
    std::string dim;
    int64_t period;
    Points want;
  } cases[] = {
      {"query",
       1,
       {Point("mssql.processlist.query.abc.count", 2, kG),
        Point("mssql.processlist.query.abc.time_us", 500000, kG),
        Point("mssql.processlist.query.def.count", 1, kG),
        Point("host.queries.q.abc.waits." + w + ".time_us", 7000, kG),
        Point("host.queries.q.abc.waits.time_us", 7000, kG),
        Point("mssql.totals.processlist.query.count", 3, kG),
        Point("mssql.totals.processlist.query.time_us", 500000, kG)}},
      {"query",
       10,
       {Point("mssql.processlist.query.abc.count", 20, kG),
        Point("mssql.processlist.query.abc.time_us", 5000000, kG),
        Point("mssql.processlist.query.def.count", 10, kG),
        Point("host.queries.q.abc.waits." + w + ".time_us", 70000, kG),
        Point("host.queries.q.abc.waits.time_us", 70000, kG),
        Point("mssql.totals.processlist.query.count", 30, kG),
        Point("mssql.totals.processlist.query.time_us", 5000000, kG)}},
      {"users",  // waits belong to the query dimension only
       1,
       {Point("mssql.processlist.users.abc.count", 2, kG),
        Point("mssql.processlist.users.abc.time_us", 500000, kG),
        Point("mssql.processlist.users.def.count", 1, kG),
        Point("mssql.totals.processlist.users.count", 3, kG),
        Point("mssql.totals.processlist.users.time_us", 500000, kG)}},
  };
  for (const Case& c : cases) {
    telemetry::Sample s;
    DumpDimension(c.dim, m, c.period, s);
    EXPECT_EQ(PointsOf(s), c.want) << c.dim << " " << c.period;
  }
  telemetry::Sample empty;
  // An empty dimension writes nothing, not even totals of zero.
  DumpDimension("state", Dimension{}, 1, empty);
  EXPECT_TRUE(empty.Points.empty());
}

// One request row of sys.dm_exec_requests and its joins.
struct Req {
  // The defaults describe a healthy running request that started 0.5 s before kNow and entered its
  // status 0.1 s before it. Fields that a test may need to send as NULL are json; the others are
  // plain types.
  int session = 51;
  json addr = "10.0.0.1";
  json login = "alice";
  json program = "app";
  std::string status = "running";
  std::string start = "2024-05-06T12:00:09.500";
  json plan = nullptr;
  json text = "SELECT 1";
  std::string req_status = "running";
  json wait_type = nullptr;
  int wait_ms = 0;
  json db = "shop";
  std::string status_start = "2024-05-06T12:00:09.900";
};

constexpr const char* kNow = "2024-05-06T12:00:10.000";
// The same instant as kNow, in Unix seconds and UTC. The two must be changed together.
constexpr int64_t kNowUnix = 1714996810;
// The poll tick is 5 s ahead of the server's clock on purpose: a value that should come from the
// server's time but is taken from the tick, or the other way round, is then off by 5 s and fails.
const base::Time kTick = base::Time(seconds(kNowUnix + 5));

json ProcesslistResult(const std::vector<Req>& reqs, bool sampling) {
  // Columns follow the order of the SELECT list, and the row built below must keep to it as well,
  // because its values are matched to columns by position.
  std::vector<std::pair<std::string, std::string>> cols = {{"now", "datetime"},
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
                                                           {"wait_time", "int"}};
  if (sampling) cols.push_back({"name", "nvarchar(128)"});
  json rows = json::array();
  for (const Req& r : reqs) {
    // Start offset 0 and end offset -1 stand for the whole text of the batch.
    json row = {kNow,           r.session, r.addr,       r.login,     r.program,
                r.status,       r.start,   r.plan,       0,           -1,
                r.status_start, r.text,    r.req_status, r.wait_type, r.wait_ms};
    // The database name belongs to the statement with sampling only, so this condition has to
    // agree with the one that adds the column.
    if (sampling) row.push_back(r.db);
    rows.push_back(row);
  }
  return ResultSet(cols, rows);
}

// What the plan lookup answers.
json PlanResult(const json& value) {
  // One row with one value; a null value gives a row whose plan is NULL, which is not the same as
  // no row.
  return ResultSet({{"query_plan", "nvarchar(max)"}}, json::array({json::array({value})}));
}
// Takes the row list itself, so a test can answer with no rows at all or with another column type.
json PlanRows(const json& rows, const std::string& type = "nvarchar(max)") {
  return ResultSet({{"query_plan", type}}, rows);
}

// Scripts the fake server: one login, the process-list statement and the plan lookup, each with
// its answer. A single result may be passed bare and is wrapped in an array. The sampling flag
// chooses which statement text is scripted, so it has to match the flag given to Harness and to
// ProcesslistResult.
std::string PlScenario(const json& processlist, const json& plan, bool sampling = true) {
  json s = {{"logins", {{{"user", "sa"}, {"password", "Passw0rd!"}}}},
            {"queries",
             {{{"text", ProcesslistSql(sampling)},
               {"results", processlist.is_array() ? processlist : json::array({processlist})}},
              {{"text", std::string(kPlanSql)},
               {"results", plan.is_array() ? plan : json::array({plan})}}}}};
  return s.dump();
}

uint64_t QidOf(std::string_view text) {
  // The declaration goes first, then the digest is taken and hashed. Without that first step "(@p1
  // int)..." and "(@p1 bigint)..." would count as two queries.
  std::string buf(digest::StripParameterDeclaration(text));
  return base::QueryId(digest::Digest(buf, digest::DefaultSettings()).digest);
}
// Zero-padded to 16 digits, the form used in metric names and log lines.
std::string Hex(uint64_t id) { return base::Sprintf("%016x", id); }

// Stands in for the query service and keeps what it is sent. The lock allows the digest queue to
// call it from another thread while the test owns the object.
class RecordingQueryApi : public queries::QueryApi {
 public:
  api::Outcome BulkCreate(const std::vector<api::Query>& queries) override {
    base::MutexLock lock(mu);
    for (const auto& q : queries) sent.push_back(q);
    return {};
  }
  base::Mutex mu;
  std::vector<api::Query> sent ZI_GUARDED_BY(mu);
};

// Everything one poll needs: a scripted server, a connection, the check-in state, the queues and
// the filter chain. The parameters hold pointers to members of this object and a lambda that
// captures it, so a Harness must stay where it was built. Tests may change p between construction
// and Poll.
struct Harness {
  tds::testing::FakeServer srv;
  std::optional<tds::DB> db;
  base::FakeClock clock;
  // Built from the clock, which therefore has to be declared before it.
  health::checkin::Table table{clock};
  std::shared_ptr<health::checkin::State> state;
  std::vector<std::string> warnings;
  base::Chan<telemetry::Sample> samples{16};
  base::Chan<api::QuerySample> query_samples{256};
  base::Chan<QueryTag> tags{4096};
  filter::FilterChain chain;
  ProcesslistParams p;

  explicit Harness(const std::string& scenario, bool sampling = true) : srv(scenario) {
    // If the server has no port, or the connection string is refused, db stays empty and Poll
    // reports a failed assertion instead of using it.
    if (srv.port() != 0) {
      auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
      if (conn) db.emplace(*conn);
    }
    state = table.StartWithTimeout(kProcesslistName, base::Duration(0));
    auto pattern = filter::pattern::New("", "");
    // Default options with a fixed seed. The chain belongs to the harness, so what it remembers
    // about families lasts over several polls of one harness but not from one harness to the next.
    auto c = BuildChain(ChainOptions{}, *pattern, filter::SeededRandom(7));
    chain = std::move(*c);
    p.sample_queue = &samples;
    // Sampling is switched on by handing over both the sample queue and the chain; without them
    // the collector must use the statement that has no database column.
    if (sampling) {
      p.query_samples = &query_samples;
      p.chain = &chain;
    }
    p.tags = &tags;
    p.env.host = 77;
    p.env.log_warnln = [this](std::string_view l) { warnings.emplace_back(l); };
    p.env.log_debugln = [](std::string_view) {};
    p.env.uptime = [] { return 1u; };
    // Just one wait type is excluded, so a test can hold it against waits that are counted.
    p.wait_excluded = [](std::string_view w) { return w == "SOS_SCHEDULER_YIELD"; };
    // The start function returns the function that stops the timer.
    p.start_action = [] { return [] {}; };
  }

  void Poll(base::Time tick = kTick) {
    ASSERT_TRUE(db.has_value());
    // A new Processlist for each poll, so whatever carries over between polls sits in the
    // parameters, the connection or the state.
    Processlist pl(p, *db, *state);
    pl.Poll(tick);
  }
  // Takes what is already queued and never waits, so it must run after the poll has finished. What
  // it returns is gone from the queue.
  template <class T>
  static std::vector<T> Drain(base::Chan<T>& ch) {
    std::vector<T> out;
    while (auto v = ch.TryRecv()) out.push_back(std::move(*v));
    return out;
  }
};

std::vector<Req> MixedRequests() {
  // Times are to be read against kNow, 12:00:10.000: start gives the age of the request and the
  // latency of its sample, status_start the time spent in the current status. Fields not named
  // keep the defaults of Req.
  std::vector<Req> r(7);
  // A long parameterised request with a lock wait.
  r[0] = {.session = 51,
          .addr = "10.0.0.1",
          .login = "alice",
          .program = "app",
          .start = "2024-05-06T12:00:08.000",
          .plan = "0x0A0B",
          .text = "(@p1 int)SELECT * FROM t WHERE a = @p1",
          .wait_type = "LCK_M_X",
          .wait_ms = 30,
          .status_start = "2024-05-06T12:00:09.800"};
  // The same statement with another declaration, no login nor address, an
  // excluded wait, in its status for more than a poll.
  r[1] = {.session = 52,
          .addr = nullptr,
          .login = "",
          .program = nullptr,
          .start = "2024-05-06T12:00:09.500",
          .text = "(@p1 bigint)SELECT * FROM t WHERE a = @p1",
          .wait_type = "SOS_SCHEDULER_YIELD",
          .wait_ms = 50,
          .status_start = "2024-05-06T12:00:05.000"};
  // A suspended request of a sleeping session and one with a blank status.
  r[2] = {.session = 53,
          .addr = "10.0.0.2",
          .login = "bob",
          .status = "sleeping",
          .text = "SELECT 3",
          .req_status = "suspended",
          .wait_type = "LCK_M_S",
          .wait_ms = 1000,
          .status_start = "2024-05-06T12:00:09.000"};
  // The blank address must count as unknown just like a NULL one. The request itself is running,
  // but the blank session status puts the row under state "unknown" and keeps it out of times and
  // queries.
  r[3] = {.session = 54, .addr = "", .login = "bob", .status = "", .text = "SELECT 4"};
  // Running without text.
  r[4] = {.session = 55,
          .addr = "10.0.0.1",
          .login = "alice",
          .text = nullptr,
          .status_start = "2024-05-06T12:00:09.500"};
  // The agent's own statement.
  r[5] = {.session = 56,
          .addr = "127.0.0.1",
          .login = "zi",
          .plan = "0x0D",
          .text = "/*kxopts=sampleexplain*/ SELECT a FROM t3"};
  // A tagged statement with a counted wait.
  r[6] = {.session = 57,
          .addr = "10.0.0.3",
          .login = "carol",
          .program = "web",
          .start = "2024-05-06T12:00:09.900",
          .plan = "0x0C",
          .text = "SELECT b FROM t2 /* app=web */",
          .wait_type = "PAGEIOLATCH_SH",
          .wait_ms = 20};
  return r;
}

TEST(ProcesslistPollTest, MetricsDigestsSamplesAndTags) {
  Harness h(PlScenario(ProcesslistResult(MixedRequests(), true), PlanResult("<ShowPlanXML/>")));
  queries::DigestQueue::Params dp;
  auto api = std::make_shared<RecordingQueryApi>();
  // No tick is ever sent, so the digests checked below have to go out without one.
  base::Chan<base::Time> dticks(1);
  dp.api = api;
  dp.ticks = &dticks;
  dp.checkins = &h.table;
  auto dq = queries::NewDigestQueue(std::move(dp));
  ASSERT_TRUE(dq.has_value());
  // The parameters get a plain pointer; dq keeps ownership and has to outlive the poll.
  h.p.digests = dq->get();
  // The queue is closed and waited for right after the poll, so delivery has ended before the test
  // reads what the API received.
  h.Poll();
  (*dq)->Close();
  (*dq)->Wait();

  const uint64_t q1 = QidOf("SELECT * FROM t WHERE a = @p1");
  const uint64_t q6 = QidOf("/*kxopts=sampleexplain*/ SELECT a FROM t3");
  const uint64_t q7 = QidOf("SELECT b FROM t2 /* app=web */");
  // Without this the two rows would not share a family, and the sums expected for q1 would make no
  // sense.
  ASSERT_EQ(QidOf("(@p1 bigint)SELECT * FROM t WHERE a = @p1"), q1);
  // Dots separate the parts of a metric name, so addresses are scrubbed before they become one
  // part.
  const std::string a1 = mssql::ScrubMetricNameComponent("10.0.0.1");
  const std::string a2 = mssql::ScrubMetricNameComponent("10.0.0.2");
  const std::string a3 = mssql::ScrubMetricNameComponent("10.0.0.3");
  const std::string lo = mssql::ScrubMetricNameComponent("127.0.0.1");
  const std::string pre = "mssql.processlist.";
  // Time is the time in the current status, at most one second, and only rows whose session is
  // running add any. The five running rows give 200 + 1000 + 500 + 100 + 100 ms = 1900 ms. Alice
  // has the first and the fifth, 700 ms; bob's two rows are counted but add no time. By query the
  // row without text falls out: 1400 ms over 4 rows, of which q1 has 200 + 1000. The excluded wait
  // and the wait of the sleeping session do not appear.
  Points want = {
      Point("mssql.processlist.rows.total.count", 7, kG),
      Point(pre + "state.running.count", 5, kG),
      Point(pre + "state.sleeping.count", 1, kG),
      Point(pre + "state.unknown.count", 1, kG),
      Point("mssql.totals.processlist.state.count", 7, kG),
      Point(pre + "users.alice.count", 2, kG),
      Point(pre + "users.alice.time_us", 700000, kG),
      Point(pre + "users.unknown_user.count", 1, kG),
      Point(pre + "users.unknown_user.time_us", 1000000, kG),  // capped at a second
      Point(pre + "users.bob.count", 2, kG),
      Point(pre + "users.zi.count", 1, kG),
      Point(pre + "users.zi.time_us", 100000, kG),
      Point(pre + "users.carol.count", 1, kG),
      Point(pre + "users.carol.time_us", 100000, kG),
      Point("mssql.totals.processlist.users.count", 7, kG),
      Point("mssql.totals.processlist.users.time_us", 1900000, kG),
      Point(pre + "callers." + a1 + ".count", 2, kG),
      Point(pre + "callers." + a1 + ".time_us", 700000, kG),
      Point(pre + "callers.unknown.count", 2, kG),
      Point(pre + "callers.unknown.time_us", 1000000, kG),
      Point(pre + "callers." + a2 + ".count", 1, kG),
      Point(pre + "callers." + lo + ".count", 1, kG),
      Point(pre + "callers." + lo + ".time_us", 100000, kG),
      Point(pre + "callers." + a3 + ".count", 1, kG),
      Point(pre + "callers." + a3 + ".time_us", 100000, kG),
      Point("mssql.totals.processlist.callers.count", 7, kG),
      Point("mssql.totals.processlist.callers.time_us", 1900000, kG),
      Point(pre + "query." + Hex(q1) + ".count", 2, kG),
      Point(pre + "query." + Hex(q1) + ".time_us", 1200000, kG),
      Point("host.queries.q." + Hex(q1) + ".waits." + WaitKey("LCK_M_X") + ".time_us", 30000, kG),
      Point("host.queries.q." + Hex(q1) + ".waits.time_us", 30000, kG),
      Point(pre + "query." + Hex(q6) + ".count", 1, kG),
      Point(pre + "query." + Hex(q6) + ".time_us", 100000, kG),
      Point(pre + "query." + Hex(q7) + ".count", 1, kG),
      Point(pre + "query." + Hex(q7) + ".time_us", 100000, kG),
      Point("host.queries.q." + Hex(q7) + ".waits." + WaitKey("PAGEIOLATCH_SH") + ".time_us", 20000,
            kG),
      Point("host.queries.q." + Hex(q7) + ".waits.time_us", 20000, kG),
      Point("mssql.totals.processlist.query.count", 4, kG),
      Point("mssql.totals.processlist.query.time_us", 1400000, kG),
  };
  auto metrics = Harness::Drain(h.samples);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].Host, 77u);
  // Metrics carry the time of the tick, not the server's clock.
  EXPECT_EQ(metrics[0].Timestamp, static_cast<telemetry::ts::Ts>(kNowUnix + 5));
  EXPECT_EQ(PointsOf(metrics[0]), want);
  EXPECT_EQ(h.state->Get(), "OK");

  // Every digest once, with its digest text.
  std::map<uint64_t, int> published;
  {
    base::MutexLock lock(api->mu);
    for (const auto& q : api->sent) {
      // Counts deliveries, so a digest sent twice shows up as 2; q1 occurs in two rows but must be
      // sent once.
      published[q.id]++;
      std::string buf(q.digest);
      EXPECT_EQ(base::QueryId(q.digest), q.id);
    }
  }
  EXPECT_EQ(published, (std::map<uint64_t, int>{{q1, 1}, {q6, 1}, {q7, 1}}));

  // The chain samples the first of the two q1 rows (long-running:
  // important) and the tagged one; it drops the agent's own statement.
  auto qs = Harness::Drain(h.query_samples);
  // The second q1 row lasted 0.5 s, which is not long-running, and its family has just been seen,
  // so the chain drops it.
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].query, q1);
  // The sample has its parameter declaration removed but otherwise keeps the text as it was sent,
  // comments included, as the other sample shows.
  EXPECT_EQ(qs[0].text, "SELECT * FROM t WHERE a = @p1");
  EXPECT_EQ(qs[0].db, "shop");
  EXPECT_EQ(qs[0].user, "alice");
  EXPECT_EQ(qs[0].origin, "10.0.0.1");
  EXPECT_EQ(qs[0].application_name, "app");
  EXPECT_EQ(qs[0].host, 77u);
  // The sample is dated to the start of the request, 12:00:08, by the server's clock; the latency
  // is the 2 s from there to kNow.
  EXPECT_EQ(qs[0].ts, static_cast<uint32_t>(kNowUnix - 2));
  EXPECT_DOUBLE_EQ(qs[0].latency, 2.0);
  EXPECT_FALSE(qs[0].truncated);
  EXPECT_EQ(qs[0].plan, "<ShowPlanXML/>");
  EXPECT_EQ(qs[1].query, q7);
  EXPECT_EQ(qs[1].text, "SELECT b FROM t2 /* app=web */");
  EXPECT_DOUBLE_EQ(qs[1].latency, 0.1);
  EXPECT_EQ(qs[1].plan, "<ShowPlanXML/>");

  // Tags come only from rows that were sampled, in row order: user, origin and database first,
  // then the tags found in the statement's comment. The origin is scrubbed here, while the sample
  // itself keeps the plain address.
  std::vector<std::tuple<uint64_t, std::string, std::string>> got_tags;
  for (const auto& t : Harness::Drain(h.tags)) got_tags.emplace_back(t.Query, t.Key, t.Value);
  EXPECT_EQ(got_tags,
            (std::vector<std::tuple<uint64_t, std::string, std::string>>{{q1, "user", "alice"},
                                                                         {q1, "origin", a1},
                                                                         {q1, "db", "shop"},
                                                                         {q7, "user", "carol"},
                                                                         {q7, "origin", a3},
                                                                         {q7, "db", "shop"},
                                                                         {q7, "app", "web"}}));
}

// The plan lookup: its answers, and the handle and offsets going as
// parameters (the echo answers the handle parameter back).
TEST(ProcesslistPollTest, PlanLookup) {
  struct Case {
    std::string what;
    json plan_handle;
    json answer;
    // nullopt means the sample is sent without a plan. A lookup that fails or finds nothing costs
    // the plan, not the sample, and leaves the check-in state at OK.
    std::optional<std::string> want;
  } cases[] = {
      {"a plan", "0x0A0B", PlanResult("<ShowPlanXML a='1'/>"), "<ShowPlanXML a='1'/>"},
      {"no row", "0x0A0B", PlanRows(json::array()), std::nullopt},
      {"an error", "0x0A0B",
       json{{"error", {{"number", 8116}, {"message", "bad handle"}, {"class", 16}}}}, std::nullopt},
      {"a NULL plan", "0x0A0B", PlanResult(nullptr), std::nullopt},
      {"no handle: no lookup", nullptr, PlanResult("<ShowPlanXML/>"), std::nullopt},
      {"the handle as a parameter", "0x41424344",
       PlanRows(json::array({json::array({json{{"param", "@p1"}}})}), "varbinary(64)"), "ABCD"},
  };
  for (const Case& c : cases) {
    Req r;
    // In the case without a handle the server would answer with a plan if it were asked, so a
    // missing plan shows that no lookup was made.
    r.plan = c.plan_handle;
    Harness h(PlScenario(ProcesslistResult({r}, true), c.answer));
    h.Poll();
    auto qs = Harness::Drain(h.query_samples);
    ASSERT_EQ(qs.size(), 1u) << c.what;
    EXPECT_EQ(qs[0].plan, c.want) << c.what;
    EXPECT_EQ(h.state->Get(), "OK") << c.what;
  }
}

TEST(ProcesslistPollTest, SampleTextLimits) {
  const std::string text = "SELECT 12345678901234567890";  // 27 bytes
  struct Case {
    std::string what;
    std::string start;  // long-running samples are important
    // The two limits apply to ordinary and to important samples. A start 0.1 s before kNow is
    // ordinary, one 5 s before it is long-running and so important. A text exactly as long as the
    // limit, 27 bytes, is not cut, and the smaller important limit of 10 plays no part there.
    int64_t max, max_important;
    std::string want;
    bool truncated;
    std::string debug;  // with %s for the query identifier
  } cases[] = {
      {"short enough", "2024-05-06T12:00:09.900", 27, 10, text, false,
       "capturing sample for %s/query"},
      {"cut to the limit", "2024-05-06T12:00:09.900", 10, 100, text.substr(0, 10), true,
       "Sample text for query %s/query is too long, truncating sample."},
      {"important: the longer limit", "2024-05-06T12:00:05.000", 10, 100, text, false,
       "capturing sample for %s/query"},
      {"important, cut", "2024-05-06T12:00:05.000", 10, 20, text.substr(0, 20), true,
       "Sample text for important query %s/query is too long, truncating sample."},
  };
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kDebug);
  for (const Case& c : cases) {
    Req r;
    r.text = text;
    r.start = c.start;
    // A new harness brings a new chain, so the statement is a first sighting in each case and gets
    // sampled.
    Harness h(PlScenario(ProcesslistResult({r}, true), PlanRows(json::array())));
    h.p.max_sample_length = c.max;
    h.p.max_important_sample_length = c.max_important;
    h.Poll();
    auto qs = Harness::Drain(h.query_samples);
    ASSERT_EQ(qs.size(), 1u) << c.what;
    EXPECT_EQ(qs[0].text, c.want) << c.what;
    EXPECT_EQ(qs[0].truncated, c.truncated) << c.what;
    const std::string line = "[DEBUG] " + base::Sprintf(c.debug, Hex(QidOf(text))) + "\n";
    const std::string logged = zi::testing::NoPid(capture.Text());
    EXPECT_NE(logged.find(line), std::string::npos) << c.what << "\n" << logged;
    EXPECT_EQ(capture.Text().find("SELECT 1234"), std::string::npos) << "a sample text was logged";
    // The first and third case expect the same line for the same id; without clearing, the third
    // could pass on the line left by the first.
    capture.Clear();
  }
  // The level is not tied to this test's objects, so it is set back for the tests that follow.
  log::SetLevel(log::LogLevel::kInfo);
}

TEST(ProcesslistPollTest, CheckinOutcomes) {
  struct Case {
    std::string what;
    json answer;
    std::string state;
    // Samples on the metrics queue: an error must leave none behind, not even a partial one. An
    // empty answer also counts as an error but gives no warning, since the statement itself
    // worked. A NULL login ends the whole poll, whereas a NULL address or program name is
    // accepted.
    size_t metrics;
    bool warned;
  } cases[] = {
      {"rows", ProcesslistResult({Req{}}, true), "OK", 1, false},
      {"no rows", ProcesslistResult({}, true), "Error", 0, false},
      {"a failed query",
       json{{"error", {{"number", 297}, {"message", "permission denied"}, {"class", 16}}}}, "Error",
       0, true},
      {"a NULL login breaks the row walk", ProcesslistResult({Req{.login = nullptr}}, true),
       "Error", 0, true},
  };
  for (const Case& c : cases) {
    Harness h(PlScenario(c.answer, PlanRows(json::array())));
    h.Poll();
    EXPECT_EQ(h.state->Get(), c.state) << c.what;
    EXPECT_EQ(Harness::Drain(h.samples).size(), c.metrics) << c.what;
    EXPECT_EQ(!h.warnings.empty(), c.warned) << c.what;
    if (c.warned) {
      EXPECT_TRUE(h.warnings[0].starts_with("getProcesslist error")) << h.warnings[0];
    }
  }
}

// The "Query processlist" action timer runs around the process-list
// statement only, once per poll, failed polls included.
TEST(ProcesslistPollTest, ActionTimerAroundTheQuery) {
  for (bool fail : {false, true}) {
    // The successful answer has a plan handle, so a plan lookup follows it. If the lookup were
    // timed as well, the count below would be above one per poll.
    json answer = fail ? json{{"error", {{"number", 297}, {"message", "denied"}, {"class", 16}}}}
                       : ProcesslistResult({Req{.plan = "0x01"}}, true);
    Harness h(PlScenario(answer, PlanResult("<p/>")));
    int started = 0, stopped = 0;
    h.p.start_action = [&] {
      ++started;
      // Stopping is counted apart from starting, so a failed poll that leaves its timer running is
      // noticed.
      return [&] { ++stopped; };
    };
    h.Poll();
    h.Poll(kTick + seconds(1));
    EXPECT_EQ(started, 2) << fail;
    EXPECT_EQ(stopped, 2) << fail;
  }
}

// Without sampling the statement has no database column, and no sample or
// tag is made; metrics and digests still are.
TEST(ProcesslistPollTest, SamplingOff) {
  // The flag is given three times, for the columns of the answer, for the scripted statement and
  // for the collector's parameters; all three must agree.
  Harness h(PlScenario(ProcesslistResult({Req{}}, false), PlanResult("<p/>"), false),
            /*sampling=*/false);
  h.Poll();
  auto metrics = Harness::Drain(h.samples);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_TRUE(metrics[0].Has("mssql.processlist.query." + Hex(QidOf("SELECT 1")) + ".count"));
  EXPECT_TRUE(Harness::Drain(h.query_samples).empty());
  EXPECT_TRUE(Harness::Drain(h.tags).empty());
  EXPECT_EQ(h.state->Get(), "OK");
}

// A full sample queue drops the sample; a closed tag queue (its processor
// has ended) never holds up the poll.
TEST(ProcesslistPollTest, FullAndClosedQueues) {
  // Two different statements are two families, so the chain would sample both.
  std::vector<Req> reqs = {Req{.session = 1, .text = "SELECT a FROM x"},
                           Req{.session = 2, .text = "SELECT b FROM y"}};
  Harness h(PlScenario(ProcesslistResult(reqs, true), PlanRows(json::array())));
  // Room for a single sample, and nothing reads the queue until the poll is over. A collector that
  // waited for space would hang here.
  base::Chan<api::QuerySample> one(1);
  h.p.query_samples = &one;
  // Closed before the poll, so every tag the samples produce meets a closed queue.
  h.tags.Close();
  h.Poll();
  EXPECT_EQ(Harness::Drain(one).size(), 1u);
  EXPECT_EQ(h.state->Get(), "OK");
}

// The task: the period becomes the subscription's, a period below 1 ends it
// at once.
TEST(ProcesslistPollTest, RunPeriod) {
  Harness h(PlScenario(ProcesslistResult({Req{}}, true), PlanRows(json::array())));
  zi::testing::FakeSubscriber sub("getProcesslist");
  h.p.period = 0;
  // The subscription is still open and holds no tick, so a call that waited for one would not come
  // back.
  GetProcesslist(h.p, sub, *h.db, *h.state);  // returns at once
  EXPECT_EQ(sub.period_, 1);
  h.p.period = 3;
  // The tick is queued before the channel is closed: the task still receives it, polls once and
  // then sees the end of the channel. That lets it run to completion on the test's own thread.
  ASSERT_TRUE(sub.C().TrySend(kTick));
  sub.C().Close();
  GetProcesslist(h.p, sub, *h.db, *h.state);
  EXPECT_EQ(sub.period_, 3);
  auto metrics = Harness::Drain(h.samples);
  ASSERT_EQ(metrics.size(), 1u);
  // One row times the period of 3.
  EXPECT_EQ(metrics[0].Points.at("mssql.processlist.rows.total.count").Value, 3);
}

}  // namespace
}  // namespace zi::sampling
