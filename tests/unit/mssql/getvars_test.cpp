// The server-variable task: the statement texts, the change detection
// between reads (first publication, configuration changes, restarts), one
// tick at a time on a scripted reader, and whole tasks against the test SQL
// Server with hand-delivered ticks.
#include "mssql/getvars.h"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/signal.h"
#include "log/log.h"
#include "support/fake_subscriber.h"
#include "support/logtext.h"
#include "unit/tds/fakeserver.h"

namespace zi::mssql {
namespace {

using showall::Vars;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tds::testing::FakeServer;

// Written out in full so that a change to the statement shows up here. The test server's scenario
// matches on this text as well. UNPIVOT turns the columns of the one-row system view into rows of
// name and value, so they can be joined to the configuration rows by UNION.
const char kVarsText[] =
    "SELECT name, value_in_use FROM sys.configurations UNION SELECT k, v FROM sys.dm_os_sys_info "
    "UNPIVOT (v FOR k IN (cpu_count, stack_size_in_bytes, os_error_mode, os_priority_class, "
    "max_workers_count, scheduler_count, affinity_type, virtual_machine_type)) u UNION SELECT k, v "
    "FROM sys.dm_os_sys_info UNPIVOT (v FOR k IN (sqlserver_start_time_ms_ticks)) v";
// Begins with a space because it is appended straight to the text above. OFF and ON become 0 and
// 1, and TRY_CAST turns other text that is no integer into NULL, which the WHERE clause drops:
// 'ON' gives 1, while 'PRIMARY' gives no row.
const char kScopedText[] =
    " UNION SELECT k, v FROM (SELECT * FROM (SELECT name AS k, TRY_CAST(IIF(value='OFF', '0', "
    "IIF(value='ON', '1', value)) AS INT) AS v FROM sys.database_scoped_configurations) AS u WHERE "
    "u.v IS NOT NULL) AS w";

// Falls on a whole second, so the expected event start times can be written as this number plus
// the seconds added.
const base::Time kT0 = base::Time(seconds(1715000000));

TEST(VarsSqlTest, ExactTexts) {
  EXPECT_EQ(VarsSql(false), kVarsText);
  EXPECT_EQ(VarsSql(true), std::string(kVarsText) + kScopedText);
}

// Both kind and number decide. The same 300 is a denied permission from the server but an
// unrelated errno with kIo, and a server error such as 208 is not about permissions.
TEST(IsPermissionDeniedTest, Table) {
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {base::Error("x", base::ErrorKind::kServer, 229), true},
      {base::Error("x", base::ErrorKind::kServer, 230), true},
      {base::Error("x", base::ErrorKind::kServer, 262), true},
      {base::Error("x", base::ErrorKind::kServer, 297), true},
      {base::Error("x", base::ErrorKind::kServer, 300), true},
      {base::Error("x", base::ErrorKind::kServer, 208), false},
      {base::Error("x", base::ErrorKind::kServer, 0), false},
      {base::Error("x", base::ErrorKind::kIo, 300), false},  // an errno, not a server error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.number());
    EXPECT_EQ(IsPermissionDenied(c.err), c.want);
  }
}

// Identifiers "u1", "u2", ... in order.
std::function<std::string()> Counting() {
  // The counter lives inside the returned function, so each call of Counting starts again at "u1".
  // The lambda must be mutable to change its captured copy.
  return [n = 0]() mutable { return "u" + std::to_string(++n); };
}

TEST(VarsTrackerTest, Sequences) {
  // The starting read of nearly all the sequences below. It has a start time, so that later steps
  // can change, empty or omit it.
  const Vars kFirst = {{"max degree of parallelism", "0"},
                       {"sqlserver_start_time_ms_ticks", "1000"},
                       {"Edition", "Developer"}};
  struct Event {
    std::string type, level, message;
  };
  // One read and what the tracker must answer to it. The steps of a case go through the same
  // tracker, so each is compared with what the earlier ones left behind.
  struct Step {
    Vars read;
    // Unset means that nothing is published. When set, it is the whole merged map and not only the
    // changed names, so a name missing from the read is still in it.
    std::optional<Vars> want_publish;
    // In byte order of the variable names, which puts "Edition" before "max degree of
    // parallelism". The first read gives none, as there is nothing to compare it with.
    std::vector<Event> want_events;
    std::vector<std::string> want_lines;
    // A non-empty start time that differs from the known one, including one seen for the first
    // time. It suppresses everything else: in the step from 1000 to 2000 the parallelism also goes
    // from 0 to 4, yet neither a change event nor a publication is expected. An emptied start time
    // is an ordinary change, and a missing one is no change.
    bool want_restart = false;
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
  } cases[] = {
      {"first read publishes everything, a repeat nothing",
       {{kFirst, kFirst, {}, {}}, {kFirst, std::nullopt, {}, {}}}},
      {"a configuration change republishes the whole map",
       {{kFirst, kFirst, {}, {}},
        {{{"max degree of parallelism", "4"},
          {"sqlserver_start_time_ms_ticks", "1000"},
          {"Edition", "Developer"}},
         Vars{{"max degree of parallelism", "4"},
              {"sqlserver_start_time_ms_ticks", "1000"},
              {"Edition", "Developer"}},
         {{"Database Configuration Change", "info", "max degree of parallelism: '0' -> '4'"}},
         {"variable max degree of parallelism: '0' -> '4'"}}}},
      {"a new name changes from empty; a vanished name stays",
       {{kFirst, kFirst, {}, {}},
        {{{"max degree of parallelism", "0"},
          {"sqlserver_start_time_ms_ticks", "1000"},
          {"cost threshold for parallelism", "50"}},
         Vars{{"max degree of parallelism", "0"},
              {"sqlserver_start_time_ms_ticks", "1000"},
              {"Edition", "Developer"},
              {"cost threshold for parallelism", "50"}},
         {{"Database Configuration Change", "info", "cost threshold for parallelism: '' -> '50'"}},
         {"variable cost threshold for parallelism: '' -> '50'"}}}},
      {"several changes: one event each, in name order, one publication",
       {{kFirst, kFirst, {}, {}},
        {{{"max degree of parallelism", "8"},
          {"sqlserver_start_time_ms_ticks", "1000"},
          {"Edition", "Enterprise"}},
         Vars{{"max degree of parallelism", "8"},
              {"sqlserver_start_time_ms_ticks", "1000"},
              {"Edition", "Enterprise"}},
         {{"Database Configuration Change", "info", "Edition: 'Developer' -> 'Enterprise'"},
          {"Database Configuration Change", "info", "max degree of parallelism: '0' -> '8'"}},
         {"variable Edition: 'Developer' -> 'Enterprise'",
          "variable max degree of parallelism: '0' -> '8'"}}}},
      {"a new start time is a restart and nothing else",
       {{kFirst, kFirst, {}, {}},
        {{{"max degree of parallelism", "4"},
          {"sqlserver_start_time_ms_ticks", "2000"},
          {"Edition", "Developer"}},
         std::nullopt,
         {{"Database Server Restart", "warn",
           "MSSQL server restart or failover: uptime changed from 1000 to 2000"}},
         {"MSSQL server restart or failover: uptime changed from 1000 to 2000"},
         true}}},
      {"a start time seen for the first time is a restart",
       {{{{"a", "1"}}, Vars{{"a", "1"}}, {}, {}},
        {{{"a", "1"}, {"sqlserver_start_time_ms_ticks", "5"}},
         std::nullopt,
         {{"Database Server Restart", "warn",
           "MSSQL server restart or failover: uptime changed from  to 5"}},
         {"MSSQL server restart or failover: uptime changed from  to 5"},
         true}}},
      {"an emptied start time is a plain change",
       {{kFirst, kFirst, {}, {}},
        {{{"max degree of parallelism", "0"},
          {"sqlserver_start_time_ms_ticks", ""},
          {"Edition", "Developer"}},
         Vars{{"max degree of parallelism", "0"},
              {"sqlserver_start_time_ms_ticks", ""},
              {"Edition", "Developer"}},
         {{"Database Configuration Change", "info", "sqlserver_start_time_ms_ticks: '1000' -> ''"}},
         {"variable sqlserver_start_time_ms_ticks: '1000' -> ''"}}}},
      {"a missing start time is no restart",
       {{kFirst, kFirst, {}, {}},
        {{{"max degree of parallelism", "0"}, {"Edition", "Developer"}}, std::nullopt, {}, {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VarsTracker tracker(42, Counting());
    EXPECT_FALSE(tracker.HaveRead());
    // Runs on across the steps of a case, because the tracker keeps one identifier source for its
    // whole life.
    int uuid = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const Step& s = c.steps[i];
      // The extra 250 ms must disappear: event start times are whole seconds, so step 1 at
      // 1715000001.25 gives 1715000001.
      const base::Time tick = kT0 + seconds(i) + milliseconds(250);
      VarsChange got = tracker.Next(s.read, tick);
      EXPECT_TRUE(tracker.HaveRead());
      EXPECT_EQ(got.publish, s.want_publish);
      EXPECT_EQ(got.log_lines, s.want_lines);
      EXPECT_EQ(got.restarted, s.want_restart);
      // Stops the test on a mismatch, since the loop below uses the same index for both lists.
      ASSERT_EQ(got.events.size(), s.want_events.size());
      for (size_t j = 0; j < got.events.size(); ++j) {
        const api::Event& e = got.events[j];
        EXPECT_EQ(e.type, s.want_events[j].type);
        EXPECT_EQ(e.level, s.want_events[j].level);
        EXPECT_EQ(e.message, s.want_events[j].message);
        EXPECT_EQ(e.host, 42u);
        EXPECT_EQ(e.start, 1715000000u + i);
        // Also checks that identifiers are drawn in the order of the events and that none is drawn
        // without an event.
        EXPECT_EQ(e.uuid, "u" + std::to_string(++uuid));
        EXPECT_TRUE(e.category.empty() && e.group.empty() && e.metric.empty() && e.meta.empty());
      }
    }
  }
}

TEST(VarsTrackerTest, RandomIdentifiersByDefault) {
  VarsTracker tracker(1);
  tracker.Next({{"a", "1"}}, kT0);
  // One changed and one new name give two events, enough to compare two generated identifiers. The
  // first read only sets the starting point.
  VarsChange got = tracker.Next({{"a", "2"}, {"b", "3"}}, kT0);
  ASSERT_EQ(got.events.size(), 2u);
  for (const auto& e : got.events) {
    EXPECT_EQ(e.uuid.size(), 32u);
    EXPECT_EQ(e.uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_NE(got.events[0].uuid, got.events[1].uuid);
}

// Answers from a script, one per call; the last answer repeats.
class ScriptedReader final : public VarsReader {
 public:
  // Each queue must hold an answer before its method is called, because Take reads the front
  // without a check. A test that leaves one empty relies on that method not being called.
  std::deque<base::Result<Vars>> statics, variables;
  // Count the calls, failed answers included, so a test can tell whether the reader was asked at
  // all.
  int static_calls = 0, variable_calls = 0;

  base::Result<Vars> StaticVars() override {
    ++static_calls;
    return Take(statics);
  }
  base::Result<Vars> Variables() override {
    ++variable_calls;
    return Take(variables);
  }

 private:
  // Copies the front and removes it only while another answer is left. With a failure, an empty
  // map and a full one, the third call and all later ones get the full map.
  static base::Result<Vars> Take(std::deque<base::Result<Vars>>& q) {
    base::Result<Vars> r = q.front();
    if (q.size() > 1) q.pop_front();
    return r;
  }
};

base::Result<Vars> Err(const base::Error& e) { return std::unexpected(e); }

std::vector<std::string> Lines(const log::ScopedCapture& capture) {
  return zi::testing::BareLines(capture.Lines());
}

// The two server errors differ in how a first read treats them: 300 is a denied permission and
// ends the task, 208 is not and leaves it running.
const base::Error kDenied("mssql: VIEW SERVER STATE permission was denied.",
                          base::ErrorKind::kServer, 300);
const base::Error kMissing("mssql: Invalid object name.", base::ErrorKind::kServer, 208);
const Vars kStatic = {{"Edition", "Developer"}, {"ProductVersion", "16.0.1000.6"}};

// Everything one VarsTask needs, driven by a fake clock and a scripted reader. The callbacks
// capture this and env points at other members, so a harness must stay where it was built. The
// clock is declared before the table and the table before the state, since each is built from the
// one before.
struct TaskHarness {
  base::FakeClock clock{kT0};
  health::checkin::Table table{clock};
  std::shared_ptr<health::checkin::State> state = table.StartWithTimeout("getVars", seconds(0));
  base::Chan<Vars> vars_queue{10};
  base::Chan<api::Event> event_queue{40};
  showall::Store store;
  ScriptedReader reader;
  base::Signal interrupted;
  std::vector<std::string> warnings;
  GetVarsEnv env;

  TaskHarness() {
    env.collector.host = 5;
    env.collector.log_warnln = [this](std::string_view l) { warnings.emplace_back(l); };
    env.collector.log_debugln = [](std::string_view) {};
    env.collector.uptime = [] { return 1u; };
    env.store = &store;
    env.clock = &clock;
    // Asking for the interrupt only fires a signal, which a test can wait for.
    env.self_interrupt = [this] { interrupted.Fire(); };
  }
  // Empties the queue without blocking, so a second call returns just what was published since the
  // first.
  std::vector<Vars> Published() {
    std::vector<Vars> out;
    while (auto v = vars_queue.TryRecv()) out.push_back(std::move(*v));
    return out;
  }
};

TEST(VarsTaskTest, StaticPropertiesFirstThenTheMergedMap) {
  TaskHarness h;
  // Three ticks' worth of answers: a failure, an empty map that counts as not there yet, and the
  // real properties.
  h.reader.statics = {Err(base::Error("mssql: login timeout")), Vars{}, kStatic};
  // A variable of a static name gives way to the static property.
  h.reader.variables = {Vars{{"cpu_count", "4"}, {"Edition", "from sys.configurations"}}};
  log::ScopedCapture capture;
  VarsTask task(h.vars_queue, h.event_queue, h.reader, *h.state, h.env);

  EXPECT_TRUE(task.OnTick(kT0));  // static properties fail: reported
  EXPECT_EQ(h.state->Get(), "Error");
  // An error without a number leaves the parentheses empty, whereas a numbered one prints as
  // "(300)".
  EXPECT_EQ(h.warnings, (std::vector<std::string>{"getVars error (): mssql: login timeout"}));
  EXPECT_TRUE(task.OnTick(kT0));  // empty: still missing, nothing reported
  // Still the state from the tick before, as an empty answer neither reports an error nor clears
  // one.
  EXPECT_EQ(h.state->Get(), "Error");
  EXPECT_EQ(h.warnings.size(), 1u);
  // The variables are not asked for until static properties are there, so nothing can be published
  // without them.
  EXPECT_EQ(h.reader.variable_calls, 0);
  EXPECT_FALSE(h.store.Published());

  EXPECT_TRUE(task.OnTick(kT0));
  const Vars want = {
      {"cpu_count", "4"}, {"Edition", "Developer"}, {"ProductVersion", "16.0.1000.6"}};
  EXPECT_EQ(h.Published(), std::vector<Vars>{want});
  // The store holds the same merged map that went to the queue.
  EXPECT_EQ(h.store.TryGetVars(), want);
  EXPECT_EQ(h.state->Get(), "OK");

  EXPECT_TRUE(task.OnTick(kT0 + seconds(1)));  // no difference: nothing
  EXPECT_TRUE(h.Published().empty());
  // Four ticks but three calls: two without a usable answer and the one that succeeded.
  EXPECT_EQ(h.reader.static_calls, 3);  // read until they came, then kept
  EXPECT_EQ(h.event_queue.Len(), 0u);
}

TEST(VarsTaskTest, PermissionDeniedOnTheFirstReadPublishesTheStaticPropertiesAndEnds) {
  TaskHarness h;
  h.reader.statics = {kStatic};
  h.reader.variables = {Err(kDenied)};
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kInfo);
  VarsTask task(h.vars_queue, h.event_queue, h.reader, *h.state, h.env);
  // False tells the caller to stop ticking. Without the right to read the variables there is
  // nothing to compare later, so the static properties are published once and the task is over.
  EXPECT_FALSE(task.OnTick(kT0));
  EXPECT_EQ(h.Published(), std::vector<Vars>{kStatic});
  EXPECT_EQ(h.store.TryGetVars(), kStatic);
  EXPECT_EQ(h.state->Get(), "Error");
  EXPECT_EQ(h.warnings,
            (std::vector<std::string>{
                "getVars error (300): mssql: VIEW SERVER STATE permission was denied."}));
  EXPECT_EQ(Lines(capture),
            (std::vector<std::string>{
                "[WARN] Cannot access sys.{dm_os_sys_info, configurations, "
                "database_scoped_configurations}, disabling: Uptime Checker and Database "
                "Configuration Change events"}));
}

TEST(VarsTaskTest, OtherReadErrorsWaitForTheNextTick) {
  struct Case {
    std::string what;
    bool read_first;  // a good read before the error
    base::Error err;
  } cases[] = {
      {"not a permission error", false, kMissing},
      {"permission error after a good read", true, kDenied},
  };
  // Neither error ends the task. In the first case the static properties were read, but they are
  // not published on their own as they would be after a denied permission. In the second, the good
  // read before it shows that the permission exists, so the denial is treated as passing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TaskHarness h;
    h.reader.statics = {kStatic};
    h.reader.variables = {Err(c.err)};
    // Put in front so that the good read comes first. The error stays last and therefore repeats
    // on both later ticks.
    if (c.read_first) h.reader.variables.push_front(Vars{{"a", "1"}});
    log::ScopedCapture capture;
    VarsTask task(h.vars_queue, h.event_queue, h.reader, *h.state, h.env);
    if (c.read_first) {
      EXPECT_TRUE(task.OnTick(kT0));
      EXPECT_EQ(h.Published().size(), 1u);
    }
    // Two failing ticks in a row, to show that the task goes on after repeated errors too.
    EXPECT_TRUE(task.OnTick(kT0 + seconds(1)));
    EXPECT_TRUE(task.OnTick(kT0 + seconds(2)));
    EXPECT_TRUE(h.Published().empty());
    EXPECT_EQ(h.state->Get(), "Error");
    EXPECT_EQ(h.store.Published(), c.read_first);
  }
}

TEST(VarsTaskTest, ConfigurationChangeOffersEventsAndRepublishes) {
  TaskHarness h;
  h.reader.statics = {kStatic};
  h.reader.variables = {
      Vars{{"max degree of parallelism", "0"}, {"sqlserver_start_time_ms_ticks", "1000"}},
      Vars{{"max degree of parallelism", "4"}, {"sqlserver_start_time_ms_ticks", "1000"}}};
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kInfo);
  VarsTask task(h.vars_queue, h.event_queue, h.reader, *h.state, h.env);
  EXPECT_TRUE(task.OnTick(kT0));
  EXPECT_EQ(h.Published().size(), 1u);
  EXPECT_TRUE(task.OnTick(kT0 + seconds(60)));
  // Static properties are merged into each publication, so the expected map is built from them
  // plus the new read.
  Vars want = kStatic;
  want["max degree of parallelism"] = "4";
  want["sqlserver_start_time_ms_ticks"] = "1000";
  EXPECT_EQ(h.Published(), std::vector<Vars>{want});
  EXPECT_EQ(h.store.TryGetVars(), want);
  auto e = h.event_queue.TryRecv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "Database Configuration Change");
  EXPECT_EQ(e->level, "info");
  EXPECT_EQ(e->message, "max degree of parallelism: '0' -> '4'");
  EXPECT_EQ(e->host, 5u);
  // The start is the time of the tick that saw the change: 1715000000 + 60.
  EXPECT_EQ(e->start, 1715000060u);
  EXPECT_EQ(Lines(capture),
            (std::vector<std::string>{"[INFO] variable max degree of parallelism: '0' -> '4'"}));
}

TEST(VarsTaskTest, FullEventQueueDropsTheEventAndGoesOn) {
  TaskHarness h;
  base::Chan<api::Event> full(1);
  // Fills the single place, so the task's own event cannot be queued.
  ASSERT_TRUE(full.TrySend(api::Event{}));
  h.reader.statics = {kStatic};
  h.reader.variables = {Vars{{"a", "1"}}, Vars{{"a", "2"}}};
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kInfo);
  VarsTask task(h.vars_queue, full, h.reader, *h.state, h.env);
  EXPECT_TRUE(task.OnTick(kT0));
  EXPECT_TRUE(task.OnTick(kT0 + seconds(1)));
  // Losing the event does not hold back the changed map: the first read and the change are both
  // published.
  EXPECT_EQ(h.Published().size(), 2u);
  EXPECT_EQ(full.Len(), 1u);
  // The warning comes before the change line, so offering the event precedes logging the change.
  EXPECT_EQ(Lines(capture),
            (std::vector<std::string>{"[WARN] getVars: unable to send event to events channel",
                                      "[INFO] variable a: '1' -> '2'"}));
}

TEST(VarsTaskTest, RestartRaisesTheEventEndsAndInterruptsHalfASecondLater) {
  TaskHarness h;
  h.reader.statics = {kStatic};
  h.reader.variables = {
      Vars{{"max degree of parallelism", "0"}, {"sqlserver_start_time_ms_ticks", "1000"}},
      Vars{{"max degree of parallelism", "4"}, {"sqlserver_start_time_ms_ticks", "2000"}}};
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kInfo);
  VarsTask task(h.vars_queue, h.event_queue, h.reader, *h.state, h.env);
  EXPECT_TRUE(task.OnTick(kT0));
  EXPECT_EQ(h.Published().size(), 1u);
  // The task ends at once, and the interrupt follows separately. The new map is not published,
  // although the parallelism changed as well.
  EXPECT_FALSE(task.OnTick(kT0 + seconds(60)));
  EXPECT_TRUE(h.Published().empty());
  auto e = h.event_queue.TryRecv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "Database Server Restart");
  EXPECT_EQ(e->level, "warn");
  EXPECT_EQ(e->message, "MSSQL server restart or failover: uptime changed from 1000 to 2000");
  // A single event: the changed parallelism in the same read raises none of its own.
  EXPECT_FALSE(h.event_queue.TryRecv());
  // The event is of level "warn", but the log line is written as INFO.
  EXPECT_EQ(Lines(capture),
            (std::vector<std::string>{
                "[INFO] MSSQL server restart or failover: uptime changed from 1000 to 2000"}));
  // The interrupt waits for half a second of the task's clock.
  h.clock.WaitForTimers(1);
  h.clock.Advance(milliseconds(499));
  // At 499 ms the timer is not due, and the last millisecond makes it 500. Together the two steps
  // pin the delay from both sides.
  EXPECT_FALSE(h.interrupted.Fired());
  h.clock.Advance(milliseconds(1));
  // The interrupt runs on a thread of its own; a generous guard, not a
  // measure of time.
  EXPECT_TRUE(h.interrupted.WaitFor(base::Clock::Real(), seconds(60)));
}

