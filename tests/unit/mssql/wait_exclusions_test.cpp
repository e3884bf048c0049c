// The wait-type exclusions: the list's answers before and after loading,
// the product names, and the fetcher driven tick by tick, with a scripted
// request and against the test service API.
#include "mssql/wait_exclusions.h"

#include <gtest/gtest.h>

#include <thread>

#include "fakes/serviceapi/fake_serviceapi.h"
#include "support/fake_subscriber.h"

namespace zi::mssql {
namespace {

using std::chrono::seconds;

// Covers the list of excluded wait types and the fetcher that fills it. GetWaitTypeExclusions
// waits for the server properties, turns Edition into a product name, then makes one request per
// tick and replaces the list with the outcome until the tick queue closes. Until the first outcome
// the list excludes everything; after a failure it excludes nothing. Most fetcher tests pass in
// their own request function, store, list and log, while the last one uses the overload that works
// on the process-wide store and list.
TEST(WaitTypeExclusionsTest, Lookups) {
  WaitTypeExclusions list;
  struct Step {
    std::string what;
    // The steps share one list and run in order. An empty vector is not the same as nullopt: it is
    // a finished replacement with no names, after which the list counts as loaded and nothing is
    // excluded.
    std::optional<std::vector<std::string>> replace;  // nothing: before the first request
    std::vector<std::pair<std::string, bool>> lookups;
  } steps[] = {
      {"before the first request everything is excluded",
       std::nullopt,
       {{"CXPACKET", true}, {"PAGEIOLATCH_SH", true}, {"", true}}},
      {"after a successful request only the listed names, exactly",
       std::vector<std::string>{"CXPACKET", "SLEEP_TASK"},
       {{"CXPACKET", true},
        {"SLEEP_TASK", true},
        {"cxpacket", false},
        {"CXPACKET ", false},
        {"PAGEIOLATCH_SH", false},
        {"", false}}},
      {"after a failed request nothing",
       std::vector<std::string>{},
       {{"CXPACKET", false}, {"SLEEP_TASK", false}}},
      {"a new list replaces the old one",
       std::vector<std::string>{"LAZYWRITER_SLEEP"},
       {{"LAZYWRITER_SLEEP", true}, {"CXPACKET", false}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.replace) list.Replace(*s.replace);
    // Any replacement marks the list as loaded, an empty one included, and it stays so in the
    // later steps.
    EXPECT_EQ(list.Loaded(), s.replace.has_value());
    for (const auto& [name, want] : s.lookups) EXPECT_EQ(list.IsExcluded(name), want) << name;
  }
}

// An edition that is not recognised gives an empty name, and the fetcher then ends without a
// request. The two Azure SQL Edge rows differ only in the rest of the text, yet belong to
// different products.
TEST(WaitTypeExclusionsTest, ProductNames) {
  struct Case {
    std::string edition, want;
  } cases[] = {
      {"Enterprise Edition: Core-based Licensing (64-bit)", "SQL Server"},
      {"Standard Edition (64-bit)", "SQL Server"},
      {"Developer Edition (64-bit)", "SQL Server"},
      {"Express Edition with Advanced Services (64-bit)", "SQL Server"},
      {"Web Edition (64-bit)", "SQL Server"},
      {"Business Intelligence Edition (64-bit)", "SQL Server"},
      {"SQL Azure", "Azure SQL Database"},
      {"Azure SQL Edge", "Azure SQL Database"},
      {"Azure SQL Edge Developer (64-bit)", "SQL Server"},  // the first table wins
      {"enterprise edition", ""},                           // case matters
      {"Azure SQL Managed Instance", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edition);
    EXPECT_EQ(DbProductName(c.edition), c.want);
  }
}

// A subscription whose ticks the test queues before the fetcher runs, and
// which remembers the offset too.
class QueuedSubscriber final : public zi::testing::FakeSubscriber {
 public:
  // The queue gets room for the full number of ticks, at least one, so that no TrySend fails for
  // lack of space. The ticks lie one second apart.
  explicit QueuedSubscriber(size_t ticks) : ticks_(ticks == 0 ? 1 : ticks) {
    for (size_t i = 0; i < ticks; ++i)
      EXPECT_TRUE(ticks_.TrySend(base::Time(seconds(1715000000 + i))));
    // Closing after queuing lets the fetcher take the ticks that are waiting and then end. That is
    // why the tests can call it directly on their own thread instead of starting another one.
    ticks_.Close();
  }
  // Hands the fetcher this class's own queue, already filled and closed.
  base::Chan<base::Time>& C() override { return ticks_; }
  // Keeps the arguments of the last call, so a test can tell whether the fetcher ever set its
  // pace.
  void SetPeriod(int64_t period, int64_t offset) override {
    period_ = period;
    offset_ = offset;
  }
  int64_t offset_ = 0;

 private:
  base::Chan<base::Time> ticks_;
};

// Holds owned strings, because the request receives only string views, which need not outlive the
// call.
struct Call {
  std::string host_type, db_name, db_version;
};

// What a scripted request answers.
struct Answer {
  std::vector<std::string> names;
  int status = 200;
  std::optional<std::string> error;
  // 86400 seconds is one day. A scripted answer that leaves the field out therefore carries a
  // valid interval.
  std::chrono::seconds refresh{86400};
};

// The response is filled in even when there is an error, so reading the status code is valid for
// every scripted answer; the refused connection carries status 0.
api::Outcome OutcomeOf(const Answer& a) {
  api::Outcome out;
  out.response.emplace();
  out.response->status_code = a.status;
  if (a.error) out.error = base::Error(*a.error);
  return out;
}

TEST(GetWaitTypeExclusionsTest, RequestsEveryTickAndReplacesTheList) {
  showall::Store vars;
  // Published before the fetcher starts: it runs on this thread, so nobody could supply the
  // properties while it waits.
  vars.SetVars({{"Edition", "Enterprise Edition: Core-based Licensing (64-bit)"},
                {"ProductMajorVersion", "15"}});
  WaitTypeExclusions list;
  // One answer per tick: a success, a failure with no names and an interval of 0, a 204 that still
  // carries a name, and a second success.
  const std::vector<Answer> answers = {
      {{"CXPACKET"}, 200, std::nullopt, seconds(3600)},
      {{}, 0, "connection refused", seconds(0)},
      {{"X"}, 204, std::nullopt, seconds(86400)},
      {{"SLEEP_TASK"}, 200, std::nullopt, seconds(86400)},
  };
  // What the list answered when each request went out: the previous
  // request's outcome.
  struct Seen {
    bool loaded, cxpacket, lower_cxpacket, other;
  };
  // One entry per request, so seen[i] shows the list as request i-1 left it.
  std::vector<Seen> seen;
  std::vector<Call> calls;
  std::vector<std::string> debugs;
  QueuedSubscriber sub(answers.size());
  GetWaitTypeExclusions(
      sub,
      {.request =
           [&](std::string_view host_type, std::string_view db_name, std::string_view db_version,
               std::vector<std::string>* exclusions, std::chrono::seconds* refresh) {
             // The lookups are recorded before the out parameters are written, so they cannot
             // reflect the current answer.
             seen.push_back({list.Loaded(), list.IsExcluded("CXPACKET"),
                             list.IsExcluded("cxpacket"), list.IsExcluded("X")});
             // calls.size() is read before the push below, which makes it the index of the current
             // request. A request beyond the script would make at() throw instead of reading past
             // the end.
             const Answer& a = answers.at(calls.size());
             calls.push_back(
                 {std::string(host_type), std::string(db_name), std::string(db_version)});
             *exclusions = a.names;
             *refresh = a.refresh;
             return OutcomeOf(a);
           },
       .vars = &vars,
       .list = &list,
       .log_debugln = [&](std::string_view l) { debugs.emplace_back(l); }});

  // Four ticks, four requests: the failed one neither ends the loop nor is repeated within its
  // tick. The count must hold before seen is indexed.
  ASSERT_EQ(calls.size(), 4u);
  for (const Call& c : calls) {
    EXPECT_EQ(c.host_type, "mssql");
    EXPECT_EQ(c.db_name, "SQL Server");
    EXPECT_EQ(c.db_version, "15");
  }
  // The values of the last SetPeriod call the fetcher made.
  EXPECT_EQ(sub.period_, 60);
  EXPECT_EQ(sub.offset_, -1);  // the first request on the next tick
  ASSERT_EQ(seen.size(), 4u);
  // Before the first request: everything excluded.
  EXPECT_FALSE(seen[0].loaded);
  EXPECT_TRUE(seen[0].cxpacket && seen[0].lower_cxpacket && seen[0].other);
  // After the first: CXPACKET only, compared exactly.
  EXPECT_TRUE(seen[1].loaded);
  EXPECT_TRUE(seen[1].cxpacket);
  EXPECT_FALSE(seen[1].lower_cxpacket || seen[1].other);
  // After the failed one: nothing.
  EXPECT_TRUE(seen[2].loaded);
  // The failed answer carried no names, so even CXPACKET, excluded one request earlier, is free
  // again.
  EXPECT_FALSE(seen[2].cxpacket || seen[2].lower_cxpacket || seen[2].other);
  // A 204 answer is logged but its names are used.
  EXPECT_TRUE(seen[3].other);
  EXPECT_FALSE(seen[3].cxpacket);
  // No request follows the last answer to record its effect, so the list is read directly.
  EXPECT_EQ(list.Names(), (std::vector<std::string>{"SLEEP_TASK"}));
  // The second answer accounts for the first two messages, one for its error and one for its
  // interval of 0; the third message belongs to the 204. The two plain successes log nothing.
  EXPECT_EQ(debugs, (std::vector<std::string>{
                        "can't get the exclusion list of wait types from API: connection refused",
                        "wrong exclusion request interval received from the API; using default "
                        "(86400 seconds)",
                        "can't get the exclusion list of wait types from API for the given "
                        "paramaters: 204",
                    }));
}

TEST(GetWaitTypeExclusionsTest, ProductFromTheServerProperties) {
  // An unrecognised edition gives the same message as a missing property.
  const std::string kSkip =
      "skipping requesting the exclusion list of wait types since 'Edition' and/or "
      "'ProductMajorVersion' variables are empty";
  struct Case {
    std::string what;
    showall::Vars vars;
    // Also selects the branch of checks below.
    std::string want_db_name;  // empty: the fetcher ends without a request
  } cases[] = {
      {"on-premises",
       {{"Edition", "Enterprise Edition: Core-based Licensing (64-bit)"},
        {"ProductMajorVersion", "16"}},
       "SQL Server"},
      {"Azure", {{"Edition", "SQL Azure"}, {"ProductMajorVersion", "12"}}, "Azure SQL Database"},
      {"unknown edition", {{"Edition", "Fabric"}, {"ProductMajorVersion", "12"}}, ""},
      {"no edition", {{"ProductMajorVersion", "12"}}, ""},
      {"no version", {{"Edition", "Standard Edition (64-bit)"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    showall::Store vars;
    // Every case has at least one property, so the store is published and the fetcher gets past
    // its wait even when Edition or the version is absent.
    vars.SetVars(c.vars);
    WaitTypeExclusions list;
    std::vector<Call> calls;
    std::vector<std::string> debugs;
    QueuedSubscriber sub(2);
    // Returns on this thread in both kinds of case: at once when there is no product or version,
    // otherwise after the two queued ticks.
    GetWaitTypeExclusions(
        sub,
        {.request =
             [&](std::string_view host_type, std::string_view db_name, std::string_view db_version,
                 std::vector<std::string>*, std::chrono::seconds* refresh) {
               calls.push_back(
                   {std::string(host_type), std::string(db_name), std::string(db_version)});
               *refresh = seconds(86400);
               // The default Answer: status 200 and no error.
               return OutcomeOf({});
             },
         .vars = &vars,
         .list = &list,
         .log_debugln = [&](std::string_view l) { debugs.emplace_back(l); }});
    if (c.want_db_name.empty()) {
      EXPECT_TRUE(calls.empty());
      // A single message although two ticks were queued, because the check is made once, before
      // the tick loop.
      EXPECT_EQ(debugs, std::vector<std::string>{kSkip});
      EXPECT_FALSE(list.Loaded());   // stays "everything excluded"
      EXPECT_EQ(sub.period_, 1);     // never paced
      EXPECT_EQ(sub.C().Len(), 2u);  // ended at once, ticks untouched
    } else {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[0].db_name, c.want_db_name);
      EXPECT_EQ(calls[0].db_version, showall::Get(c.vars, "ProductMajorVersion"));
      EXPECT_TRUE(debugs.empty());
      // The scripted request never adds a name, so this also shows that a successful but empty
      // answer counts as loaded.
      EXPECT_TRUE(list.Loaded());
    }
  }
}

// Waiting for the server's properties ends when the ticker stops.
TEST(GetWaitTypeExclusionsTest, EndsWhileWaitingForTheServer) {
  showall::Store vars;  // never published
  WaitTypeExclusions list;
  zi::testing::FakeSubscriber sub;
  int calls = 0;
  // Needs its own thread, because the call blocks until the ticker stops.
  std::thread fetcher([&] {
    GetWaitTypeExclusions(sub, {.request =
                                    [&](std::string_view, std::string_view, std::string_view,
                                        std::vector<std::string>*, std::chrono::seconds*) {
                                      // A plain int is enough: only the fetcher's thread writes
                                      // it, and the test reads it after the join.
                                      ++calls;
                                      return OutcomeOf({});
                                    },
                                .vars = &vars,
                                .list = &list,
                                .log_debugln = [](std::string_view) {}});
  });
  ASSERT_TRUE(sub.C().Send(base::Time(seconds(1))));  // a tick while waiting asks for nothing
  // Ends the wait. Without it the store would stay unpublished and the join below would hang.
  sub.Unsubscribe();
  fetcher.join();
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(list.Loaded());
}

// The agent's form against the test service API: the process store and
// list, the request's path and parameters, and the answer of the last
// request deciding.
TEST(GetWaitTypeExclusionsTest, ThroughTheServiceApi) {
  fakes::FakeServiceApi fake;
  // The first rule answers once with a 500, then the second takes over with two names and a
  // refresh header. The fetcher's two ticks therefore meet a failure followed by a success.
  fake.SetRules({{{"path", "/api/v2/queries/waits/exclusions"}, {"times", 1}, {"status", 500}},
                 {{"path", "/api/v2/queries/waits/exclusions"},
                  {"json", {{"data", {"CXPACKET", "SLEEP_TASK"}}}},
                  {"headers", {{"X-KX-Wait-Exclusion-Refresh", "max-age=3600"}}}}});
  auto client = api::NewClient("tok", fake.HttpUrl() + "/api",
                               std::make_shared<net::Transport>(net::TransportConfig{}));
  // This store belongs to the whole process, so the values remain for whatever runs later in the
  // same binary.
  showall::CurVars().SetVars({{"Edition", "SQL Azure"}, {"ProductMajorVersion", "12"}});
  // Holds only while no earlier code in this process has loaded the shared list.
  EXPECT_TRUE(IsWaitTypeExcluded("PAGEIOLATCH_SH"));  // nothing asked yet

  QueuedSubscriber sub(2);
  GetWaitTypeExclusions(sub, *client);

  // Both requests must have reached the service, including the one that was answered with a 500.
  auto requests = fake.Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["path"], "/api/v2/queries/waits/exclusions");
    // Each parameter is a list with one value. SQL Azure was translated to its product name, and
    // the major version is passed on as text.
    EXPECT_EQ(r["params"], (nlohmann::json{{"hostType", {"mssql"}},
                                           {"dbName", {"Azure SQL Database"}},
                                           {"dbVersion", {"12"}}}));
  }
  EXPECT_TRUE(CurWaitTypeExclusions().Loaded());
  EXPECT_TRUE(IsWaitTypeExcluded("CXPACKET"));
  EXPECT_TRUE(IsWaitTypeExcluded("SLEEP_TASK"));
  EXPECT_FALSE(IsWaitTypeExcluded("cxpacket"));
  // Was excluded before the fetcher ran and no longer is, which shows that the loaded list has
  // replaced the initial answer.
  EXPECT_FALSE(IsWaitTypeExcluded("PAGEIOLATCH_SH"));
}

}  // namespace
}  // namespace zi::mssql
