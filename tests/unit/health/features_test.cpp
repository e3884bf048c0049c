/*
 * Checks the path of a feature's state from the code that reports it to the publisher. A Feature
 * registered in a Table takes states, attributes or mirrored check-in statuses; a stored change
 * raises the flag read by Table::Changed, and Table::Sender decides on each OnTick whether the
 * list is due and hands it to the fake publisher. Time comes from a FakeClock and from the times
 * given to OnTick, so the waits of 15, 3 and 37 seconds pass without sleeping. The check-in Table
 * is a separate class and reaches a Feature through MirrorCheckin.
 */
#include "health/features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fakes/health/fake_api.h"
#include "log/log.h"

namespace zi::health::features {
namespace {

using ::testing::HasSubstr;
using S = ServiceState;
using Sev = ServiceStateSeverity;

// Equals 0x5e0be100, the form in which DebugRendering prints the same second.
const base::Time kStart(std::chrono::seconds(1577836800));

TEST(Features, TextsAndDefaultSeverities) {
  struct Case {
    uint8_t code;
    const char* text;
    const char* severity;
  } cases[] = {
      {0, "?", "?"},
      {1, "Uninitialized", "info"},
      {2, "Unsupported", "info"},
      {3, "Disabled", "info"},
      {4, "Initializing", "info"},
      {5, "Cancelled", "info"},
      {6, "Ok", "info"},
      {7, "SetupRequired", "warn"},
      {8, "TemporaryFailure", "warn"},
      {9, "Failed", "error"},
      {10, "?", "?"},
  };
  // The loop runs one code past each end of the enum: 0 and 10 give "?" for the text and for the
  // default severity. Codes 1 to 6 default to info, 7 and 8 to warn, 9 to error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(StateText(static_cast<S>(c.code)), c.text);
    EXPECT_EQ(SeverityText(DefaultSeverity(static_cast<S>(c.code))), c.severity);
  }
  EXPECT_EQ(SeverityText(static_cast<Sev>(4)), "?");
}

TEST(Features, SetStateExtraRules) {
  base::FakeClock clock(kStart);
  Table table(clock);
  auto f = table.Register("DB Connection", "DB Connection");
  EXPECT_EQ(f->Snapshot().state, "Uninitialized");

  // kDefault takes the severity that goes with the state, here warn for TemporaryFailure.
  f->SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "first");
  auto snap = f->Snapshot();
  EXPECT_EQ(snap.state, "TemporaryFailure");
  EXPECT_EQ(snap.severity, "warn");
  EXPECT_EQ(snap.extra, "first");

  // Only the extra text differs: nothing changes.
  Table::Sender drain(table, "a", 1, nullptr);
  (void)table.Changed();
  // Moves the clock to 1577836805, so the ts check below can tell the second report from the
  // first.
  clock.Advance(std::chrono::seconds(5));
  {
    log::ScopedCapture capture;
    // The tick time is 25 s after the start, past the 15 s first wait; an earlier tick would leave
    // the flag set and the checks below would prove nothing.
    drain.OnTick(clock.Now() +
                 std::chrono::seconds(20));  // publishes (nowhere) and clears the flag
  }
  ASSERT_FALSE(table.Changed());
  f->SetStateExtra(S::kTemporaryFailure, Sev::kDefault, "second");
  EXPECT_EQ(f->Snapshot().extra, "first");
  EXPECT_FALSE(table.Changed());
  EXPECT_EQ(f->Snapshot().ts, 1577836805u) << "a report moves the last time";
  EXPECT_EQ(f->TotalReports(), 2u);

  // A severity change is a change.
  f->SetStateExtra(S::kTemporaryFailure, Sev::kError, "third");
  // The state is TemporaryFailure as before; the new severity makes this a stored change, and the
  // extra text is replaced along with it.
  EXPECT_EQ(f->Snapshot().severity, "error");
  EXPECT_EQ(f->Snapshot().extra, "third");
  EXPECT_TRUE(table.Changed());

  // Ok never carries an extra text.
  f->SetStateExtra(S::kOk, Sev::kDefault, "ignored");
  EXPECT_EQ(f->Snapshot().state, "Ok");
  EXPECT_EQ(f->Snapshot().extra, "");
}