TEST(VarsTaskTest, ClosedVarsQueueEndsTheTask) {
  TaskHarness h;
  h.reader.statics = {kStatic};
  h.reader.variables = {Vars{{"a", "1"}}};
  // Closed before the tick, so the very first publication fails to be sent.
  h.vars_queue.Close();
  VarsTask task(h.vars_queue, h.event_queue, h.reader, *h.state, h.env);
  EXPECT_FALSE(task.OnTick(kT0));
  // The merged map is in the store although the send failed, so the store is filled regardless of
  // the queue.
  EXPECT_EQ(h.store.TryGetVars(),
            (Vars{{"Edition", "Developer"}, {"ProductVersion", "16.0.1000.6"}, {"a", "1"}}));
}

TEST(VarsTaskTest, DisabledTicksPublishTheStaticPropertiesOnce) {
  TaskHarness h;
  h.reader.statics = {Err(base::Error("mssql: login timeout")), kStatic};
  VarsTask task(h.vars_queue, h.event_queue, h.reader, *h.state, h.env);
  // True asks for another tick, so a failure to read the static properties is retried. False after
  // the second means the single publication is done.
  EXPECT_TRUE(task.OnDisabledTick());
  EXPECT_EQ(h.state->Get(), "Error");
  EXPECT_FALSE(h.store.Published());
  EXPECT_FALSE(task.OnDisabledTick());
  EXPECT_EQ(h.Published(), std::vector<Vars>{kStatic});
  EXPECT_EQ(h.store.TryGetVars(), kStatic);
  EXPECT_EQ(h.state->Get(), "OK");
  // The variables script is empty here, so a disabled task that asked for variables would read
  // from an empty queue.
  EXPECT_EQ(h.reader.variable_calls, 0);
}

