/*
 * Checks a timer that reports actions running longer than expected, both in the log and as events
 * to an API. Time comes from a fake clock, so durations are exact and no test really waits. An
 * action can be reported twice: once by a stale watcher while it still runs, and once when Done
 * finds it exceeded its limit. The watcher works alongside the test, so tests wait for its timer
 * before moving the clock and for its event before reading results. Log text is captured and
 * compared with the events.
 */
#include "health/action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/gofmt.h"
#include "fakes/health/fake_api.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace zi::health::action {
namespace {

using ::testing::HasSubstr;

const base::Time kStart(std::chrono::seconds(1577836800));

// The client is a raw pointer to the caller's fake. The tests declare the fake before the Timer,
// so the Timer is destroyed first.
TimerOptions Defaults(health::EventCreator* client) {
  TimerOptions o;
  o.max_expected = std::chrono::seconds(4);
  o.stale = std::chrono::seconds(60);
  o.client = client;
  return o;
}

TEST(Action, LevelMapping) {
  EXPECT_EQ(LevelOf("crit"), log::LogLevel::kError);
  EXPECT_EQ(LevelOf("info"), log::LogLevel::kInfo);
  EXPECT_EQ(LevelOf("warn"), log::LogLevel::kWarn);
  // Only crit, info and warn have a level of their own here; "error" falls to debug just as an
  // empty string does.
  EXPECT_EQ(LevelOf("error"), log::LogLevel::kDebug);
  EXPECT_EQ(LevelOf(""), log::LogLevel::kDebug);
}

TEST(Action, RunLongerThanExpectedIsReported) {
  struct Case {
    base::Duration run;
    bool reported;
    // The limit is 4 s and must be exceeded: a run of exactly 4 s stays silent, while 4.21 s is
    // reported.
    const char* text;
  } cases[] = {
      {std::chrono::seconds(3), false, ""},
      {std::chrono::seconds(4), false, ""},
      {std::chrono::milliseconds(4210), true, "completed after 4.21s"},
      {std::chrono::seconds(5), true, "completed after 5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::FormatDuration(c.run));
    base::FakeClock clock(kStart);
    fakes::FakeEventCreator api;
    log::ScopedCapture capture(clock);
    Timer t(clock, 77, "Query processlist", Defaults(&api));
    clock.Advance(c.run);
    EXPECT_EQ(t.Done(), c.run);
    auto events = api.Events();
    if (!c.reported) {
      EXPECT_TRUE(events.empty());
      EXPECT_EQ(capture.Text(), "");
      continue;
    }
    const std::string message = std::string("Action \"Query processlist\" ") + c.text;
    // Comparing the whole text also proves that exactly one line was logged.
    EXPECT_EQ(capture.Text(),
              "[WARN] pid[" + std::to_string(getpid()) + "] Stale Action: " + message + "\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, "Stale Action");
    EXPECT_EQ(events[0].level, "warn");
    EXPECT_EQ(events[0].message, message);
    EXPECT_EQ(events[0].host, 77u);
    // The clock has already moved on by at least 4 s, so the event's start is the time of the
    // report, not the time the Timer was created.
    EXPECT_EQ(events[0].start, telemetry::ts::Now(clock));
    EXPECT_EQ(events[0].uuid.size(), 32u);
  }
}

TEST(Action, StaleRunIsReportedThenExceededOnCompletion) {
  base::FakeClock clock(kStart);
  fakes::FakeEventCreator api;
  log::ScopedCapture capture(clock);
  Timer t(clock, 1, "Fetch query text", Defaults(&api));
  // The watcher has to be waiting on the clock before time moves; otherwise the 60 s could pass
  // before its timer exists.
  clock.WaitForTimers(1);
  clock.Advance(std::chrono::seconds(60));
  // The stale event is sent from the watcher, so the test waits for it before looking at the log.
  api.WaitForCalls(1);
  EXPECT_THAT(capture.Text(), HasSubstr("[WARN] pid["));
  // A stale line is headed by the action's name, whereas a completion line is headed by the event
  // type. The event itself has type "Stale Action" in both cases.
  EXPECT_THAT(capture.Text(),
              HasSubstr("] Fetch query text: Action \"Fetch query text\" stale after 1m0s\n"));
  clock.Advance(std::chrono::milliseconds(500));
  EXPECT_EQ(t.Done(), std::chrono::milliseconds(60500));
  auto events = api.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Action \"Fetch query text\" stale after 1m0s");
  EXPECT_EQ(events[0].type, "Stale Action");
  // 60 s + 0.5 s = 60.5 s is far beyond the 4 s limit, so completion adds a second event to the
  // stale one.
  EXPECT_EQ(events[1].message, "Action \"Fetch query text\" completed after 1m0.5s");
  // A second Done returns the same duration and sends nothing.
  clock.Advance(std::chrono::seconds(10));
  EXPECT_EQ(t.Done(), std::chrono::milliseconds(60500));
  EXPECT_EQ(api.Events().size(), 2u);
}

TEST(Action, CustomOptions) {
  base::FakeClock clock(kStart);
  fakes::FakeEventCreator api;
  log::ScopedCapture capture(clock);
  TimerOptions o;
  o.max_expected = std::chrono::seconds(1);
  // "crit" is passed on unchanged in the event but is logged at the ERROR level.
  o.level_done = "crit";
  o.evt_type_done = "Slow Thing";
  // The function supplies the whole message, so the usual text with the action's name is not
  // added.
  o.msg_done = [](base::Duration d) { return "took " + base::FormatDuration(d); };
  o.client = &api;
  Timer t(clock, 1, "thing", o);
  clock.Advance(std::chrono::seconds(2));
  t.Done();
  EXPECT_THAT(capture.Text(), HasSubstr("[ERROR] pid["));
  EXPECT_THAT(capture.Text(), HasSubstr("Slow Thing: took 2s"));
  ASSERT_EQ(api.Events().size(), 1u);
  EXPECT_EQ(api.Events()[0].level, "crit");
  EXPECT_EQ(api.Events()[0].type, "Slow Thing");

  // LogCompletion logs a normal run at debug level, and sends nothing.
  log::SetLevel(log::LogLevel::kDebug);
  capture.Clear();
  // No limit is set here, so the 2 s run counts as normal and only log_completion makes it
  // visible.
  TimerOptions quiet;
  quiet.log_completion = true;
  quiet.client = &api;
  Timer q(clock, 1, "thing", quiet);
  clock.Advance(std::chrono::seconds(2));
  q.Done();
  EXPECT_THAT(capture.Text(), HasSubstr("] Stale Action: Action \"thing\" completed after 2s"));
  // Both timers share the fake, so a count still at one shows that the second sent nothing.
  EXPECT_EQ(api.Events().size(), 1u);
}

TEST(Action, FailedEventIsLogged) {
  base::FakeClock clock(kStart);
  fakes::FakeEventCreator api;
  // The send error must not escape from Done; it ends up at the tail of a log line that also names
  // the event type and message.
  api.FailWith(base::Error("503"));
  log::ScopedCapture capture(clock);
  Timer t(clock, 1, "Query processlist", Defaults(&api));
  clock.Advance(std::chrono::seconds(5));
  t.Done();
  EXPECT_THAT(capture.Text(), HasSubstr("failed to send 'Stale Action' event (Action \"Query "
                                        "processlist\" completed after 5s): 503"));
}

TEST(Action, StartUsesModuleDefaults) {
  base::FakeClock clock(kStart);
  fakes::FakeEventCreator api;
  SetDefaults(&api, 12, clock);
  log::ScopedCapture capture(clock);
  // A stale time of zero selects the default of 60 s.
  auto t = Start("Query processlist", std::chrono::seconds(4), base::Duration(0));
  clock.WaitForTimers(1);  // the default stale watcher (60 s)
  // 59 s + 2 s puts the clock at 61 s, yet the message below says 1m0s.
  clock.Advance(std::chrono::seconds(59));
  clock.Advance(std::chrono::seconds(2));
  api.WaitForCalls(1);
  t->Done();
  auto events = api.Events();
  // The second event is the completion, since 61 s exceeds the 4 s passed to Start.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Action \"Query processlist\" stale after 1m0s");
  EXPECT_EQ(events[0].host, 12u);
  // The defaults are shared by the whole module and point at api, which dies with this test, so
  // they must be cleared for later users.
  SetDefaults(nullptr, 0);
}

}  // namespace
}  // namespace zi::health::action
