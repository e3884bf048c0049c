/*
 * Checks the processor that takes query tags, weeds out triples it has already seen and sends the
 * rest in batches, using a hand-driven clock and a fake service API. Tags go in through OnTag;
 * TickAfter then moves the clock, calls OnTick and picks up the metrics sample the tick may have
 * queued. A flush that is due hands the batch to the reporter and sends it to the API in the
 * background, so WaitIdle has to come before a check that needs the send to be over. The server is
 * shared by the suite and reset before each test, while clock, reporter and queue belong to one
 * test.
 */
#include "sampling/querytags.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fakes/serviceapi/fake_serviceapi.h"
#include "log/log.h"
#include "support/logtext.h"

namespace zi::sampling {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kPrefix = "agents.kx_mssql_metrics.querytag.";

// Keeps a copy of each reported list: the outer size tells how many flushes reported, an inner
// size how many queries one flush covered.
struct RecordingReporter : ResultReporter {
  void Report(const std::vector<api::Query>& q) override { reports.push_back(q); }
  std::vector<std::vector<api::Query>> reports;
};

using ::zi::testing::NoPid;

class QueryTagsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new fakes::FakeServiceApi(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    fake_->Reset();
    client_ = api::NewClient("tok", fake_->HttpUrl() + "/api",
                             std::make_shared<net::Transport>(net::TransportConfig{}));
  }

  // The processor gets raw pointers to fixture members, so it must be destroyed before the
  // fixture, as a local in the test body is.
  TagParams Params() {
    TagParams p;
    p.api = client_;
    p.reporter = &reporter_;
    p.agent = "kx-mssql-metrics";
    p.sample_queue = &samples_;
    p.host = 77;
    p.deny = {"uuid"};
    p.max_tag_slots = 10000;
    p.clock = &clock_;
    p.random = [] { return 0.5; };  // flush period 66 s
    return p;
  }

  std::unique_ptr<TagProcessor> Make(TagParams p) {
    auto r = NewTagProcessor(std::move(p));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }

  // Advances the clock and ticks; returns the metrics sample, if one was put.
  std::optional<telemetry::Sample> TickAfter(TagProcessor& tp, base::Duration d) {
    clock_.Advance(d);
    tp.OnTick(clock_.Now());
    // OnTick puts its sample before it returns, so a receive that does not wait is enough.
    return samples_.TryRecv();
  }

  // -1 stands for a metric missing from the sample, which keeps it apart from one present with
  // value 0.
  static double Metric(const telemetry::Sample& s, const std::string& suffix) {
    auto p = s.Points.Find(kPrefix + suffix);
    return p ? p->Value : -1;
  }

  static fakes::FakeServiceApi* fake_;
  std::shared_ptr<api::Client> client_;
  base::FakeClock clock_;
  RecordingReporter reporter_;
  base::Chan<telemetry::Sample> samples_{16};
};
fakes::FakeServiceApi* QueryTagsTest::fake_ = nullptr;

TEST_F(QueryTagsTest, SeenTagsAreCountedAndSentOnce) {
  auto tp = Make(Params());
  tp->OnTag({5, "app", "web"});
  tp->OnTag({5, "app", "web"});
  tp->OnTag({5, "app", "batch"});
  tp->OnTag({6, "db", "shop"});
  auto s = TickAfter(*tp, 1s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 77u);
  EXPECT_EQ(s->Timestamp, 1577836801u);
  // Four tags but three distinct triples: only the repeated 5/app/web counts as definitely seen.
  EXPECT_EQ(Metric(*s, "sketch.never_seen.tput"), 3);
  EXPECT_EQ(Metric(*s, "sketch.definitely_seen.tput"), 1);
  EXPECT_EQ(Metric(*s, "sketch.perhaps_seen.tput"), -1);  // zero counters are left out
  EXPECT_EQ(Metric(*s, "discarded.tput"), -1);
  for (const auto p : s->Points) EXPECT_EQ(p.Type, telemetry::kGauge) << p.Name;

  EXPECT_FALSE(TickAfter(*tp, 1s).has_value());  // counters were reset
  s = TickAfter(*tp, 60s);                       // past the first flush at 60 s
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Metric(*s, "new.tput"), 3);
  tp->WaitIdle();
  auto reqs = fake_->Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["path"], "/api/v2/queries");
  json body = json::parse(reqs[0]["body"].get<std::string>());
  // Triples are grouped by query, then by key, with values in arrival order: web before batch.
  EXPECT_EQ(body, json::parse(R"([
      {"id":"5","created":0,"type":"","digest":"","tags":{"app":["web","batch"]}},
      {"id":"6","created":0,"type":"","digest":"","tags":{"db":["shop"]}}])"));
  ASSERT_EQ(reporter_.reports.size(), 1u);
  EXPECT_EQ(reporter_.reports[0].size(), 2u);

  // The same triple later on: already seen, nothing more to send.
  tp->OnTag({5, "app", "web"});
  // This would be 1 if the flush had also cleared the memory of seen triples.
  EXPECT_EQ(tp->BatchCount(), 0u);
}