// ---- Whole tasks against the test SQL Server ----

// A hand-driven subscription that also records the offset asked for.
class RecordingSubscriber : public zi::testing::FakeSubscriber {
 public:
  void SetPeriod(int64_t period, int64_t offset) override {
    // Still passes the values on, so the base class keeps the period that the tests read from
    // period_.
    FakeSubscriber::SetPeriod(period, offset);
    offset_ = offset;
    ++set_period_calls_;
  }
  int64_t offset_ = 0;
  // Lets a test show that the period was never changed, which the recorded values alone could not.
  int set_period_calls_ = 0;
};

// A (name, sql_variant value) row; a null value or name is NULL.
nlohmann::json Row(nlohmann::json name, const std::string& type, nlohmann::json value) {
  // A null stays a plain JSON null, while other values are wrapped with their type, since a
  // sql_variant carries a type for each value.
  nlohmann::json v = value.is_null() ? value : nlohmann::json{{"type", type}, {"value", value}};
  return nlohmann::json::array({name, v});
}

// Covers the cases a read must sort out: numbers that become text, a ProductVersion that gives way
// to the static property, and a NULL value and a NULL name, both of which are left out of the
// result.
nlohmann::json VarsAnswer() {
  return {{"columns",
           {{{"name", "name"}, {"type", "nvarchar(128)"}, {"nullable", true}},
            {{"name", "value_in_use"}, {"type", "sql_variant"}}}},
          {"rows", nlohmann::json::array({
                       Row("max degree of parallelism", "int", 0),
                       Row("cpu_count", "int", 8),
                       Row("sqlserver_start_time_ms_ticks", "bigint", 123456789),
                       Row("ProductVersion", "nvarchar(20)", "overridden"),
                       Row("no value", "int", nullptr),
                       Row(nullptr, "int", 1),
                   })}};
}

