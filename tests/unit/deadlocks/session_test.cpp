/*
 * Tests deadlock collection from the SQL text it sends up to the records it hands on. The first
 * tests compare statements and the stored state as plain strings. The Poller tests run against a
 * scripted SQL Server whose answers depend on the read position in the query, so a poller that
 * keeps a wrong position matches no entry; its state is stored through a fake service API or a
 * counting storage. Each Tick() does its work before it returns, so the queues can be drained
 * right after it. The last tests cover the start-up checks of GetDeadlocks, a restarted session
 * and the lookup of statement texts.
 */
#include "deadlocks/session.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "fakes/serviceapi/fake_serviceapi.h"
#include "health/checkin.h"
#include "net/http.h"
#include "telemetry/ts.h"
#include "unit/deadlocks/session_harness.h"

namespace zi::deadlocks {
namespace {

using testing::GraphEvent;
using testing::PollAnswer;
using testing::PollEntry;
using testing::RingBuffer;

// Appears in the session name, in the storage path and in each sample, and seeds the spread of the
// saves.
constexpr uint64_t kHost = 77;
constexpr int64_t kNow = 1700000000;

// The first argument is the engine edition. Edition 5 has its sessions ON DATABASE and uses
// another event name; the other editions tried here, 2, 3 and 4, have theirs ON SERVER.
TEST(SessionSqlTest, StatementsByScope) {
  EXPECT_EQ(DeadlockSessionName(77), "orvalen_tqr_deadlocks_77");
  EXPECT_EQ(CreateSessionSql(3, "orvalen_tqr_deadlocks_7", 2048),
            "CREATE EVENT SESSION orvalen_tqr_deadlocks_7 ON SERVER\n\t\tADD EVENT "
            "sqlserver.xml_deadlock_report(ACTION(package0.event_sequence))\n\t\tADD TARGET "
            "package0.ring_buffer\n\t\tWITH (MAX_MEMORY=2048 KB, STARTUP_STATE=ON)");
  EXPECT_EQ(CreateSessionSql(5, "s", 64),
            "CREATE EVENT SESSION s ON DATABASE\n\t\tADD EVENT "
            "sqlserver.database_xml_deadlock_report(ACTION(package0.event_sequence))\n\t\tADD "
            "TARGET package0.ring_buffer\n\t\tWITH (MAX_MEMORY=64 KB, STARTUP_STATE=ON)");
  EXPECT_EQ(StartSessionSql(2, "s"), "ALTER EVENT SESSION s ON SERVER STATE = START");
  EXPECT_EQ(StartSessionSql(5, "s"), "ALTER EVENT SESSION s ON DATABASE STATE = START");
  EXPECT_EQ(DropSessionSql(4, "s"), "DROP EVENT SESSION s ON SERVER");
  EXPECT_EQ(DropSessionSql(5, "s"), "DROP EVENT SESSION s ON DATABASE");
}

TEST(SessionSqlTest, PollingQuery) {
  // The LEFT JOINs keep the row of a session that is defined but not running. Its address then
  // comes back as an empty string through COALESCE, which is how the poller tells a stopped
  // session from a missing one, for which there is no row.
  const std::string tail =
      "\n\t\tFROM sys.server_event_sessions d\n\t\tLEFT JOIN sys.dm_xe_sessions s ON d.name = "
      "s.name\n\t\tLEFT JOIN sys.dm_xe_session_targets t ON s.address = t.event_session_address "
      "AND t.target_name = N'ring_buffer'\n\t\tWHERE d.name = N'orvalen_tqr_deadlocks_1'";
  const std::string head =
      "SELECT d.event_session_id,\n\t\td.max_memory,\n\t\tCOALESCE(CONVERT(VARCHAR(18), "
      "s.address, 1), ''),\n\t\tCOALESCE(s.total_buffer_size, 0),\n\t\tCOALESCE(s.create_time, "
      "''),\n\t\tCOALESCE(s.dropped_event_count, 0),\n\t\tCOALESCE(s.dropped_buffer_count, "
      "0),\n\t\tCOALESCE(s.buffer_processed_count, 0),\n\t\tCOALESCE(s.total_bytes_generated, "
      "0),\n\t\tCOALESCE(t.execution_count, 0),\n\t\tCOALESCE(t.execution_duration_ms, "
      "0),\n\t\tCOALESCE(LEN(t.target_data), 0),\n\t\t";
  // The third argument is true for plain text and false for COMPRESS, the reverse of the
  // compression argument the Poller takes. In both forms the CASE yields an empty text while
  // address and processed count are still those of the last read, so an unchanged buffer is not
  // transferred again.
  EXPECT_EQ(BuildDeadlockQuery(1, "orvalen_tqr_deadlocks_1", true, "0x0", 0),
            head +
                "CASE WHEN s.address = 0x0 AND s.buffer_processed_count = 0 THEN N'' ELSE "
                "COALESCE(t.target_data, N'') END" +
                tail);
  EXPECT_EQ(BuildDeadlockQuery(1, "orvalen_tqr_deadlocks_1", false, "0x0000000A1B2C3D4E", 17),
            head +
                "COMPRESS(CASE WHEN s.address = 0x0000000A1B2C3D4E AND s.buffer_processed_count "
                "= 17 THEN N'' ELSE COALESCE(t.target_data, N'') END)" +
                tail);
  const std::string azure = BuildDeadlockQuery(5, "n", true, "", 0);
  EXPECT_NE(azure.find("FROM sys.database_event_sessions d\n\t\tLEFT JOIN "
                       "sys.dm_xe_database_sessions s ON d.name = s.name\n\t\tLEFT JOIN "
                       "sys.dm_xe_database_session_targets t ON"),
            std::string::npos);
  // Only a hexadecimal address is written into the statement.
  EXPECT_NE(BuildDeadlockQuery(1, "n", true, "0x1 OR 1=1", 3).find("s.address = 0x0 AND"),
            std::string::npos);
}

TEST(SessionSqlTest, CompressionByMajorVersionAsNumber) {
  struct Case {
    std::string major;
    std::optional<bool> want;
  };
  // These values would sort wrongly as strings: "9" comes after "13" and "100" before it. The
  // switch lies between 12 and 13, and a text that is not wholly a number gives no answer instead
  // of a guess.
  for (const Case& c : std::vector<Case>{{"9", false},
                                         {"10", false},
                                         {"12", false},
                                         {"13", true},
                                         {"15", true},
                                         {"100", true},
                                         {"", std::nullopt},
                                         {"1x", std::nullopt}}) {
    SCOPED_TRACE(c.major);
    EXPECT_EQ(CompressionOn(c.major), c.want);
  }
}

TEST(StateTest, EncodeAndDecode) {
  // The sequence is the largest uint64_t, which a signed integer or a double could not carry
  // through unchanged.
  PersistedState s{"0x00000001A2B3C4D0", 12, 18446744073709551615ull};
  // The order of the keys and the closing newline belong to the stored form.
  EXPECT_EQ(EncodeState(s),
            "{\"eventSessionAddress\":\"0x00000001A2B3C4D0\",\"bufferProcessedCount\":12,"
            "\"lastEventSequenceID\":18446744073709551615}\n");
  EXPECT_EQ(DecodeState(EncodeState(s)), s);
  // A default state therefore has the address "0x0", not an empty one, and can go straight into
  // the query.
  EXPECT_EQ(DecodeState(R"({"eventSessionAddress":"0x0","bufferProcessedCount":0,)"
                        R"("lastEventSequenceID":0})"),
            PersistedState{});
  // A JSON value that is no object, an address with more than hexadecimal digits, text that is no
  // JSON and a count of the wrong type are all errors; none of them is read as a default state.
  for (std::string bad : {"[1]", "{\"eventSessionAddress\":\"0x0 OR 1=1\"}", "nope",
                          "{\"bufferProcessedCount\":\"x\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeState(bad));
  }
}

class FakeRetriever : public SqlTextRetriever {
 public:
  base::Result<void> Retrieve(const std::vector<std::string>& handles,
                              std::vector<std::string>& texts) override {
    calls++;
    // One text for each handle, since the caller matches texts to handles by position.
    texts.assign(handles.size(), "SELECT 1");
    return {};
  }
  int calls = 0;
};

class PollerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new fakes::FakeServiceApi(); }
  static void TearDownTestSuite() { delete api_; }
  void SetUp() override {
    api_->Reset();
    client_ = api::NewClient("tok", api_->HttpUrl() + "/api",
                             std::make_shared<net::Transport>(net::TransportConfig{}));
    storage_ = std::make_unique<RemoteStateStorage>(client_, "agentname", kHost, clock_);
    state_ = table_.StartWithTimeout("getDeadlocks", base::Duration(0));
    log_ = testing::CaptureLog();
  }
  void TearDown() override { log::UseStderr(); }