// A key on the allow list is kept even when it is denied too. Once the allow list has entries, a
// key missing from it is dropped; the deny list decides when the allow list is empty.
TEST_F(QueryTagsTest, AllowAndDenySets) {
  struct Case {
    const char* name;
    std::set<std::string> allow, deny;
    std::string key;
    bool kept;
  } cases[] = {
      {"no lists", {}, {}, "app", true},
      {"denied", {}, {"uuid"}, "uuid", false},
      {"allowed and denied", {"uuid"}, {"uuid"}, "uuid", true},
      {"not allowed", {"app"}, {}, "db", false},
      {"allowed", {"app"}, {"db"}, "app", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Params();
    p.allow = c.allow;
    // Replaces the uuid entry that Params sets, so a row is judged by its own lists alone.
    p.deny = c.deny;
    auto tp = Make(std::move(p));
    tp->OnTag({1, c.key, "v"});
    EXPECT_EQ(tp->BatchCount(), c.kept ? 1u : 0u);
  }
}

TEST_F(QueryTagsTest, BatchLimitDiscardsAndGrows) {
  auto tp = Make(Params());
  // The batch starts with room for 300 triples: values 0 to 299 fill it and value 300 is
  // discarded.
  for (int i = 0; i < 301; i++) tp->OnTag({1, "k", std::to_string(i)});
  EXPECT_EQ(tp->BatchCount(), 300u);
  auto s = TickAfter(*tp, 61s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Metric(*s, "discarded.tput"), 1);
  EXPECT_EQ(Metric(*s, "new.tput"), 300);
  EXPECT_EQ(tp->BatchLimit(), 345u);
  tp->WaitIdle();
  // It grows by 45 per flush up to 3000 and stays there.
  for (int flush = 0; flush < 70; flush++) {
    tp->OnTag({2, "n", std::to_string(flush)});
    // 67 s is past the 60 s period that a random value of 0.5 gives, so each round flushes.
    TickAfter(*tp, 67s);
    tp->WaitIdle();
  }
  // From 345 it takes (3000 - 345) / 45 = 59 more flushes to reach 3000, so 11 of the 70 rounds
  // run at the cap.
  EXPECT_EQ(tp->BatchLimit(), 3000u);
}

// The rows fit a period of 54 s + 12 s * r, so r = 0.25 gives 57 s. The first flush is due 60 s
// after creation whatever r is.
TEST_F(QueryTagsTest, FlushTimeIsJittered) {
  struct Case {
    double r;
    base::Duration period;
  } cases[] = {{0.0, 54s}, {0.5, 60s}, {0.25, 57s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r);
    auto p = Params();
    p.api = nullptr;
    p.random = [r = c.r] { return r; };
    auto tp = Make(std::move(p));
    EXPECT_EQ(tp->NextFlush(), clock_.Now() + 60s);
    tp->OnTag({1, "k", "v"});
    TickAfter(*tp, 60s);  // not past yet
    EXPECT_EQ(tp->BatchCount(), 1u);
    TickAfter(*tp, 1s);
    EXPECT_EQ(tp->BatchCount(), 0u);
    // The next flush is counted from the tick that flushed, at 61 s, not from the due time of 60
    // s.
    EXPECT_EQ(tp->NextFlush(), clock_.Now() + c.period);
  }
}

// One send runs at a time. While it hangs, a due flush keeps its batch and counts send_wait, then
// goes through on the first tick after the send ends, without waiting another full period.
TEST_F(QueryTagsTest, SendStillRunningReportsSendWait) {
  fake_->SetRules(json::array({{{"path", "/api/v2/queries"}, {"hang", true}, {"times", 1}}}));
  auto tp = Make(Params());
  tp->OnTag({1, "k", "a"});
  TickAfter(*tp, 61s);
  fake_->Requests(1);  // the send is now hanging
  tp->OnTag({1, "k", "b"});
  // The clock is now at 131 s; the second flush was due at 61 + 60 = 121 s.
  auto s = TickAfter(*tp, 70s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Metric(*s, "send_wait.tput"), 1);
  EXPECT_EQ(tp->BatchCount(), 1u);  // kept for later
  fake_->Release();
  // Without this wait the next tick could still find the first send running and put the flush off
  // again.
  tp->WaitIdle();
  s = TickAfter(*tp, 1s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Metric(*s, "new.tput"), 1);
  EXPECT_EQ(tp->BatchCount(), 0u);
  tp->WaitIdle();
  auto reqs = fake_->Requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(json::parse(reqs[1]["body"].get<std::string>())[0]["tags"]["k"], json({"b"}));
}

TEST_F(QueryTagsTest, QueryZeroIsCountedButNotSent) {
  auto tp = Make(Params());
  tp->OnTag({0, "app", "x"});
  tp->OnTag({9, "app", "y"});
  auto s = TickAfter(*tp, 61s);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(Metric(*s, "new.tput"), 2);
  EXPECT_EQ(Metric(*s, "sketch.never_seen.tput"), 2);
  tp->WaitIdle();
  auto reqs = fake_->Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  json body = json::parse(reqs[0]["body"].get<std::string>());
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["id"], "9");
}