// `scoped`: the server has sys.database_scoped_configurations and answers
// only the statement that includes it; otherwise only the one without.
// `denied`: the variables statement fails with error 300.
std::string Scenario(bool scoped, bool denied) {
  // No row stands for a server without the view, because the query selects its 1 only where
  // OBJECT_ID is not NULL.
  nlohmann::json object_rows = nlohmann::json::array();
  if (scoped) object_rows.push_back({1});
  // The full text is required, so a task that chose the wrong form of the statement would get no
  // answer from this entry.
  nlohmann::json vars_entry = {{"text", std::string(kVarsText) + (scoped ? kScopedText : "")}};
  if (denied) {
    vars_entry["error"] = {
        {"number", 300}, {"message", "VIEW SERVER STATE permission was denied."}, {"class", 14}};
  } else {
    vars_entry["results"] = {VarsAnswer()};
  }
  // Three queries are known: the static properties by pattern, the test for the scoped view and
  // the variables statement by exact text.
  nlohmann::json s = {
      {"logins", {{{"user", "sa"}, {"password", "Passw0rd!"}}}},
      {"queries",
       {{{"regex", "SERVERPROPERTY\\('BuildClrVersion'\\)"},
         {"results",
          {{{"columns",
             {{{"name", "Property"}, {"type", "varchar(40)"}},
              {{"name", "Value"}, {"type", "sql_variant"}}}},
            {"rows", nlohmann::json::array({
                         Row("ProductVersion", "nvarchar(20)", "16.0.1000.6"),
                         Row("Edition", "nvarchar(40)", "Developer"),
                         Row("InstanceName", "nvarchar(40)", nullptr),
                     })}}}}},
        {{"text",
          "SELECT 1 WHERE OBJECT_ID(N'[sys].[database_scoped_configurations]') IS NOT NULL"},
         {"results", {{{"columns", {{{"name", "c"}, {"type", "int"}}}}, {"rows", object_rows}}}}},
        vars_entry}}};
  return s.dump();
}