  // The Poller loads its stored state while it is constructed, so API rules for that load must be
  // set before this call. It gets plain pointers to members of the fixture and to `db`, and must
  // not outlive them.
  Poller NewPoller(tds::DB& db, bool compression = true) {
    PollerParams p;
    p.sample_queue = &samples_;
    p.deadlock_queue = &deadlocks_;
    p.db = &db;
    p.storage = storage_.get();
    p.retriever = &retriever_;
    p.state = state_.get();
    p.env.host = kHost;
    // Warnings go to warnings_ and not to log_, so a test can check the reported errors apart from
    // the other log lines.
    p.env.log_warnln = [this](std::string_view l) { warnings_.emplace_back(l); };
    p.env.log_debugln = [](std::string_view) {};
    p.env.uptime = [] { return 1u; };
    p.clock = &clock_;
    return Poller(std::move(p), 3, "15.0.4123.1", compression, 2048);
  }
  size_t DrainDeadlocks() {
    size_t n = 0;
    while (deadlocks_.TryRecv()) n++;
    return n;
  }
  // Only the time handed to the poller moves with `offset`; clock_ stays at kNow.
  base::Time Tick(int64_t offset) { return base::Time(std::chrono::seconds(kNow + offset)); }
  std::string StatusOf() { return state_->Get(); }

