/*
 * Checks the table in which tasks record their status, and the check-ins that send this table to
 * the API. A task gets a State from StartWithTimeout, reports through it and finally calls Exit,
 * which derives the closing status from the last one. Send posts the whole table, and a scheduler
 * decides from clock ticks when a check-in is due. A watchdog marks tasks that stay silent too
 * long. Clock and API are fakes, so times are exact, but the watchdog and the concurrency test
 * involve real threads and need waiting or joining.
 */
#include "health/checkin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "base/hash.h"
#include "fakes/health/fake_api.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace zi::health::checkin {
namespace {

using ::testing::HasSubstr;

// 2020-01-01T00:00:00Z
const base::Time kStart(std::chrono::seconds(1577836800));

std::string StoredStatus(Table& t, const std::string& name) {
  auto r = t.Lookup(name);
  return r ? r->status : "<none>";
}

TEST(Checkin, ExitStatusTable) {
  struct Case {
    const char* name;
    std::function<void(State&)> before_exit;
    const char* want;
  } cases[] = {
      {"nothing", [](State&) {}, "ExitedOK"},
      {"ok", [](State& s) { s.Ok(); }, "ExitedOK"},
      {"warn", [](State& s) { s.Warn("slow"); }, "ExitedWarn"},
      {"error", [](State& s) { s.Error("broken"); }, "Exited"},
      {"unfinished", [](State& s) { s.Unfinished("no creds"); }, "Exited"},
      {"condok false", [](State& s) { s.CondOk(false); }, "Exited"},
      {"warn then ok",
       [](State& s) {
         s.Warn("x");
         s.Ok();
       },
       "ExitedOK"},
      {"error then warn",
       [](State& s) {
         s.Error("x");
         s.Warn("y");
       },
       "ExitedWarn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(kStart);
    Table table(clock);
    auto s = table.StartWithTimeout("task", base::Duration(0));
    EXPECT_EQ(StoredStatus(table, "task"), "Started");
    c.before_exit(*s);
    s->Exit();
    EXPECT_EQ(StoredStatus(table, "task"), c.want);
    // The handle and the table must agree on the final status.
    EXPECT_EQ(s->Get(), c.want);
  }
}

TEST(Checkin, UpdateRulesAfterPreviousStatus) {
  struct Case {
    const char* previous;  // nullptr: no record
    const char* want;
  } cases[] = {
      {nullptr, "ExitedOK"},    {"OK", "ExitedOK"},     {"Started", "ExitedOK"},
      {"ExitedOK", "ExitedOK"}, {"Warn", "ExitedWarn"}, {"ExitedWarn", "ExitedWarn"},
      {"Error", "Exited"},      {"Timeout", "Exited"},  {"Unfinished", "Exited"},
      {"Exited", "Exited"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.previous ? c.previous : "none");
    base::FakeClock clock(kStart);
    Table table(clock);
    // Writing "Exited" into an empty table is stored as ExitedOK, as the first row shows. To get a
    // record that really holds "Exited", an Error has to come first: Error, then Exited, gives
    // Exited.
    if (c.previous && std::string_view(c.previous) == "Exited") table.Update("t", "Error", "");
    if (c.previous) table.Update("t", c.previous, "");
    // Update returns the status it stored, which can differ from the one passed in.
    EXPECT_EQ(table.Update("t", "Exited", "ev"), c.want);
    auto r = table.Lookup("t");
    ASSERT_TRUE(r);
    // The event text is replaced even where the status stays the same, as with ExitedOK.
    EXPECT_EQ(r->event, "ev");
    EXPECT_EQ(r->ts, 1577836800u);
  }
}

TEST(Checkin, ChangeAfterExitIsAFault) {
  base::FakeClock clock(kStart);
  Table table(clock);
  auto s = table.StartWithTimeout("getVars", base::Duration(0));
  s->Exit();
  // The text of the fault matters too, so it is caught by hand here; EXPECT_THROW checks only the
  // type.
  try {
    s->Ok();
    FAIL() << "no fault";
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "checkin OK for exited getVars");
  }
  EXPECT_THROW(s->Exit(), base::Fault);
  // The rejected calls must leave the record as the first Exit wrote it.
  EXPECT_EQ(StoredStatus(table, "getVars"), "ExitedOK");
}

TEST(Checkin, FaultInTaskIsRecordedAndContinues) {
  base::FakeClock clock(kStart);
  Table table(clock);
  auto s = table.StartWithTimeout("getVars", base::Duration(0));
  // This comes before Subscribe, so "OK" is missing from the statuses seen below.
  s->Ok();
  std::vector<std::string> seen;
  s->Subscribe([&](const std::string& status) { seen.push_back(status); });
  // RunTask records the exception as Error, exits the state and then lets the exception go on to
  // the caller. Subscribers therefore see "Error" and then "Exited".
  EXPECT_THROW(RunTask(*s, [] { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(StoredStatus(table, "getVars"), "Exited");
  EXPECT_THAT(seen, ::testing::ElementsAre("Error", "Exited"));

  auto quiet = table.StartWithTimeout("quiet", base::Duration(0));
  // A normal return also exits the state, so the task does not have to do it.
  RunTask(*quiet, [] {});
  EXPECT_EQ(StoredStatus(table, "quiet"), "ExitedOK");
}

TEST(Checkin, RestartedTaskOverwritesItsRecord) {
  base::FakeClock clock(kStart);
  Table table(clock);
  auto a = table.StartWithTimeout("t", base::Duration(0));
  a->Error("x");
  a->Exit();
  // Starting a task under the same name resets its record to Started. The earlier Error is
  // forgotten, and the second run can end as ExitedOK.
  auto b = table.StartWithTimeout("t", base::Duration(0));
  EXPECT_EQ(StoredStatus(table, "t"), "Started");
  b->Exit();
  EXPECT_EQ(StoredStatus(table, "t"), "ExitedOK");
}

TEST(Checkin, SendCarriesAgentStatusAndLogsEachOutcome) {
  base::FakeClock clock(kStart);
  Table table(clock);
  fakes::FakeCheckinSender api;
  table.Setup("zi-zadez-ovurevo", "1.9.124", "built by ci abc123", &api);
  auto s = table.StartWithTimeout("getWaitCategories", base::Duration(0));
  s->Warn("slow");
  // The 30 s separate the times checked below: started and the task's own ts stay at 1577836800,
  // while the check-in's ts is 1577836830. The task also still reads Warn, so a zero timeout does
  // not turn 30 s of silence into a Timeout.
  clock.Advance(std::chrono::seconds(30));

  struct Case {
    const char* name;
    std::optional<base::Error> error;
    int code;
    const char* status;
    const char* want_line;
  } cases[] = {
      {"error", base::Error("dial tcp: refused"), 0, "", "checkin failed: dial tcp: refused"},
      {"status", std::nullopt, 204, "No Content", "checkin failed with http status 204 No Content"},
      {"ok", std::nullopt, 200, "OK", "checkin OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture(clock);
    // An empty optional clears the error set by the first row, so the later rows get an answer.
    api.FailWith(c.error);
    api.Answer(c.code, c.status);
    table.Send(42);
    EXPECT_THAT(capture.Text(), HasSubstr(c.want_line));
  }
  auto calls = api.Calls();
  // The fake records a call even when it answers with an error, so there are three.
  ASSERT_EQ(calls.size(), 3u);
  const auto& st = calls.back().status;
  EXPECT_EQ(calls.back().host, 42u);
  EXPECT_EQ(calls.back().agent, "zi-zadez-ovurevo");
  EXPECT_EQ(st.version, "1.9.124");
  EXPECT_EQ(st.sha, "abc123");
  EXPECT_EQ(st.started, 1577836800u);
  EXPECT_EQ(st.ts, 1577836830u);
  EXPECT_GT(st.pid, 0);
  ASSERT_TRUE(st.tasks);
  ASSERT_EQ(st.tasks->size(), 1u);
  EXPECT_EQ((*st.tasks)[0],
            (api::AgentTaskStatus{"getWaitCategories", "Warn", "slow", 1577836800u}));
  s->Exit();
}

TEST(Checkin, RevisionIsTheTextAfterTheLastSpace) {
  struct Case {
    const char* build;
    // The last space must lie after the first byte. With no space, or only a leading one as in "
    // lead", the revision is empty, and "x " has nothing after its space.
    const char* want;
  } cases[] = {{"a b c", "c"}, {"nospace", ""}, {" lead", ""}, {"x ", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.build);
    base::FakeClock clock(kStart);
    Table table(clock);
    fakes::FakeCheckinSender api;
    table.Setup("a", "v", c.build, &api);
    table.Send(1);
    EXPECT_EQ(api.Calls().at(0).status.sha, c.want);
  }
}

TEST(Checkin, SeedIsStableAndDependsOnKeyAndHost) {
  // The seed is taken from the MD5 of key, colon and host: bytes 4 to 7, most significant first.
  const base::Md5Digest d = base::Md5("token:12345");
  const uint32_t want =
      (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | d[7];
  EXPECT_EQ(ScheduleSeed("token", 12345), want);
  EXPECT_EQ(ScheduleSeed("token", 12345), ScheduleSeed("token", 12345));
  EXPECT_NE(ScheduleSeed("token", 12345), ScheduleSeed("token", 12346));
  EXPECT_NE(ScheduleSeed("token", 12345), ScheduleSeed("other", 12345));
}

// Feeds one tick per second for `seconds` seconds and returns the seconds
// (Unix) at which a check-in went out.
std::vector<uint32_t> RunLoop(base::FakeClock& clock, Table& table, fakes::FakeCheckinSender& api,
                              int seconds) {
  Table::Scheduler scheduler(table, "token", 777);
  for (int i = 0; i < seconds; ++i) {
    // The tick comes before the advance, so the first one falls on the start time and the last one
    // `seconds` - 1 later.
    scheduler.OnTick(clock.Now());
    clock.Advance(std::chrono::seconds(1));
  }
  std::vector<uint32_t> at;
  // The times are read from the check-ins themselves, so they are the ts values an API would
  // receive.
  for (const auto& c : api.Calls()) at.push_back(c.status.ts);
  return at;
}

TEST(Checkin, SendLoopEndsWhenTicksClose) {
  log::ScopedCapture capture;
  base::FakeClock clock(kStart);
  Table table(clock);
  fakes::FakeCheckinSender api;
  table.Setup("agent", "v", "b", &api);
  // SendLoop runs on this same thread, so both ticks and the close must be in place before it
  // starts. Room for two keeps Send from blocking.
  base::Chan<base::Time> ticks(2);
  ticks.Send(clock.Now());
  ticks.Send(clock.Now());  // not due again within the minute
  ticks.Close();
  // The loop still handles the queued ticks and then returns because the channel is closed.
  table.SendLoop("token", 777, ticks);
  EXPECT_EQ(api.Calls().size(), 1u);
}

TEST(Checkin, SendLoopFirstTickAtOnceThenOncePerMinuteAtTheSeededSecond) {
  log::ScopedCapture capture;
  const base::Time start = kStart + std::chrono::seconds(10);  // 00:00:10
  base::FakeClock clock(start);
  Table table(clock);
  fakes::FakeCheckinSender api;
  table.Setup("agent", "v", "b", &api);
  auto at = RunLoop(clock, table, api, 200);

  const uint32_t seed = ScheduleSeed("token", 777);
  // The first check-in goes out on the first tick, at 10 s past the minute, without waiting for
  // the seeded second.
  std::vector<uint32_t> want = {1577836810u};
  uint32_t last = 1577836810u;
  // This loop works out the expected schedule from the previous check-in. Starting at 10 s past
  // the minute, (10 + 59) / 60 * 60 gives 60, so the next one falls between 60 s and 119 s, at the
  // second the seed picks.
  while (true) {
    // Raised to the minute boundary, then spread within it.
    const uint32_t minute = (last + 59) / 60 * 60;
    const uint32_t next = telemetry::ts::RandomlyWithinNext(minute, 60, {seed});
    // The 200 ticks end at start + 199, so a time at start + 200 is never reached.
    if (next >= 1577836810u + 200) break;
    want.push_back(next);
    last = next;
  }
  EXPECT_EQ(at, want);
  // The ticks span 10 s to 209 s after the minute. Two full minutes lie within that, which with
  // the immediate check-in makes at least three.
  ASSERT_GE(at.size(), 3u);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_EQ(at[i] / 60, at[i - 1] / 60 + 1) << "one check-in per minute";
  }
}

TEST(Checkin, RestartedAgentPicksTheSameSecond) {
  log::ScopedCapture capture;
  std::vector<uint32_t> first_two[2];
  const base::Time starts[] = {kStart + std::chrono::seconds(5), kStart + std::chrono::seconds(40)};
  for (int i = 0; i < 2; ++i) {
    base::FakeClock clock(starts[i]);
    Table table(clock);
    fakes::FakeCheckinSender api;
    table.Setup("agent", "v", "b", &api);
    // From a start at 5 s, 80 ticks reach only 84 s. The seeded second must therefore lie in the
    // first 25 of its minute, so another token or host in RunLoop may need a longer run.
    auto at = RunLoop(clock, table, api, 80);
    ASSERT_GE(at.size(), 2u);
    first_two[i] = at;
  }
  // Both started within the first minute: the next check-in is the same.
  EXPECT_EQ(first_two[0][1], first_two[1][1]);
}

TEST(Checkin, WatchdogMarksTimeoutOncePerSilenceAndWarnsOncePerMinute) {
  log::ScopedCapture capture;
  base::FakeClock clock(kStart);
  Table table(clock);
  auto s = table.StartWithTimeout("slow", std::chrono::seconds(4));
  std::vector<std::string> seen;
  // Statuses arrive from the watchdog as well as from this thread, so the list needs a lock.
  std::mutex mu;
  s->Subscribe([&](const std::string& st) {
    std::lock_guard lock(mu);
    seen.push_back(st);
  });
  // The first wait makes sure the watchdog has a timer set before time moves. The second lets it
  // finish its work, so the checks after a step see the result.
  auto step = [&](base::Duration d) {
    clock.WaitForTimers(1);
    clock.Advance(d);
    clock.WaitForTimers(1);  // the watchdog has handled it and waits again
  };
  // After 3 s the silence is still below the 4 s timeout, so nothing may change yet.
  step(std::chrono::seconds(3));
  EXPECT_EQ(StoredStatus(table, "slow"), "Started");
  step(std::chrono::seconds(1));  // 4 s silent
  EXPECT_EQ(StoredStatus(table, "slow"), "Timeout");
  // Steps of 4 s wake the watchdog again and again, 20 times in all, up to 84 s of silence.
  for (int i = 0; i < 20; ++i) step(std::chrono::seconds(4));  // 80 s more of silence
  {
    std::lock_guard lock(mu);
    // The status was already Timeout, so the later wake-ups must not notify subscribers again.
    EXPECT_EQ(seen, std::vector<std::string>{"Timeout"});
  }
  size_t warnings = 0;
  // Each matching line adds one, since the comparison counts as 0 or 1. Warnings repeat every 60 s
  // of silence; a third would be due at 124 s, beyond the 84 s reached here.
  for (const auto& l : capture.Lines())
    warnings += l.find("checkin timeout for slow") != std::string::npos;
  EXPECT_EQ(warnings, 2u);  // at 4 s and at 64 s

  s->Ok();  // a report ends the silent stretch
  EXPECT_EQ(StoredStatus(table, "slow"), "OK");
  // Silence is counted anew from the Ok at 84 s: at 87 s the status is still OK, and at 88 s it is
  // Timeout again.
  step(std::chrono::seconds(3));
  EXPECT_EQ(StoredStatus(table, "slow"), "OK");
  step(std::chrono::seconds(1));
  EXPECT_EQ(StoredStatus(table, "slow"), "Timeout");
  s->Exit();
  // Timeout counts as a failure on exit, like Error.
  EXPECT_EQ(StoredStatus(table, "slow"), "Exited");
}

TEST(Checkin, StartupAndShutdownEvents) {
  base::FakeClock clock(kStart);
  fakes::FakeEventCreator api;
  {
    // The inner block ends this capture before another one is made further down.
    log::ScopedCapture capture(clock);
    SendStartupEvent(&api, 9, "zi-zadez-ovurevo", "1.2.3", clock);
    // The startup line is written after a successful send, while the shutdown line announces the
    // sending.
    EXPECT_THAT(capture.Text(), HasSubstr("sent agent startup event to API"));
    SendShutdownEvent(&api, 9, "bye", clock);
    EXPECT_THAT(capture.Text(), HasSubstr("sending shutdown event"));
  }
  auto events = api.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "Agent Startup");
  EXPECT_EQ(events[0].message, "zi-zadez-ovurevo starting version 1.2.3");
  EXPECT_EQ(events[1].type, "Agent Shutdown");
  EXPECT_EQ(events[1].message, "bye");
  for (const auto& e : events) {
    EXPECT_EQ(e.level, "info");
    EXPECT_EQ(e.host, 9u);
    // Both events carry the fake clock's time, which is never moved in this test.
    EXPECT_EQ(e.start, 1577836800u);
    EXPECT_EQ(e.uuid.size(), 32u);
  }
  // Each event gets an id of its own, even at the same time and for the same host.
  EXPECT_NE(events[0].uuid, events[1].uuid);

  // From here on sending fails. Neither function may throw; the failure shows up only in the log.
  api.FailWith(base::Error("timeout"));
  log::ScopedCapture capture(clock);
  SendStartupEvent(&api, 9, "a", "v", clock);
  SendShutdownEvent(&api, 9, "bye", clock);
  EXPECT_THAT(capture.Text(), HasSubstr("could not send agent startup event to API"));
  EXPECT_THAT(capture.Text(), HasSubstr("could not send shutdown event: timeout"));
}

TEST(CheckinConcurrency, StatesChangeWhileCheckinsGoOut) {
  log::ScopedCapture capture;
  base::FakeClock clock(kStart);
  Table table(clock);
  fakes::FakeCheckinSender api;
  table.Setup("agent", "v", "b", &api);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    // The worker number is captured by value because the loop goes on changing w. The rest is
    // captured by reference, which is valid because the threads are joined before the test ends.
    workers.emplace_back([&, w] {
      auto s = table.StartWithTimeout("task" + std::to_string(w), base::Duration(0));
      for (int i = 0; i < 200; ++i) {
        // The last round is i = 199, and 199 % 3 = 1, so each worker's final report is Ok. That is
        // why ExitedOK is expected at the end.
        if (i % 3 == 0)
          s->Warn("w");
        else
          s->Ok();
      }
      s->Exit();
    });
  }
  // These check-ins run while the workers write to the table, so their contents vary and are not
  // compared.
  for (int i = 0; i < 50; ++i) table.Send(1);
  for (auto& t : workers) t.join();
  // Sent after the joins, so this last check-in holds the final state of all four tasks. Exited
  // tasks stay in the list.
  table.Send(1);
  auto last = api.Calls().back().status;
  ASSERT_TRUE(last.tasks);
  EXPECT_EQ(last.tasks->size(), 4u);
  for (const auto& t : *last.tasks) EXPECT_EQ(t.status, "ExitedOK") << t.name;
}

}  // namespace
}  // namespace zi::health::checkin