// Four of the six come straight from the answered rows, with numbers as text. ProductMajorVersion
// is in no row and comes from the version: "16.0.1000.6" gives "16". InstanceName was NULL and is
// absent, and ProductVersion is the static value.
const Vars kServerVars = {{"max degree of parallelism", "0"},
                          {"cpu_count", "8"},
                          {"sqlserver_start_time_ms_ticks", "123456789"},
                          {"ProductVersion", "16.0.1000.6"},
                          {"ProductMajorVersion", "16"},
                          {"Edition", "Developer"}};

// Runs the whole of GetVars on a thread against a fake server, with ticks sent by hand. The thread
// uses the members through this, so the harness must outlive it. Nothing starts until Start is
// called, which leaves time to check the connection.
struct ServerHarness {
  explicit ServerHarness(const std::string& scenario) : srv(scenario) {
    auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
    // Stays null when the server has no port or the connection string is refused. Start
    // dereferences it, so each test asserts it first.
    if (srv.port() != 0 && conn) db = std::make_unique<tds::DB>(*conn);
    env.collector.host = 5;
    env.store = &store;
    env.clock = &clock;
  }
  ~ServerHarness() {
    // Stops the task if a test returned early, for the thread must be joined before the members it
    // uses go away, and destroying a joinable std::thread terminates the process. Some tests have
    // already unsubscribed or joined, so the first call may be a repeat and the join is
    // conditional.
    subscriber.Unsubscribe();
    if (task.joinable()) task.join();
  }
  // Runs GetVars on a thread of its own.
  void Start(int64_t period) {
    task = std::thread([this, period] {
      GetVars(vars_queue, event_queue, subscriber, *db, period, *state, env);
      // Fires after GetVars has returned, so a waiting test knows that the task itself finished.
      ended.Fire();
    });
  }
  FakeServer srv;
  std::unique_ptr<tds::DB> db;
  base::FakeClock clock{kT0};
  health::checkin::Table table{clock};
  std::shared_ptr<health::checkin::State> state = table.StartWithTimeout("getVars", seconds(0));
  RecordingSubscriber subscriber;
  base::Chan<Vars> vars_queue{10};
  base::Chan<api::Event> event_queue{40};
  showall::Store store;
  GetVarsEnv env;
  base::Signal ended;
  std::thread task;
};