  static fakes::FakeServiceApi* api_;
  std::shared_ptr<api::Client> client_;
  base::FakeClock clock_{base::Time(std::chrono::seconds(kNow))};
  health::checkin::Table table_{clock_};
  std::shared_ptr<health::checkin::State> state_;
  std::unique_ptr<RemoteStateStorage> storage_;
  FakeRetriever retriever_;
  base::Chan<telemetry::Sample> samples_{100};
  // Nobody receives while a tick runs, so the queue has to hold all the deadlocks of one poll
  // until the test drains it.
  base::Chan<api::Deadlock> deadlocks_{kDeadlockQueueSize};
  std::vector<std::string> warnings_;
  std::shared_ptr<testing::LogLines> log_;
};
fakes::FakeServiceApi* PollerTest::api_ = nullptr;

// Twenty seconds before kNow.
const std::string kTs = "2023-11-14T22:13:00Z";

TEST_F(PollerTest, RestartHandsOnNoDeadlockTwiceAndLosesNone) {
  const std::string addr = "0x00000001A2B3C4D0";
  std::vector<GraphEvent> first = {{kTs, 1}, {kTs, 2}};
  std::vector<GraphEvent> later = {{kTs, 1}, {kTs, 2}, {kTs, 3}};
  {
    // The first entry answers a fresh poller, the second one that has taken over address and count
    // from the first answer. The second tick thus gets its empty data only if the position really
    // moved.
    testing::Server s(testing::Scenario(
        {PollEntry("0x0", 0, {addr, 5, RingBuffer(2, first)}), PollEntry(addr, 5, {addr, 5, ""})}));
    ASSERT_TRUE(s.db);
    Poller p = NewPoller(*s.db);
    EXPECT_TRUE(log_->Has("deadlocks: loaded state (0x0, 0, 0)"));  // nothing stored yet
    p.Tick(Tick(0));
    EXPECT_EQ(DrainDeadlocks(), 2u);
    // The new position is only in memory so far; the next tick saves it before it polls.
    EXPECT_TRUE(p.Dirty());
    p.Tick(Tick(1));  // saves first; the session did not move on: nothing transferred
    EXPECT_EQ(DrainDeadlocks(), 0u);
    EXPECT_FALSE(p.Dirty());
    p.Finish();
  }
  // The first request is the GET made while the state was loaded, the last one the PUT of the
  // save.
  auto reqs = api_->Requests(2);
  const auto& put = reqs.back();
  EXPECT_EQ(put["method"], "PUT");
  EXPECT_EQ(put["path"], "/api/v2/hosts/77/agents/agentname/storage/deadlocks.buffer.state");
  // 28 days after kNow. The save happened in the tick for kNow + 1, but the expiry is taken from
  // clock_, which has not moved.
  EXPECT_EQ(put["params"]["expires"][0], std::to_string(kNow + 2419200));
  const std::string saved = put["body"];
  // 5 is the processed count of the answer and 2 the highest event sequence handed on.
  EXPECT_EQ(saved, EncodeState({addr, 5, 2}));

  // A restarted agent reads the stored position back.
  api_->SetRules({{{"method", "GET"},
                   {"path", "/api/v2/hosts/77/agents/agentname/storage/deadlocks.buffer.state"},
                   {"body", saved}}});
  {
    // The session has not moved on: no transfer at all.
    testing::Server s(testing::Scenario({PollEntry(addr, 5, {addr, 5, ""})}));
    Poller p = NewPoller(*s.db);
    EXPECT_TRUE(log_->Has("deadlocks: loaded state (0x00000001A2B3C4D0, 5, 2)"));
    p.Tick(Tick(10));
    EXPECT_EQ(DrainDeadlocks(), 0u);
    EXPECT_EQ(StatusOf(), "OK") << (warnings_.empty() ? "" : warnings_[0]);
  }
  {
    // It has: only the deadlock after the stored sequence is handed on.
    testing::Server s(testing::Scenario({PollEntry(addr, 5, {addr, 6, RingBuffer(3, later)})}));
    // The buffer holds sequences 1, 2 and 3 and the stored state ends at 2, so the first two are
    // passed over and 3 is handed on. The state then moves to count 6 and sequence 3.
    Poller p = NewPoller(*s.db);
    p.Tick(Tick(20));
    std::vector<api::Deadlock> got;
    while (auto d = deadlocks_.TryRecv()) got.push_back(std::move(*d));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(p.Persisted(), (PersistedState{addr, 6, 3}));
  }
}

TEST_F(PollerTest, SelfMetricsAndDeadlockCount) {
  const std::string addr = "0x00000001A2B3C4D0";
  testing::Server s(testing::Scenario({PollEntry("0x0", 0, {addr, 5, RingBuffer(1, {{kTs, 4}})}),
                                       PollEntry(addr, 5, {addr, 5, ""})}));
  Poller p = NewPoller(*s.db);
  p.Tick(Tick(0));
  p.Tick(Tick(1));
  // Each tick sends one sample, so `a` belongs to the first tick with its one deadlock and `b` to
  // the second, whose answer has no data.
  auto a = samples_.TryRecv(), b = samples_.TryRecv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Timestamp, static_cast<uint32_t>(kNow));
  EXPECT_EQ(a->Host, kHost);
  EXPECT_EQ(
      a->Points.at("agents.kx_mssql_metrics.deadlocks.xe_session.buffer_processed_count").Value, 5);
  EXPECT_EQ(
      a->Points.at("agents.kx_mssql_metrics.deadlocks.xe_session.total_bytes_generated").Value,
      1000);
  EXPECT_EQ(
      a->Points.at("agents.kx_mssql_metrics.deadlocks.xe_session_target.execution_count").Value, 7);
  EXPECT_EQ(
      a->Points.at("agents.kx_mssql_metrics.deadlocks.xe_session_target.execution_duration_ms")
          .Value,
      3);
  EXPECT_GT(
      a->Points.at("agents.kx_mssql_metrics.deadlocks.xe_session_target.target_data_len").Value, 0);
  EXPECT_EQ(a->Points.at("mssql.deadlocks.total.count").Value, 1);
  // The five session metrics are sent even when the buffer was not transferred; only the deadlock
  // count is left out instead of being sent as 0.
  EXPECT_EQ(b->Points.size(), 5u);  // no count without deadlocks
  EXPECT_TRUE(log_->Has("deadlocks: event session (0x00000001A2B3C4D0, 2048, "));
}

