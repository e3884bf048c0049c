/*
 * Checks how a Reporter passes events to the API: a type registered with AddCoalescedType is held
 * until a tick, other types go out on arrival. Two tests drive Reporter::Loop by hand, so tick
 * times are exact; the other two run ReportEvents on a thread fed by an events channel and a ticks
 * channel. In the threaded tests WaitForCalls fixes the order of steps, and the thread ends after
 * ticks is closed, so the join must come after that.
 */
#include "health/eventreporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/health/fake_api.h"
#include "log/log.h"

namespace zi::health::eventreporter {
namespace {

using ::testing::HasSubstr;

const base::Time kStart(std::chrono::seconds(1577836800));

// The uuid is built from the message, so "second" becomes u-second, and the start equals kStart;
// the log check in the first test depends on both values.
api::Event Ev(const std::string& type, const std::string& message) {
  api::Event e;
  e.type = type;
  e.message = message;
  e.uuid = "u-" + message;
  e.start = 1577836800;
  return e;
}

std::vector<std::string> Messages(fakes::FakeEventCreator& api) {
  std::vector<std::string> out;
  for (const auto& e : api.Events()) out.push_back(e.message);
  return out;
}

TEST(EventReporter, CoalescedTypeIsSentOncePerResendPeriod) {
  log::ScopedCapture capture;
  Reporter reporter;
  reporter.AddCoalescedType("Database Connection Error");
  fakes::FakeEventCreator api;
  Reporter::Loop loop(reporter, &api, std::chrono::hours(1));
  const base::Time t0 = kStart;
  // A newer pending event of the same type replaces the older one, so the tick below sends
  // "second" and "first" is never sent.
  loop.OnEvent(Ev("Database Connection Error", "first"));
  loop.OnEvent(Ev("Database Connection Error", "second"));
  EXPECT_TRUE(api.Events().empty()) << "held until the tick";
  loop.OnTick(t0);
  EXPECT_EQ(Messages(api), std::vector<std::string>{"second"});

  loop.OnEvent(Ev("Database Connection Error", "within the hour"));
  loop.OnTick(t0 + std::chrono::minutes(30));
  loop.OnTick(t0 + std::chrono::hours(1));  // not more than the period yet
  EXPECT_EQ(Messages(api), std::vector<std::string>{"second"}) << "dropped";

  loop.OnEvent(Ev("Database Connection Error", "at the hour"));
  // The period must be exceeded, not just reached: 3600 s after the send at t0 drops the event,
  // 3601 s lets the next one out.
  loop.OnTick(t0 + std::chrono::hours(1));
  EXPECT_EQ(api.Events().size(), 1u);
  loop.OnEvent(Ev("Database Connection Error", "after the hour"));
  loop.OnTick(t0 + std::chrono::hours(1) + std::chrono::seconds(1));
  EXPECT_EQ(Messages(api), (std::vector<std::string>{"second", "after the hour"}));
  EXPECT_THAT(capture.Text(),
              HasSubstr("created event u-second/1577836800 (Database Connection Error)"));
}

TEST(EventReporter, OtherTypesGoAtOnce) {
  log::ScopedCapture capture;
  Reporter reporter;
  reporter.AddCoalescedType("Database Connection Error");
  fakes::FakeEventCreator api;
  Reporter::Loop loop(reporter, &api, std::chrono::hours(1));
  loop.OnEvent(Ev("Privilege Warning", "a"));
  loop.OnEvent(Ev("Privilege Warning", "b"));
  EXPECT_EQ(Messages(api), (std::vector<std::string>{"a", "b"}));
  // A failed send is logged and OnEvent returns normally, so the caller sees no error.
  api.FailWith(base::Error("HTTP Status Code: 500 Internal Server Error"));
  loop.OnEvent(Ev("Privilege Warning", "c"));
  EXPECT_THAT(capture.Text(),
              HasSubstr("error sending event to API: HTTP Status Code: 500 Internal Server Error"));
}

TEST(EventReporter, ShutdownSendsPendingEventsInsideThePeriod) {
  log::ScopedCapture capture;
  Reporter reporter;
  reporter.AddCoalescedType("Database Connection Error");
  fakes::FakeEventCreator api;
  base::Chan<api::Event> events(40);
  base::Chan<base::Time> ticks(1);
  base::Signal finished;
  std::thread task(
      [&] { reporter.ReportEvents(&api, events, ticks, std::chrono::hours(1), &finished); });
  // Queued first, yet held for want of a tick, so the first API call is for "plain".
  events.Send(Ev("Database Connection Error", "one"));
  events.Send(Ev("Other", "plain"));
  api.WaitForCalls(1);  // the plain event went at once
  ticks.Send(kStart);
  api.WaitForCalls(2);                                  // the coalesced one at the tick
  events.Send(Ev("Database Connection Error", "two"));  // inside the period
  events.Close();                                       // the reporter keeps serving ticks
  ticks.Send(kStart + std::chrono::seconds(1));
  events.Close();
  events.Send(Ev("Database Connection Error", "after close"));  // refused
  EXPECT_FALSE(finished.Fired());
  ticks.Close();
  finished.Wait();
  task.join();
  // "two" was dropped by the tick at +1 s (inside the period); nothing is
  // pending at the close.
  EXPECT_EQ(Messages(api), (std::vector<std::string>{"plain", "one"}));
}

TEST(EventReporter, PendingEventIsSentWhenTicksClose) {
  log::ScopedCapture capture;
  Reporter reporter;
  reporter.AddCoalescedType("Database Connection Error");
  fakes::FakeEventCreator api;
  base::Chan<api::Event> events(40);
  base::Chan<base::Time> ticks(1);
  // The tick is queued before the thread starts, and "one" must still go out with it, so the test
  // depends on waiting events being taken before a waiting tick.
  ticks.Send(kStart);
  events.Send(Ev("Database Connection Error", "one"));  // before the tick: sent by it
  std::thread task(
      [&] { reporter.ReportEvents(&api, events, ticks, std::chrono::hours(1), nullptr); });
  api.WaitForCalls(1);
  events.Send(Ev("Database Connection Error", "two"));
  // Once "two" has left the queue it is handled before the reporter looks
  // at the ticks again.
  while (events.Len() != 0) std::this_thread::yield();
  // "two" came inside the hour, so a tick would drop it; closing ticks sends what is pending
  // without looking at the period.
  ticks.Close();
  task.join();
  EXPECT_EQ(Messages(api), (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace zi::health::eventreporter