TEST(Features, InvalidCodesAndBlankAttributesAreFaults) {
  base::FakeClock clock(kStart);
  Table table(clock);
  auto f = table.Register("x", "x");
  // Codes outside the enum throw in SetState and OverrideOkState alike. kUninitialized is a real
  // state but may not be reported; OverrideOkState does take it, as the way to remove an override
  // (see OkOverride).
  struct Case {
    const char* name;
    std::function<void()> call;
    const char* fault;
  } cases[] = {
      {"uninitialized", [&] { f->SetState(S::kUninitialized); }, "invalid state"},
      {"zero", [&] { f->SetState(static_cast<S>(0)); }, "invalid state"},
      {"ten", [&] { f->SetState(static_cast<S>(10)); }, "invalid state"},
      {"severity", [&] { f->SetStateExtra(S::kOk, static_cast<Sev>(4), ""); }, "invalid state"},
      {"override zero", [&] { f->OverrideOkState(static_cast<S>(0), Sev::kDefault, ""); },
       "invalid state"},
      {"override ten", [&] { f->OverrideOkState(static_cast<S>(10), Sev::kDefault, ""); },
       "invalid state"},
      {"blank key", [&] { f->SetAttribute("", "v"); }, "blank attributes not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no fault";
    } catch (const base::Fault& e) {
      EXPECT_STREQ(e.what(), c.fault);
    }
  }
}

TEST(Features, OkOverride) {
  base::FakeClock clock(kStart);
  Table table(clock);
  auto f = table.Register("Query Samples", "Query samples");
  f->SetState(S::kTemporaryFailure);
  f->OverrideOkState(S::kInitializing, Sev::kDefault, "");
  EXPECT_EQ(f->Snapshot().state, "TemporaryFailure") << "the current state is not re-evaluated";
  f->SetState(S::kOk);
  EXPECT_EQ(f->Snapshot().state, "Initializing");
  EXPECT_EQ(f->Snapshot().severity, "info");
  f->OverrideOkState(S::kUninitialized, Sev::kDefault, "");  // removes it
  f->SetState(S::kOk);
  EXPECT_EQ(f->Snapshot().state, "Ok");
}

TEST(Features, AttributesStoreOnlyChanges) {
  base::FakeClock clock(kStart);
  Table table(clock);
  auto f = table.Register("x", "x");
  // Attributes are an absent optional, not an empty map, until the first one is stored.
  EXPECT_FALSE(f->Snapshot().attributes.has_value());
  f->SetAttribute("dyn", "");
  ASSERT_TRUE(f->Snapshot().attributes.has_value())
      << "the first attribute is stored even when empty";
  clock.Advance(std::chrono::seconds(7));
  f->SetAttribute("other", "");  // missing counts as empty: nothing stored
  EXPECT_EQ(f->Snapshot().attributes->size(), 1u);
  // Setting an attribute that changes nothing leaves ts alone, whereas a state report moves it
  // even when nothing else changes. The stored "v" below moves it to the start plus 7 s.
  EXPECT_EQ(f->Snapshot().ts, 1577836800u);
  f->SetAttribute("other", "v");
  EXPECT_EQ(f->Snapshot().attributes->at("other"), "v");
  EXPECT_EQ(f->Snapshot().ts, 1577836807u);
}

// A check-in state that only keeps its change callback, so each stored
// status can be fed to a mirror directly.
class CallbackState : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(std::string_view) override {}
  void Exit() override {}
  std::string Get() override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  void Subscribe(checkin::Callback cb) override { cb_ = std::move(cb); }
  void Unfinished(std::string_view) override {}
  void Warn(std::string_view) override {}
  // Public so that a test can play the check-in side by calling it with a status.
  checkin::Callback cb_;

 private:
  std::string name_ = "fake";
};

