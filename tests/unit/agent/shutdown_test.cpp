/*
 * Runs RunShutdown against a fake event API and a fake clock and checks the marks it returns for
 * its two jobs: sending the shutdown event and running the extra cleanup handler. Harness starts
 * the sequence on another thread, leaving the test free to hold the API, block the handler and
 * move the clock past kShutdownBudget. Tests that move time first wait until the sequence has set
 * its timer. Whatever was left hanging is released at the end of the test.
 */
#include "agent/shutdown.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <stdexcept>

#include "base/signal.h"
#include "fakes/health/fake_api.h"
#include "log/log.h"

namespace zi::agent {
namespace {

using ::testing::HasSubstr;

const base::Time kStart(std::chrono::seconds(1577836800));

// Runs the sequence on a task of its own, so that the test can move the
// fake clock; returns the marks.
struct Harness {
  base::FakeClock clock{kStart};
  fakes::FakeEventCreator api;

  std::future<ShutdownMarks> Start(int sig, ExtraHandler extra) {
    ShutdownOptions o;
    o.clock = &clock;
    // The task uses this object's clock and API, so the Harness must outlive the future. Futures
    // declared after it are destroyed first, and one from std::async waits for its task.
    return std::async(std::launch::async, [this, sig, extra = std::move(extra)] {
      return RunShutdown(sig, &api, 7, "zi-zadez-ovurevo", "1.9.124", extra,
                         ShutdownOptions{&clock, kShutdownBudget});
    });
  }
};

TEST(Shutdown, IdleAgentSendsTheEventAndCleansUp) {
  log::ScopedCapture capture;
  Harness r;
  // The clock never moves here, so both jobs must finish without the budget running out.
  auto marks = r.Start(SIGTERM, [](int sig, CleanupState& state) {
                  EXPECT_EQ(sig, SIGTERM);
                  state.Set("ticker");
                  return true;
                }).get();
  EXPECT_EQ(marks.event, "[event:sent]");
  EXPECT_EQ(marks.extra, "[extra:clean]");
  EXPECT_EQ(ExitLine("zi-zadez-ovurevo", "1.9.124", SIGTERM, marks),
            "zi-zadez-ovurevo version 1.9.124 exiting on terminated [event:sent] [extra:clean]");
  auto events = r.api.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "Agent Shutdown");
  EXPECT_EQ(events[0].message, "zi-zadez-ovurevo 1.9.124 stopped: signal received (terminated)");
  EXPECT_EQ(events[0].host, 7u);
}

TEST(Shutdown, ExtraMarks) {
  struct Case {
    const char* name;
    ExtraHandler extra;
    const char* want;
  } cases[] = {
      {"clean", [](int, CleanupState&) { return true; }, "[extra:clean]"},
      {"dirty", [](int, CleanupState&) { return false; }, "[extra:dirty]"},
      {"panic", [](int, CleanupState&) -> bool { throw std::logic_error("cleanup bug"); },
       "[extra:panic]"},
      {"none", nullptr, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    Harness r;
    auto marks = r.Start(SIGHUP, c.extra).get();
    EXPECT_EQ(marks.event, "[event:sent]");
    EXPECT_EQ(marks.extra, c.want);
    // Through string_view, because comparing two `const char*` would compare addresses.
    if (std::string_view(c.name) == "panic") {
      EXPECT_THAT(capture.Text(), HasSubstr("EXIT CLEANUP PANIC: cleanup bug\n"));
    }
  }
}

TEST(Shutdown, FailedEventStillCountsAsSent) {
  log::ScopedCapture capture;
  Harness r;
  r.api.FailWith(base::Error("connection refused"));
  auto marks = r.Start(SIGINT, nullptr).get();
  // The mark tells that the attempt ended within the budget, not that the service accepted the
  // event; the failure shows in the log.
  EXPECT_EQ(marks.event, "[event:sent]");
  EXPECT_THAT(capture.Text(), HasSubstr("could not send shutdown event: connection refused"));
}

TEST(Shutdown, HangingServiceTimesOutAfterTheBudget) {
  log::ScopedCapture capture;
  Harness r;
  r.api.gate().Hold();
  auto f = r.Start(SIGTERM, [](int, CleanupState&) { return true; });
  // The timer must exist before the clock moves; set afterwards, it would count the budget from
  // the later time and not fire.
  r.clock.WaitForTimers(1);
  // One millisecond short of the budget the sequence must still be waiting; the next advance
  // reaches it exactly.
  r.clock.Advance(kShutdownBudget - std::chrono::milliseconds(1));
  EXPECT_EQ(f.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  r.clock.Advance(std::chrono::milliseconds(1));
  auto marks = f.get();
  EXPECT_EQ(marks.event, "[event:timeout]");
  // The two jobs are judged separately: a hanging event does not spoil the mark of a finished
  // cleanup.
  EXPECT_EQ(marks.extra, "[extra:clean]");
  r.api.gate().Release();
  r.api.WaitForCalls(1);  // the abandoned event task ends before the fake goes
}

TEST(Shutdown, CleanupThatNeverEndsNamesItsStage) {
  struct Case {
    const char* name;
    std::function<void(CleanupState&)> set;
    const char* want;
  } cases[] = {
      {"stage", [](CleanupState& s) { s.Set("exitedConnectToDB"); },
       "[extra:timeout:exitedConnectToDB]"},
      {"ticker text",
       [](CleanupState& s) {
         // A stage can also be a function that supplies the text. If that function throws, as in
         // the next row, the mark says `panic` in place of the stage.
         s.Set(std::function<std::string()>([] { return std::string("polytick.ticker{}"); }));
       },
       "[extra:timeout:polytick.ticker{}]"},
      {"text faults",
       [](CleanupState& s) {
         s.Set(
             std::function<std::string()>([]() -> std::string { throw std::runtime_error("x"); }));
       },
       "[extra:timeout:panic]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture capture;
    Harness r;
    // Shared and captured by value: the handler is still blocked on `stuck` when RunShutdown gives
    // up on it, and may outlast this loop pass.
    auto stuck = std::make_shared<base::Signal>();
    auto reached = std::make_shared<base::Signal>();
    auto f = r.Start(SIGINT, [stuck, reached, set = c.set](int, CleanupState& s) {
      set(s);
      reached->Fire();
      stuck->Wait();
      return true;
    });
    // Time may move once the stage is set; earlier, the timeout mark could miss its name.
    reached->Wait();
    r.api.WaitForCalls(1);
    r.clock.WaitForTimers(1);
    r.clock.Advance(kShutdownBudget);
    // (The event mark may be either: the event task may not have told the
    // sequence yet when the budget ends.)
    EXPECT_EQ(f.get().extra, c.want);
    // Fired after the marks are in, so that the abandoned handler can end.
    stuck->Fire();
  }
}

}  // namespace
}  // namespace zi::agent