TEST_F(PollerTest, UncompressedTextColumn) {
  const std::string addr = "0x00000001A2B3C4D0";
  // The pattern wants CASE directly after the line's tabs, so a query that wraps it in COMPRESS
  // does not match. The columns and rows are borrowed from PollEntry, with its own pattern left
  // aside.
  testing::Server s(
      testing::Scenario({{{"regex", "^SELECT d.event_session_id.*\\n\\t\\tCASE WHEN"},
                          {"results", PollEntry("0x0", 0, {addr, 5, RingBuffer(1, {{kTs, 4}})},
                                                false)["results"]}}}));
  Poller p = NewPoller(*s.db, /*compression=*/false);
  p.Tick(Tick(0));
  EXPECT_EQ(DrainDeadlocks(), 1u);
  EXPECT_EQ(StatusOf(), "OK");
}

// A tick that finds no running session creates or starts it and reads nothing. The state then
// stays at "Started", the value it has from StartWithTimeout, and becomes "Error" if a statement
// fails.
TEST_F(PollerTest, SessionStates) {
  const std::string create = CreateSessionSql(3, "orvalen_tqr_deadlocks_77", 2048);
  const std::string start = StartSessionSql(3, "orvalen_tqr_deadlocks_77");
  // The query succeeds but returns no row, meaning that the session is not defined at all.
  nlohmann::json no_row = {
      {"regex", "WHERE d.name = N'orvalen_tqr_deadlocks_77'"},
      {"results", {{{"columns", testing::PollColumns(true)}, {"rows", nlohmann::json::array()}}}}};
  struct Case {
    std::string name;
    nlohmann::json queries;
    std::string want_status;
    std::string want_warning;  // part of the reported error; empty: none
  };
  // The scripted statements show the path wanted: a missing session, or one with id 0, is created
  // and then started, while one with an id but an empty address is only started. Where the create
  // is refused there is no entry for a start, because none should follow.
  const std::vector<Case> cases = {
      {"absent: create and start",
       {no_row,
        {{"text", create}, {"results", {{{"rows_affected", 0}}}}},
        {{"text", start}, {"results", {{{"rows_affected", 0}}}}}},
       "Started",
       ""},
      {"absent, create refused",
       {no_row, {{"text", create}, {"error", {{"number", 25623}, {"message", "no permission"}}}}},
       "Error",
       "no permission"},
      {"session id 0 counts as absent",
       {PollEntry("0x0", 0, {"", 0, "", 0}),
        {{"text", create}, {"results", {{{"rows_affected", 0}}}}},
        {{"text", start}, {"error", {{"number", 25705}, {"message", "start failed"}}}}},
       "Error",
       "start failed"},
      {"stopped: start",
       {PollEntry("0x0", 0, {"", 3, ""}), {{"text", start}, {"results", {{{"rows_affected", 0}}}}}},
       "Started",
       ""},
      {"query error",
       {{{"regex", "WHERE d.name"}, {"error", {{"number", 208}, {"message", "Invalid object"}}}}},
       "Error",
       "Invalid object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    warnings_.clear();
    // Each case needs a new state, since an error from the case before would still show. It has to
    // be in place before NewPoller() takes the pointer to it.
    state_ = table_.StartWithTimeout("getDeadlocks", base::Duration(0));
    testing::Server s(testing::Scenario(c.queries));
    Poller p = NewPoller(*s.db);
    p.Tick(Tick(0));
    EXPECT_EQ(StatusOf(), c.want_status);
    if (c.want_warning.empty()) {
      EXPECT_TRUE(warnings_.empty()) << warnings_[0];
    } else {
      // Exactly one warning: the tick gives up at the first failing statement and reports it once.
      ASSERT_EQ(warnings_.size(), 1u);
      EXPECT_NE(warnings_[0].find(c.want_warning), std::string::npos) << warnings_[0];
      EXPECT_NE(warnings_[0].find("getDeadlocks error"), std::string::npos) << warnings_[0];
    }
    EXPECT_EQ(DrainDeadlocks(), 0u);
    // Without a running session there are no figures to report, so not even the session metrics
    // are sent.
    EXPECT_FALSE(samples_.TryRecv());
  }
}

// Storage that counts saves.
class CountingStorage : public StateStorage {
 public:
  base::Result<PersistedState> Load() override { return PersistedState{}; }
  base::Result<void> Save(const PersistedState& s) override {
    // Recorded before the failure check, so `saves` counts attempts, failed ones included.
    saves.push_back(s);
    if (fail) return base::Fail("storage down");
    return {};
  }
  std::vector<PersistedState> saves;
  bool fail = false;
};

TEST_F(PollerTest, SavesAtMostOncePerMinute) {
  const std::string addr = "0x00000001A2B3C4D0";
  // Every poll transfers the same buffer: each tick leaves the state dirty.
  testing::Server s(testing::Scenario(
      {{{"regex", "WHERE d.name"},
        {"results", PollEntry("0x0", 0, {addr, 5, RingBuffer(1, {{kTs, 1}})})["results"]}}}));
  CountingStorage storage;
  // Sample queue, retriever, check-in state and clock are left at their defaults; this test
  // watches only when Save() is called.
  PollerParams pp;
  pp.db = &*s.db;
  pp.storage = &storage;
  pp.deadlock_queue = &deadlocks_;
  pp.env.host = kHost;
  pp.env.log_warnln = [](std::string_view) {};
  pp.env.log_debugln = [](std::string_view) {};
  pp.env.uptime = [] { return 1u; };
  Poller p(std::move(pp), 3, "15.0.1.2", true, 2048);
  // 1700000040 is 28333334 times 60, so the test begins exactly on a minute.
  const int64_t base = 1700000040;  // a minute rounds to 1700000040
  p.Tick(base::Time(std::chrono::seconds(base)));
  EXPECT_TRUE(storage.saves.empty());  // nothing was dirty yet
  // A tick saves what earlier ticks left dirty and polls afterwards. The first tick therefore had
  // nothing to save, and its result is saved here.
  p.Tick(base::Time(std::chrono::seconds(base + 1)));
  ASSERT_EQ(storage.saves.size(), 1u);
  // The wait until the next save depends on the host, so the limit is computed with the host as
  // seed instead of being written down. Ticks up to and including `next` must not save; the first
  // one after it does.
  const telemetry::ts::Ts next = telemetry::ts::RandomlyWithinNext(
      static_cast<telemetry::ts::Ts>(base), 60, {static_cast<uint32_t>(kHost)});
  for (int64_t t = base + 2; t <= next; t++) {
    p.Tick(base::Time(std::chrono::seconds(t)));
  }
  EXPECT_EQ(storage.saves.size(), 1u);
  p.Tick(base::Time(std::chrono::seconds(next + 1)));
  EXPECT_EQ(storage.saves.size(), 2u);
  // A failing save stays dirty and is tried again at the end.
  storage.fail = true;
  p.Tick(base::Time(std::chrono::seconds(next + 2)));
  // Read after the tick, so the check below counts only what Finish() does, whether or not that
  // tick tried to save.
  const size_t before = storage.saves.size();
  // Finish() tries the save without waiting for the next minute. As it fails, the state stays
  // dirty and the error is logged.
  p.Finish();
  EXPECT_EQ(storage.saves.size(), before + 1);
  EXPECT_TRUE(p.Dirty());
  EXPECT_TRUE(log_->Has("deadlocks: error saving state: storage down"));
}

}  // namespace
}  // namespace zi::deadlocks