TEST(Features, MirrorCheckinMapping) {
  struct Case {
    const char* status;
    const char* state;
    const char* severity;
    const char* extra;
  } cases[] = {
      {"Started", "Initializing", "info", ""},
      {"OK", "Ok", "info", ""},
      {"Warn", "TemporaryFailure", "warn", ""},
      {"Error", "TemporaryFailure", "warn", ""},
      {"Timeout", "TemporaryFailure", "warn", "timeout"},
      {"Unfinished", "TemporaryFailure", "warn", "incorrect or missing db credentials"},
      {"ExitedOK", "Cancelled", "info", ""},
      {"ExitedWarn", "Failed", "error", ""},
      {"Exited", "Failed", "error", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    base::FakeClock clock(kStart);
    Table table(clock);
    auto f = table.Register("DB Processlist", "Processlist");
    // No row of the table ends in Disabled, so starting there shows that the callback itself set
    // the state.
    f->SetState(S::kDisabled);
    CallbackState state;
    f->MirrorCheckin(state);
    ASSERT_TRUE(state.cb_);
    state.cb_(c.status);
    const auto snap = f->Snapshot();
    EXPECT_EQ(snap.state, c.state);
    // The mirror's severities match the defaults of the states: Error becomes TemporaryFailure and
    // so warn, while Exited and ExitedWarn become Failed and so error.
    EXPECT_EQ(snap.severity, c.severity);
    EXPECT_EQ(snap.extra, c.extra);
  }

  base::FakeClock clock(kStart);
  Table table(clock);
  auto f = table.Register("x", "x");
  f->SetState(S::kDisabled);
  CallbackState state;
  f->MirrorCheckin(state);
  log::ScopedCapture capture;
  state.cb_("Sleeping");
  EXPECT_EQ(f->Snapshot().state, "Disabled");
  EXPECT_THAT(capture.Text(), HasSubstr("MirrorCheckin: unknown checkin state Sleeping"));
}

TEST(Features, MirrorsARealCheckinState) {
  base::FakeClock clock(kStart);
  checkin::Table checkins(clock);
  Table table(clock);
  auto f = table.Register("Query Metrics", "Off-host query metrics");
  f->SetState(S::kInitializing);
  auto s = checkins.StartWithTimeout("GetQueryMetrics", base::Duration(0));
  f->MirrorCheckin(*s);
  s->Ok();
  EXPECT_EQ(f->Snapshot().state, "Ok");
  // The check-in's own text "creds" does not reach the feature; the mirror puts in its fixed
  // wording.
  s->Unfinished("creds");
  EXPECT_EQ(f->Snapshot().extra, "incorrect or missing db credentials");
  // The outcome of Exit depends on the last status: after Unfinished it is mirrored as Failed,
  // while an exit after Ok has the status ExitedOK, which maps to Cancelled.
  s->Exit();
  EXPECT_EQ(f->Snapshot().state, "Failed");
}

// Drives a Sender one tick per second from now for `seconds` seconds,
// calling `at(second)` before each tick; returns the seconds (from the
// start) at which something was published.
std::vector<int> Drive(base::FakeClock& clock, Table::Sender& sender,
                       fakes::FakeFeaturesPublisher& api, int seconds,
                       const std::function<void(int)>& at) {
  // Second i is handled as change, tick, clock step, so a change made by at(i) is visible to the
  // tick of the same second. The clock step comes last so that tick 0 runs at the starting time.
  std::vector<int> published;
  for (int i = 0; i < seconds; ++i) {
    at(i);
    // Counts attempts, since the fake also records a publication that it then fails;
    // FailedPublicationIsRetriedAfter37Seconds lists second 15 for that reason.
    const size_t before = api.Published().size();
    sender.OnTick(clock.Now());
    if (api.Published().size() != before) published.push_back(i);
    clock.Advance(std::chrono::seconds(1));
  }
  return published;
}

TEST(FeaturesSendLoop, FirstPublicationAfter15SecondsWithTheFullList) {
  log::ScopedCapture capture;
  base::FakeClock clock(kStart);
  Table table(clock);
  fakes::FakeFeaturesPublisher api;
  auto feats = RegisterAgentFeatures(table, AgentOptions{});
  Table::Sender sender(table, "zi-zadez-ovurevo", 5, &api);
  auto at = Drive(clock, sender, api, 40, [](int) {});
  EXPECT_EQ(at, std::vector<int>{15});
  ASSERT_EQ(api.Published().size(), 1u);
  EXPECT_EQ(api.Published()[0].size(), 6u);
  EXPECT_THAT(capture.Text(),
              HasSubstr("features.SendLoop: []api.AgentFeature{api.AgentFeature{Name:"));
  EXPECT_THAT(
      capture.Text(),
      HasSubstr("{Name:\"DB Connection\", Description:\"DB Connection\", State:\"Initializing\""));
}

TEST(FeaturesSendLoop, ChangesAreGatheredForThreeSeconds) {
  log::ScopedCapture capture;
  base::FakeClock clock(kStart);
  Table table(clock);
  fakes::FakeFeaturesPublisher api;
  auto a = table.Register("A", "a");
  auto b = table.Register("B", "b");
  a->SetState(S::kInitializing);
  b->SetState(S::kInitializing);
  Table::Sender sender(table, "agent", 5, &api);
  // Published at 15; quiet ticks follow; a change at 40 is seen by the tick
  // at 40, which starts 3 s of gathering; the change at 42 joins it.
  auto at = Drive(clock, sender, api, 60, [&](int i) {
    // The gathering ends 3 s after the first change, 40 + 3 = 43; if the change at 42 restarted
    // it, the second publication would come at 45.
    if (i == 40) a->SetState(S::kOk);
    if (i == 42) b->SetState(S::kFailed);
  });
  EXPECT_EQ(at, (std::vector<int>{15, 43}));
  auto last = api.Published().back();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(last[0].state, "Ok");
  EXPECT_EQ(last[1].state, "Failed");
  EXPECT_THAT(capture.Text(), HasSubstr("features.SendLoop: []api.AgentFeature{"));
}

TEST(FeaturesSendLoop, PendingChangeRightAfterAPublicationGoesAtOnce) {
  log::ScopedCapture capture;
  base::FakeClock clock(kStart);
  Table table(clock);
  fakes::FakeFeaturesPublisher api;
  auto a = table.Register("A", "a");
  auto b = table.Register("B", "b");
  Table::Sender sender(table, "agent", 5, &api);
  // The change lands between the publication at 15 and the next due tick
  // at 30: no quiet tick is seen in between, so it goes at 30.
  auto at = Drive(clock, sender, api, 31, [&](int i) {
    if (i == 16) b->SetAttribute("k", "v");
  });
  EXPECT_EQ(at, (std::vector<int>{15, 30}));
  EXPECT_EQ(api.Published().back().size(), 2u) << "the full list is published";
  // The published list has both features, but this log line names those that differ from the last
  // list sent, so it starts with B.
  EXPECT_THAT(
      capture.Text(),
      HasSubstr("features.SendLoop changed: []api.AgentFeature{api.AgentFeature{Name:\"B\""));
}

TEST(FeaturesSendLoop, FailedPublicationIsRetriedAfter37Seconds) {
  log::ScopedCapture capture;
  base::FakeClock clock(kStart);
  Table table(clock);
  fakes::FakeFeaturesPublisher api;
  auto a = table.Register("A", "a");
  api.FailWith(base::Error("HTTP Status Code: 503 Service Unavailable"));
  Table::Sender sender(table, "agent", 5, &api);
  // The failure at 15 sets the next attempt to 15 + 37 = 52. Neither the recovery at 16 nor the
  // change at 20 brings it forward.
  auto at = Drive(clock, sender, api, 60, [&](int i) {
    if (i == 16) api.FailWith(std::nullopt);
    if (i == 20) a->SetState(S::kFailed);  // the retry carries the then-current list
  });
  EXPECT_EQ(at, (std::vector<int>{15, 52}));
  EXPECT_EQ(api.Published().back()[0].state, "Failed");
  EXPECT_THAT(capture.Text(),
              HasSubstr("SendLoop error: HTTP Status Code: 503 Service Unavailable"));
}

TEST(FeaturesSendLoop, NothingDifferentMeansNothingPublished) {
  log::ScopedCapture capture;
  base::FakeClock clock(kStart);
  Table table(clock);
  fakes::FakeFeaturesPublisher api;
  auto a = table.Register("A", "a");
  a->SetState(S::kInitializing);
  Table::Sender sender(table, "agent", 5, &api);
  // The two changes raise the flag, but the due tick at 30 compares the list with the one last
  // sent and finds it equal. The reports moved ts by 21 s, so ts cannot be part of that
  // comparison.
  auto at = Drive(clock, sender, api, 60, [&](int i) {
    if (i == 20) a->SetState(S::kOk);
    if (i == 21) a->SetState(S::kInitializing);  // back to what was sent
  });
  EXPECT_EQ(at, std::vector<int>{15});
}

TEST(FeaturesSendLoop, RunsOnATickQueue) {
  log::ScopedCapture capture;
  base::FakeClock clock(kStart);
  Table table(clock);
  fakes::FakeFeaturesPublisher api;
  table.Register("A", "a");
  base::Chan<base::Time> ticks(2);
  // Both calls come before SendLoop, so no second thread is needed: the loop takes the queued
  // tick, which is due at 15 s, and returns on the closed queue.
  ticks.Send(clock.Now() + std::chrono::seconds(15));
  ticks.Close();
  table.SendLoop("agent", 5, &api, ticks);
  EXPECT_EQ(api.Published().size(), 1u);
}

TEST(Features, RegisterAgentFeatures) {
  struct Case {
    const char* name;
    AgentOptions options;
    std::vector<std::string> states;  // in registration order
    // For "default" the first matching option wins: the row "sampling off" gives disabled although
    // its third option is true and its fourth is "x", and "metadata" gives metadata although its
    // fourth is "x"; "x" alone gives comments.
    std::map<std::string, std::string> attributes;
    // The state stored when Query Samples reports Ok. It is Initializing in the rows with "dyn"
    // allowed, where registration has set an override for Ok, and Ok in the rows with "dyn"
    // forbidden.
    std::string samples_when_ok;
  } cases[] = {
      {"defaults",
       AgentOptions{},
       {"Initializing", "Initializing", "Disabled", "Disabled", "Disabled", "Disabled"},
       {{"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "off"}},
       "Ok"},
      {"all on",
       AgentOptions{false, true, false, "", true, "auto", 1, "true", 1},
       {"Initializing", "Initializing", "Initializing", "Initializing", "Initializing",
        "Initializing"},
       {{"default", "enabled"}, {"dyn", "allowed"}, {"sdv", "on"}},
       "Initializing"},
      {"sampling off",
       AgentOptions{true, false, true, "x", false, "false", 0, "false", 0},
       {"Initializing", "Disabled", "Disabled", "Disabled", "Disabled", "Disabled"},
       {{"default", "disabled"}, {"dyn", "forbidden"}, {"sdv", "off"}},
       "Ok"},
      {"sampling off, dynamic",
       AgentOptions{true, true, false, "", false, "false", 0, "false", 0},
       {"Initializing", "Initializing", "Disabled", "Disabled", "Disabled", "Disabled"},
       {{"default", "disabled"}, {"dyn", "allowed"}, {"sdv", "off"}},
       "Initializing"},
      {"metadata",
       AgentOptions{false, false, true, "x", false, "false", 0, "false", 0},
       {"Initializing", "Initializing", "Disabled", "Disabled", "Disabled", "Disabled"},
       {{"default", "metadata"}, {"dyn", "forbidden"}, {"sdv", "off"}},
       "Ok"},
      {"comments",
       AgentOptions{false, false, false, "x", false, "false", -1, "false", -5},
       {"Initializing", "Initializing", "Disabled", "Disabled", "Disabled", "Disabled"},
       {{"default", "comments"}, {"dyn", "forbidden"}, {"sdv", "off"}},
       "Ok"},
      // Tasks this build does not start never show as coming up, whatever
      // the options ask for.
      {"all on, tasks not started",
       AgentOptions{
           false, true, false, "", true, "auto", 1, "true", 1, {false, false, false, false}},
       {"Initializing", "Unsupported", "Unsupported", "Unsupported", "Initializing", "Unsupported"},
       {{"default", "enabled"}, {"dyn", "allowed"}, {"sdv", "on"}},
       "Initializing"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock(kStart);
    Table table(clock);
    auto r = RegisterAgentFeatures(table, c.options);
    std::shared_ptr<Feature> all[] = {r.db_connection,  r.query_samples,      r.query_metrics,
                                      r.db_processlist, r.cloudwatch_metrics, r.deadlocks};
    const char* names[] = {"DB Connection",  "Query Samples",      "Query Metrics",
                           "DB Processlist", "CloudWatch Metrics", "Deadlocks"};
    const char* descriptions[] = {"DB Connection", "Query samples",      "Off-host query metrics",
                                  "Processlist",   "CloudWatch metrics", "Deadlocks"};
    // The three arrays here and c.states share one order of six, so a new feature has to be added
    // at the same place in each.
    for (int i = 0; i < 6; ++i) {
      auto snap = all[i]->Snapshot();
      EXPECT_EQ(snap.name, names[i]);
      EXPECT_EQ(snap.description, descriptions[i]);
      EXPECT_EQ(snap.state, c.states[i]) << names[i];
      if (c.states[i] == "Unsupported") {
        EXPECT_EQ(snap.extra, kNotInThisBuild) << names[i];
      }
    }
    EXPECT_EQ(r.query_samples->Snapshot().attributes, c.attributes);
    r.query_samples->SetState(S::kOk);
    EXPECT_EQ(r.query_samples->Snapshot().state, c.samples_when_ok);
  }
}

TEST(Features, DebugRendering) {
  api::AgentFeature a{"A", "a", "Ok", "info", "", std::nullopt, 0x5e0be100};
  // This one covers the special cases: quotes in the description are escaped, attributes come in
  // key order, k before z, and Ts is written as hex without padding, 0x1. The feature above covers
  // absent attributes, written as map[string]string(nil).
  api::AgentFeature b{"B",      "b \"q\"",
                      "Failed", "error",
                      "x",      std::map<std::string, std::string>{{"z", "1"}, {"k", "v"}},
                      1};
  EXPECT_EQ(DebugRendering({a, b}),
            "[]api.AgentFeature{api.AgentFeature{Name:\"A\", Description:\"a\", State:\"Ok\", "
            "Severity:\"info\", "
            "StateExtra:\"\", Attributes:map[string]string(nil), Ts:0x5e0be100}, "
            "api.AgentFeature{Name:\"B\", "
            "Description:\"b \\\"q\\\"\", State:\"Failed\", Severity:\"error\", StateExtra:\"x\", "
            "Attributes:map[string]string{\"k\":\"v\", \"z\":\"1\"}, Ts:0x1}}");
  EXPECT_EQ(DebugRendering({}), "[]api.AgentFeature{}");
}

TEST(FeaturesConcurrency, MirrorsChangeWhileTheSenderReads) {
  log::ScopedCapture capture;
  base::FakeClock clock(kStart);
  checkin::Table checkins(clock);
  Table table(clock);
  fakes::FakeFeaturesPublisher api;
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    auto f = table.Register("F" + std::to_string(w), "f");
    // f and w are copied into the thread because both end with the loop pass, while checkins
    // outlives the joins below.
    workers.emplace_back([&checkins, f, w] {
      auto s = checkins.StartWithTimeout("task" + std::to_string(w), base::Duration(0));
      f->MirrorCheckin(*s);
      for (int i = 0; i < 300; ++i) {
        if (i % 2)
          s->Ok();
        else
          s->Warn("w");
        // Values run from 0 to 6 and start over, so two calls in a row never carry the same value
        // and each one is a stored change.
        f->SetAttribute("i", std::to_string(i % 7));
      }
      s->Exit();
    });
  }
  Table::Sender sender(table, "agent", 5, &api);
  for (int i = 0; i < 200; ++i) {
    // Tick times run from 15 s to 811 s while the clock stands still. Steps of 4 s are longer than
    // the 3 s of gathering, so a gathering started by one tick is over by the next.
    sender.OnTick(clock.Now() + std::chrono::seconds(15 + i * 4));
    checkins.Update("other", "OK", "");
  }
  for (auto& t : workers) t.join();
  for (int w = 0; w < 4; ++w) {
    auto r = checkins.Lookup("task" + std::to_string(w));
    ASSERT_TRUE(r);
    // The last round is i = 299, which is odd, so the worker reports Ok just before Exit and the
    // status is ExitedOK.
    EXPECT_EQ(r->status, "ExitedOK");
  }
}

}  // namespace
}  // namespace zi::health::features