// A guard against a task that never ends by itself, not a measure of time.
bool EndsByItself(ServerHarness& h) { return h.ended.WaitFor(base::Clock::Real(), seconds(60)); }

TEST(GetVarsTest, PublishesOnceWithOrWithoutDatabaseScopedConfiguration) {
  for (bool scoped : {true, false}) {
    SCOPED_TRACE(scoped);
    ServerHarness h(Scenario(scoped, false));
    ASSERT_TRUE(h.db);
    h.Start(30);
    // Each Send waits until the task took the tick before: the third
    // returns once the first two are being read or done.
    ASSERT_TRUE(h.subscriber.C().Send(kT0));
    ASSERT_TRUE(h.subscriber.C().Send(kT0 + seconds(30)));  // the same answer again
    ASSERT_TRUE(h.subscriber.C().Send(kT0 + seconds(60)));
    // Ends the task by stopping the ticks. The join after it makes the checks below see a settled
    // state.
    h.subscriber.Unsubscribe();
    h.task.join();
    // The statement the server answered is the only one it knows: the
    // publication proves the text.
    EXPECT_EQ(h.vars_queue.TryRecv(), kServerVars);
    EXPECT_EQ(h.vars_queue.Len(), 0u);  // nothing changed: published once
    EXPECT_EQ(h.store.TryGetVars(), kServerVars);
    EXPECT_EQ(h.subscriber.period_, 30);
    // The first read at the next tick, not a period later.
    EXPECT_EQ(h.subscriber.offset_, 29);
    EXPECT_EQ(h.event_queue.Len(), 0u);
    EXPECT_EQ(h.state->Get(), "OK");
  }
}