#include "mssql/privileges.h"
#include "support/fake_subscriber.h"

namespace zi::deadlocks {
namespace {

// Builds the answer to the permission query for one scope. With no names the query still succeeds,
// with the column but no rows, which means no permission; leaving the entry out of a scenario is
// what makes the query itself fail.
nlohmann::json Permissions(const std::string& scope, const std::vector<std::string>& names) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& n : names) rows.push_back({n});
  return {{"text", mssql::PermissionsSql(scope)},
          {"results",
           {{{"columns", {{{"name", "permission_name"}, {"type", "nvarchar(128)"}}}},
             {"rows", rows}}}}};
}

TEST(GetDeadlocksTest, StartUpChecks) {
  const nlohmann::json may =
      Permissions("SERVER", {"ALTER ANY EVENT SESSION", "VIEW SERVER STATE"});
  const nlohmann::json no_db = Permissions("DATABASE", {});
  const nlohmann::json may_not = Permissions("SERVER", {"VIEW SERVER STATE"});
  const nlohmann::json db_may = Permissions("DATABASE", {"ALTER ANY DATABASE EVENT SESSION"});
  // Written for edition 3, the edition in `base`, which both cases that drop the session keep.
  const std::string drop = DropSessionSql(3, "orvalen_tqr_deadlocks_77");
  mssql::showall::Vars base = {{"EngineEdition", "3"},
                               {"ProductVersion", "15.0.4123.1"},
                               {"ServerName", "SQL1"},
                               {"HasRdsadminDatabase", "0"}};
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;  // over `base`
    std::string database;
    // 0 turns the collection off, and the event session is then dropped.
    int64_t period;
    nlohmann::json queries;
    std::vector<std::string> want_lines;
    // The line is wanted where collection is ruled out by edition, database, privilege or period.
    // A server property that cannot be parsed counts as an error instead: the status becomes
    // "Error" and the line does not appear.
    bool want_disabled_line;
    std::string want_status;
    int64_t want_period;  // the subscription's period afterwards (1: untouched)
  };
  // Some cases differ only in small ways. With edition 5 an empty database name is treated like
  // master. Either privilege is enough, so a server list without it passes if the database list
  // has its own. Permissions that cannot be read are logged and then count as lacking. When the
  // session is dropped, error 15151 means it was not there and is not reported, while 229 is.
  const std::vector<Case> cases = {
      {"bad edition",
       {{"EngineEdition", "x"}},
       "",
       5,
       {may, no_db},
       {"deadlocks: error parsing EngineEdition: "},
       false,
       "Error",
       1},
      {"edition 6",
       {{"EngineEdition", "6"}},
       "",
       5,
       {may, no_db},
       {"deadlocks: This SQL Server Edition 6 doesn't support Extended Events sessions"},
       true,
       "Started",
       1},
      {"Azure SQL Database on master",
       {{"EngineEdition", "5"}},
       "master",
       5,
       {may, no_db},
       {"deadlocks: Deadlock collection is not supported in Azure SQL when connected to the "
        "master database"},
       true,
       "Started",
       1},
      {"Azure SQL Database without a database",
       {{"EngineEdition", "5"}},
       "",
       5,
       {may, no_db},
       {"not supported in Azure SQL"},
       true,
       "Started",
       1},
      {"RDS Express",
       {{"EngineEdition", "4"}, {"ServerName", "ec2amaz-abc"}, {"HasRdsadminDatabase", "1"}},
       "",
       5,
       {may, no_db},
       {"deadlocks: This RDS for SQL Server Edition 4 doesn't support Extended Events sessions. "
        "Only Enterprise and Standard Editions support Extended Events."},
       true,
       "Started",
       1},
      {"no privilege",
       {},
       "",
       5,
       {may_not, no_db},
       {"deadlocks: lacking ALTER ANY [DATABASE] EVENT SESSION privilege"},
       true,
       "Started",
       1},
      {"permissions unreadable",
       {},
       "",
       5,
       {no_db},
       {"hasAlterEventSessionPrivilege error: ",
        "deadlocks: lacking ALTER ANY [DATABASE] EVENT SESSION privilege"},
       true,
       "Started",
       1},
      {"bad product version",
       {{"ProductVersion", "15.0"}},
       "",
       5,
       {may, no_db},
       {"deadlocks: error parsing ProductVersion: "},
       false,
       "Error",
       1},
      {"disabled, session missing",
       {},
       "",
       0,
       {may, no_db, {{"text", drop}, {"error", {{"number", 15151}, {"message", "Cannot drop"}}}}},
       {},
       true,
       "Started",
       1},
      {"disabled, drop fails",
       {},
       "",
       0,
       {may, no_db, {{"text", drop}, {"error", {{"number", 229}, {"message", "denied"}}}}},
       {"deadlocks: error removing xevent session: "},
       true,
       "Started",
       1},
      {"RDS Standard with a database privilege, enabled",
       {{"EngineEdition", "2"}, {"ServerName", "EC2AMAZ-1"}, {"HasRdsadminDatabase", "1"}},
       "",
       7,
       {may_not, db_may},
       {"Deadlocks collection is enabled"},
       false,
       "Started",
       7},
      {"Azure SQL Database on a user database, enabled",
       {{"EngineEdition", "5"}},
       "shop",
       3,
       {may, no_db},
       {"Deadlocks collection is enabled"},
       false,
       "Started",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = testing::CaptureLog();
    testing::Server srv(testing::Scenario(c.queries));
    ASSERT_TRUE(srv.db);
    mssql::showall::Store store;
    mssql::showall::Vars vars = base;
    // A case names only the properties it changes; the rest keep their values from `base`.
    for (const auto& [k, v] : c.vars) vars[k] = v;
    store.SetVars(vars);
    base::FakeClock clock;
    health::checkin::Table table(clock);
    auto state = table.StartWithTimeout("getDeadlocks", base::Duration(0));
    zi::testing::FakeSubscriber sub;
    sub.C().Close();  // the task ends once its checks are done
    class NoStorage : public StateStorage {
     public:
      base::Result<PersistedState> Load() override { return PersistedState{}; }
      base::Result<void> Save(const PersistedState&) override { return {}; }
    } storage;
    GetDeadlocksParams gp;
    // Queues, clock and retriever stay unset, because the closed subscription delivers no tick
    // that would use them.
    gp.poller.db = &*srv.db;
    gp.poller.state = state.get();
    gp.poller.storage = &storage;
    gp.poller.env.host = kHost;
    gp.subscriber = &sub;
    gp.period = c.period;
    gp.creds = {{"database", c.database}};
    gp.store = &store;
    // Runs on the test's own thread, so everything it logs or sets is there when it returns.
    GetDeadlocks(std::move(gp));
    // Detaches the sink from the logger; `log` still owns the lines, so they can be read below.
    log::UseStderr();
    for (const auto& want : c.want_lines) EXPECT_TRUE(log->Has(want)) << want;
    EXPECT_EQ(log->Has("Deadlocks collection is disabled"), c.want_disabled_line);
    EXPECT_EQ(state->Get(), c.want_status);
    // The period is set only once all checks have passed, as in the cases with 7 and 3.
    EXPECT_EQ(sub.period_, c.want_period);
    // This is the case of the missing session: no line is wanted, so the absence of a drop error
    // has to be checked separately.
    if (c.want_lines.empty()) {
      EXPECT_FALSE(log->Has("error removing"));
    }
  }
}

}  // namespace
}  // namespace zi::deadlocks