// The reporter is called even when nothing goes to the API, and gets an empty list when the batch
// held only query 0.
TEST_F(QueryTagsTest, NothingSentWhenDryRunOrWithoutApiOrOnlyQueryZero) {
  struct Case {
    const char* name;
    bool dry_run;
    bool api;
    uint64_t query;
  } cases[] = {{"dry run", true, true, 3}, {"no api", false, false, 3}, {"only 0", false, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reporter_.reports.clear();
    auto p = Params();
    p.dry_run = c.dry_run;
    if (!c.api) p.api = nullptr;
    auto tp = Make(std::move(p));
    tp->OnTag({c.query, "app", c.name});
    TickAfter(*tp, 61s);
    ASSERT_EQ(reporter_.reports.size(), 1u);
    EXPECT_EQ(reporter_.reports[0].size(), c.query == 0 ? 0u : 1u);
    // The token came back at once: the next flush is not blocked.
    tp->OnTag({c.query, "app2", c.name});
    // The key app2 makes an unseen triple for this round. A send token still held would leave the
    // number of reports at 1.
    TickAfter(*tp, 67s);
    EXPECT_EQ(reporter_.reports.size(), 2u);
  }
  EXPECT_TRUE(fake_->Requests(0, 0.2).empty());
}

TEST_F(QueryTagsTest, NoMetricsWithoutSampleQueue) {
  auto p = Params();
  p.sample_queue = nullptr;
  p.api = nullptr;
  auto tp = Make(std::move(p));
  tp->OnTag({1, "a", "b"});
  TickAfter(*tp, 61s);
  EXPECT_EQ(tp->BatchCount(), 0u);
  EXPECT_EQ(samples_.Len(), 0u);
}

TEST_F(QueryTagsTest, SendFailuresAreLogged) {
  log::ScopedCapture capture;
  fake_->SetRules(json::array({{{"path", "/api/v2/queries"}, {"status", 503}}}));
  // Called directly, without a processor, so the log can be read as soon as it returns.
  SendTags({api::Query{.id = 1}}, *client_);
  const std::string text = NoPid(capture.Text());
  EXPECT_NE(text.find("[WARN] can't update tags:HTTP Status Code: 503 Service Unavailable "
                      "[sending "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[WARN] can't update tags: HTTP503\n"), std::string::npos) << text;
}

TEST_F(QueryTagsTest, ResultLoggerLine) {
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kDebug);
  ResultLogger().Report({api::Query{.id = 1}, api::Query{.id = 2}});
  EXPECT_EQ(NoPid(capture.Text()), "[DEBUG] Sent tags for 2 queries\n");
}

// No tick is sent, so no flush can empty the batch before it is counted after the join.
TEST_F(QueryTagsTest, LoopEndsWhenEitherQueueCloses) {
  for (bool close_tags : {true, false}) {
    SCOPED_TRACE(close_tags);
    auto p = Params();
    p.api = nullptr;
    auto tp = Make(std::move(p));
    base::Chan<QueryTag> tags(8);
    base::Chan<base::Time> ticks(1);
    ASSERT_TRUE(tags.Send({4, "k", "v"}));
    std::thread loop([&] { ProcessTags(*tp, tags, ticks); });
    (close_tags ? static_cast<base::ChanBase&>(tags) : ticks).Close();
    loop.join();
    EXPECT_EQ(tp->BatchCount(), 1u);  // the waiting tag was taken before the end
  }
}

// The accepted range is 1 to 1000000, both ends included.
TEST(QueryTagsParams, MaxTagSlots) {
  struct Case {
    int64_t slots;
    bool ok;
  } cases[] = {{0, false}, {-3, false}, {1, true}, {1000000, true}, {1000001, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slots);
    TagParams p;
    p.max_tag_slots = c.slots;
    auto r = NewTagProcessor(std::move(p));
    // Ends the test on a mismatch, so error() is read only when there is one.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(
          r.error().message().starts_with("invalid max-tag-slots " + std::to_string(c.slots)));
    }
  }
}

}  // namespace
}  // namespace zi::sampling