TEST(GetVarsTest, PermissionDeniedOnTheFirstReadEndsTheTask) {
  ServerHarness h(Scenario(true, true));
  ASSERT_TRUE(h.db);
  log::ScopedCapture capture;
  h.Start(60);
  ASSERT_TRUE(h.subscriber.C().Send(kT0));
  // Nobody has unsubscribed, so the task can only have ended because of the denied permission. The
  // last check, that the tick queue is still open, confirms it.
  ASSERT_TRUE(EndsByItself(h));  // the tick queue stays open
  h.task.join();
  const Vars want = {
      {"ProductVersion", "16.0.1000.6"}, {"ProductMajorVersion", "16"}, {"Edition", "Developer"}};
  EXPECT_EQ(h.vars_queue.TryRecv(), want);
  EXPECT_EQ(h.store.TryGetVars(), want);
  EXPECT_EQ(h.state->Get(), "Error");
  EXPECT_FALSE(h.subscriber.C().Closed());
}

TEST(GetVarsTest, DisabledPublishesTheStaticPropertiesFromTheFirstTickAndEnds) {
  // Zero and a negative period both mean disabled.
  for (int64_t period : {0, -5}) {
    SCOPED_TRACE(period);
    // The variables statement is refused: a disabled task must not ask it.
    ServerHarness h(Scenario(false, true));
    ASSERT_TRUE(h.db);
    log::ScopedCapture capture;
    log::SetLevel(log::LogLevel::kInfo);
    h.Start(period);
    ASSERT_TRUE(h.subscriber.C().Send(kT0));
    ASSERT_TRUE(EndsByItself(h));
    h.task.join();
    const Vars want = {
        {"ProductVersion", "16.0.1000.6"}, {"ProductMajorVersion", "16"}, {"Edition", "Developer"}};
    // Has the static properties alone, with the derived major version but none of the server
    // variables.
    EXPECT_EQ(h.vars_queue.TryRecv(), want);
    EXPECT_EQ(h.store.TryGetVars(), want);
    EXPECT_EQ(h.subscriber.set_period_calls_, 0);  // one tick a second, as subscribed
    EXPECT_EQ(Lines(capture), std::vector<std::string>{"[INFO] getVars is disabled"});
  }
}

TEST(GetVarsTest, DisabledEndsWhenTheTickerStopsFirst) {
  ServerHarness h(Scenario(false, false));
  ASSERT_TRUE(h.db);
  log::ScopedCapture capture;
  h.Start(0);
  // No tick was ever sent, so the static properties are not published. The join returning shows
  // that a disabled task also ends when its ticks stop, and does not wait for a first one.
  h.subscriber.Unsubscribe();
  h.task.join();
  EXPECT_FALSE(h.store.Published());
  EXPECT_EQ(h.vars_queue.Len(), 0u);
}

}  // namespace
}  // namespace zi::mssql