namespace zi::deadlocks {
namespace {

TEST_F(PollerTest, NewSessionStartsTheSequenceOver) {
  // The stored sequence of 500 is far above the new session's 1 and 2. If it were kept across the
  // change of address, both deadlocks would be dropped as already seen.
  api_->SetRules({{{"method", "GET"},
                   {"path", "/api/v2/hosts/77/agents/agentname/storage/deadlocks.buffer.state"},
                   {"body", EncodeState({"0x00000001A2B3C4D0", 5, 500})}}});
  // The server restarted: its session has another address and counts anew.
  const std::string fresh = "0x00000009F0F0F0F0";
  testing::Server s(testing::Scenario(
      PollEntry("0x00000001A2B3C4D0", 5, {fresh, 2, RingBuffer(2, {{kTs, 1}, {kTs, 2}})})));
  Poller p = NewPoller(*s.db);
  p.Tick(Tick(0));
  EXPECT_EQ(DrainDeadlocks(), 2u);
  // The sequence goes down from 500 to 2, which is right only because the address changed with it.
  EXPECT_EQ(p.Persisted(), (PersistedState{fresh, 2, 2}));
  EXPECT_TRUE(
      log_->Has("deadlocks: event session changed from 0x00000001A2B3C4D0 to "
                "0x00000009F0F0F0F0; event sequence starts over"));
}

TEST(RetrieveTest, TextsByPositionFromTheServer) {
  // Positions 0, 3 and 4 hold valid handles. The second has characters that are not hexadecimal
  // and the third is empty; neither is asked for, but both keep their place in the result.
  const std::vector<std::string> handles = {"0x01", "0x00);DROP TABLE t;--", "", "0x02", "0x03"};
  const nlohmann::json cols = {{{"name", "text"}, {"type", "nvarchar(max)"}}};
  struct Case {
    std::string name;
    nlohmann::json answer;
    std::vector<std::string> want;
    bool want_error;
    std::string want_log;
  };
  // Rows are dealt out to the valid positions in order: row 0 to 0, row 1 to 3, row 2 to 4. An
  // empty row still uses up its position, so "SELECT c" lands at 4. With two rows position 4 stays
  // empty, which is logged but is no error; a failed query leaves five empty texts and returns the
  // error.
  const std::vector<Case> cases = {
      {"one row per valid handle",
       {{"columns", cols}, {"rows", {{"SELECT a"}, {""}, {"SELECT c"}}}},
       {"SELECT a", "", "", "", "SELECT c"},
       false,
       "skipping sqlhandle \"0x00);DROP TABLE t;--\""},
      {"fewer rows",
       {{"columns", cols}, {"rows", {{"SELECT a"}, {"SELECT b"}}}},
       {"SELECT a", "", "", "SELECT b", ""},
       false,
       "getSQLText: expected 3 rows got 2"},
      {"query error",
       {{"error", {{"number", 8114}, {"message", "conversion failed"}}}},
       {"", "", "", "", ""},
       true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = testing::CaptureLog(log::LogLevel::kDebug);
    testing::Server srv(testing::Scenario(
        {{"text", RetrieveSql(handles)}, {"results", nlohmann::json::array({c.answer})}}));
    ASSERT_TRUE(srv.db);
    DbSqlTextRetriever r(&*srv.db, mssql::AgentQueryComment("= "));
    std::vector<std::string> texts;
    auto res = r.Retrieve(handles, texts);
    log::UseStderr();
    // The log level is global, so it is put back for the tests that follow.
    log::SetLevel(log::LogLevel::kInfo);
    EXPECT_EQ(!res, c.want_error);
    EXPECT_EQ(texts, c.want);
    if (!c.want_log.empty()) {
      EXPECT_TRUE(log->Has(c.want_log)) << c.want_log;
    }
  }
  // Nothing valid to ask for: no statement at all.
  DbSqlTextRetriever none(nullptr, "");
  std::vector<std::string> texts;
  // The retriever has no database to ask, yet the call succeeds and still gives one empty text for
  // each handle.
  EXPECT_TRUE(none.Retrieve({"", "nope"}, texts));
  EXPECT_EQ(texts, (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace zi::deadlocks
