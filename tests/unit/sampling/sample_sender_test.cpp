// The query-sample sender: the privacy settings applied to each sample, the
// security-gateway step, and the sender task on a hand-driven tick queue
// against the test service API (which also plays the gateway).
#include "sampling/sample_sender.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fakes/serviceapi/fake_serviceapi.h"
#include "log/log.h"
#include "net/http.h"
#include "sampling/delivery_settings.h"
#include "support/base64.h"
#include "support/fake_subscriber.h"
#include "support/logtext.h"

namespace zi::sampling {
namespace {

using nlohmann::json;

// Marks the sample as truncated so that tests can see when PrepareSample clears the flag.
api::QuerySample Sample(uint64_t id, std::optional<std::string> text,
                        std::optional<std::string> plan = std::nullopt) {
  api::QuerySample s;
  s.query = id;
  s.text = std::move(text);
  s.plan = std::move(plan);
  s.truncated = true;
  return s;
}

// Delivery settings are changed through free functions and outlive a test, so they are reset on
// both sides to keep one test's switches out of the next.
class SettingsReset : public ::testing::Test {
 protected:
  void SetUp() override { ResetDeliverySettings(); }
  void TearDown() override { ResetDeliverySettings(); }
};

using PrepareTest = SettingsReset;

// PrepareSample edits the sample in place and returns whether it is kept. The dynamic switch
// overrides both sampling off and text off, and a listed query overrides text off. With a comment
// pattern set, only comments are left of the text.
TEST_F(PrepareTest, PrivacySettings) {
  // Put on the text whitelist for each row, though only one row uses this id; the plain "text off"
  // row shows that other queries stay withheld.
  constexpr uint64_t kListed = 0x0123456789abcdef;
  const std::string plan = "<ShowPlanXML StatementText='SELECT secret'/>";
  struct Case {
    std::string what;
    SenderParams p;
    bool dyn;
    std::string comment_pattern;
    api::QuerySample in;
    bool kept;
    // The expected result. With the pattern app=[a-z]+, the comment holding app=web is kept. A
    // comment with app=42 does not match and gives comments-mismatch, while a text without a
    // comment gives comments-empty.
    std::optional<std::string> text;
    std::string reason;
    bool has_plan;
    // Stays true only where the whole text is delivered; a text withheld or cut down to comments
    // is no longer marked as truncated.
    bool truncated;
  } cases[] = {
      {"plain", {}, false, "", Sample(1, "SELECT 1", plan), true, "SELECT 1", "", true, true},
      {"sampling off", {.disable_sampling = true}, false, "", Sample(1, "SELECT 1"), false},
      {"sampling off, dynamic switch on",
       {.disable_sampling = true},
       true,
       "",
       Sample(1, "SELECT 1", plan),
       true,
       "SELECT 1",
       "",
       true,
       true},
      {"text off: text and plan withheld",
       {.disable_sampling_text = true},
       false,
       "",
       Sample(1, "SELECT 1", plan),
       true,
       std::nullopt,
       "text-disabled",
       false,
       false},
      {"text off, listed query",
       {.disable_sampling_text = true},
       false,
       "",
       Sample(kListed, "SELECT 1", plan),
       true,
       "SELECT 1",
       "",
       true,
       true},
      {"text off, dynamic switch on",
       {.disable_sampling_text = true},
       true,
       "",
       Sample(1, "SELECT 1", plan),
       true,
       "SELECT 1",
       "",
       true,
       true},
      {"empty comment text",
       {},
       false,
       "",
       Sample(1, "/**/", plan),
       true,
       std::nullopt,
       "text-empty",
       true,
       false},
      {"no text",
       {},
       false,
       "",
       Sample(1, std::nullopt),
       true,
       std::nullopt,
       "text-empty",
       false,
       false},
      {"all comments",
       {},
       false,
       "*",
       Sample(1, "SELECT 1 /* app=web */", plan),
       true,
       "/*  app=web */",
       "",
       false,
       false},
      {"the matching comment",
       {},
       false,
       "app=[a-z]+",
       Sample(1, "SELECT 1 /* app=web */", plan),
       true,
       "/* app=web */",
       "",
       false,
       false},
      {"no comments",
       {},
       false,
       "app=[a-z]+",
       Sample(1, "SELECT 1", plan),
       true,
       std::nullopt,
       "comments-empty",
       false,
       false},
      {"comments that do not match",
       {},
       false,
       "app=[a-z]+",
       Sample(1, "SELECT 1 /* app=42 */", plan),
       true,
       std::nullopt,
       "comments-mismatch",
       false,
       false},
  };
  for (Case& c : cases) {
    // Otherwise the switch and pattern of the previous row would carry over.
    ResetDeliverySettings();
    AddSampleTextWhitelist(kListed);
    SetDynSampleText(c.dyn);
    ASSERT_TRUE(SetQueryCommentPattern(c.comment_pattern).has_value());
    api::QuerySample s = c.in;
    EXPECT_EQ(PrepareSample(s, c.p), c.kept) << c.what;
    // Rows for dropped samples leave the remaining fields unset, so there is nothing to compare.
    if (!c.kept) continue;
    EXPECT_EQ(s.text, c.text) << c.what;
    EXPECT_EQ(s.text_empty_reason, c.reason) << c.what;
    EXPECT_EQ(s.plan.has_value(), c.has_plan) << c.what;
    EXPECT_EQ(s.truncated, c.truncated) << c.what;
  }
}

// A reason already on the sample is not overwritten with text-empty.
TEST_F(PrepareTest, EarlierReasonStaysForEmptyText) {
  api::QuerySample s = Sample(1, "");
  s.text_empty_reason = "earlier";
  ASSERT_TRUE(PrepareSample(s, {}));
  EXPECT_EQ(s.text_empty_reason, "earlier");
}

// The first pattern must match and the second must not. The last row matches both and is dropped,
// so the second one wins.
TEST_F(PrepareTest, PatternFilterDecides) {
  auto pattern = filter::pattern::New("orders", "secret");
  ASSERT_TRUE(pattern.has_value());
  SenderParams p{.pattern = *pattern};
  struct Case {
    std::string text;
    bool kept;
  } cases[] = {{"SELECT * FROM orders", true},
               {"SELECT * FROM items", false},
               {"SELECT secret FROM orders", false}};
  for (const Case& c : cases) {
    api::QuerySample s = Sample(1, c.text);
    EXPECT_EQ(PrepareSample(s, p), c.kept) << c.text;
  }
}

// Each call takes at most one sample from the queue. The open flag turns false only when the queue
// is both closed and drained, and more tells the caller to ask again although it got no sample.
TEST_F(PrepareTest, TryGetSample) {
  base::Chan<api::QuerySample> q(4);
  SenderParams off{.disable_sampling = true};
  Taken t = TryGetSample(q, {});
  EXPECT_FALSE(t.sample);
  EXPECT_TRUE(t.open);
  EXPECT_FALSE(t.more);
  ASSERT_TRUE(q.TrySend(Sample(1, "SELECT 1")));
  t = TryGetSample(q, off);  // dropped, but more may wait
  EXPECT_FALSE(t.sample);
  EXPECT_TRUE(t.open);
  EXPECT_TRUE(t.more);
  ASSERT_TRUE(q.TrySend(Sample(2, "SELECT 2")));
  // Closed with sample 2 still inside, so the next two calls tell "closed" apart from "closed and
  // drained".
  q.Close();
  t = TryGetSample(q, {});  // what was queued before the close still comes
  ASSERT_TRUE(t.sample);
  EXPECT_EQ(t.sample->query, 2u);
  t = TryGetSample(q, {});
  EXPECT_FALSE(t.sample);
  EXPECT_FALSE(t.open);
}

// One fake server plays both ends, under /api and /sg, so its request list holds gateway and API
// calls together.
class SenderTest : public SettingsReset {
 protected:
  static void SetUpTestSuite() { fake_ = new fakes::FakeServiceApi(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    // This override replaces the base SetUp, which must still run to reset the delivery settings;
    // TearDown is inherited.
    SettingsReset::SetUp();
    fake_->Reset();
    auto transport = std::make_shared<net::Transport>(net::TransportConfig{});
    p_.api = api::NewClient("tok", fake_->HttpUrl() + "/api", transport);
    gateway_ = api::sgclient::NewClient("", fake_->HttpUrl() + "/sg", transport);
  }

  // Picks out one end's requests by path prefix and returns their parsed bodies in the order of
  // the request list.
  static std::vector<json> Posted(const json& requests, std::string_view prefix) {
    std::vector<json> out;
    for (const auto& r : requests) {
      if (!r["path"].get<std::string>().starts_with(prefix)) continue;
      EXPECT_EQ(r["method"], "POST");
      out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }

  static fakes::FakeServiceApi* fake_;
  SenderParams p_;
  std::shared_ptr<api::sgclient::Client> gateway_;
  // Members are built in declaration order. The table takes the clock and state_ comes from the
  // table, so these three must stay in this order.
  base::FakeClock clock_;
  health::checkin::Table table_{clock_};
  std::shared_ptr<health::checkin::State> state_ =
      table_.StartWithTimeout(kSampleSenderName, base::Duration(0));
};
fakes::FakeServiceApi* SenderTest::fake_ = nullptr;

TEST_F(SenderTest, GatewayReferencesReplaceTexts) {
  fake_->SetRules({{{"path", "/sg/v1/queries/samples"},
                    {"json", {{"hashes", {"h1", "h2"}}, {"known", 0}, {"queued", 2}}}}});
  // Sample 2 has neither text nor plan, so the gateway gets two records and its hashes belong to
  // samples 1 and 3. Matching hashes to the batch by plain index would give h2 to sample 2.
  std::vector<api::QuerySample> batch = {Sample(1, "SELECT 1", "{\"p\":1}"),
                                         Sample(2, std::nullopt), Sample(3, "SELECT 3")};
  PreProcessSecGwSamples(batch, *gateway_);
  // The text becomes "KXSG:" plus the hash, and the plan is taken out because it went to the
  // gateway with the text.
  EXPECT_EQ(batch[0].text, "KXSG:h1");
  EXPECT_FALSE(batch[0].plan);
  EXPECT_EQ(batch[1].text, std::nullopt);  // nothing to move: not sent to the gateway
  EXPECT_EQ(batch[2].text, "KXSG:h2");
  auto sent = Posted(fake_->Requests(1), "/sg/");
  ASSERT_EQ(sent.size(), 1u);
  // The plan is embedded as JSON, not as a string, so it has to parse; a missing plan is sent as
  // null.
  EXPECT_EQ(sent[0], json::parse(R"([{"text":"SELECT 1","plan":{"p":1},"planErrMsg":""},
                                      {"text":"SELECT 3","plan":null,"planErrMsg":""}])"));
}

// All or nothing: a gateway that fails, or answers two references for
// three records, leaves every moved text and plan out of the post.
TEST_F(SenderTest, GatewayFailureSendsNoText) {
  struct Case {
    std::string what;
    json rule;
    // The brackets hold the records to move and the references received: 3/2 when one is short,
    // 3/0 when there are none.
    std::string warning;  // the start of the warning line
    std::string plan = "{\"x\":1}";
    // The broken plan fails before the gateway is called, so that row expects only the API's
    // request.
    size_t requests = 2;  // the gateway's and the service API's
  } cases[] = {
      {"two references for three records",
       {{"path", "/sg/v1/queries/samples"}, {"json", {{"hashes", {"h1", "h2"}}}}},
       "[WARN] SG SaveSamples failed [3/2]: <nil>"},
      {"an error status",
       {{"path", "/sg/v1/queries/samples"}, {"status", 503}},
       "[WARN] SG SaveSamples failed [3/0]: HTTP Status Code: 503 Service Unavailable"},
      // The parser's message would quote the plan's bytes.
      {"a plan that is not JSON",
       {{"path", "/sg/v1/queries/samples"}, {"json", {{"hashes", {"h1", "h2", "h3"}}}}},
       "[WARN] SG SaveSamples failed [3/0]: json: error encoding plan of sample 0",
       "[\"secret_plan",
       1},
  };
  for (const Case& c : cases) {
    // Clears the requests and the rule of the previous row, so the expected request count starts
    // from zero.
    fake_->Reset();
    fake_->SetRules(json::array({c.rule}));
    log::ScopedCapture capture;
    base::Chan<api::QuerySample> q(8);
    for (uint64_t id : {1, 2, 3}) {
      ASSERT_TRUE(q.TrySend(Sample(id, "SELECT secret_" + std::to_string(id), c.plan)));
    }
    // All three samples are queued and the queue is closed before the sender starts. They
    // therefore go out as one batch and the sender returns without the ticker being closed.
    q.Close();
    zi::testing::FakeSubscriber sub{std::string(kSampleSenderName)};
    ASSERT_TRUE(sub.C().TrySend(base::Time()));
    p_.gateway = gateway_;
    std::thread t([&] { SendQuerySamplesToAPI(q, sub, *state_, p_); });
    t.join();
    auto requests = fake_->Requests(c.requests);
    auto posted = Posted(requests, "/api/");
    ASSERT_EQ(posted.size(), 1u) << c.what;
    ASSERT_EQ(posted[0].size(), 3u) << c.what;
    // The samples themselves are still posted. A withheld text is written as null, while a
    // withheld plan has no key at all.
    for (const auto& s : posted[0]) {
      EXPECT_TRUE(s["text"].is_null()) << c.what << " " << s.dump();
      EXPECT_FALSE(s.contains("plan")) << c.what;
    }
    EXPECT_EQ(requests.dump().find("secret_", requests.dump().find("/api/")), std::string::npos)
        << c.what;
    auto lines = zi::testing::BareLines(capture.Lines());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with(c.warning); }))
        << c.what << ": " << capture.Text();
    // The texts and the broken plan all contain "secret_", so this catches a log line that quotes
    // either.
    EXPECT_EQ(capture.Text().find("secret_"), std::string::npos) << c.what;
  }
}

// The task: a tick sends what waits, in order and prepared; a failed post
// marks the state and drops the batch; after the tick queue closes the
// sender leaves the ticker and still delivers what is queued until the
// queue closes.
TEST_F(SenderTest, BatchesPerTickAndDrainsAtShutdown) {
  // With times set to 1 only the first post gets the 500; the later ones succeed and bring the
  // state back to OK.
  fake_->SetRules({{{"path", "/api/v2/queries/samples"}, {"status", 500}, {"times", 1}}});
  log::ScopedCapture capture;
  base::Chan<api::QuerySample> q(256);
  zi::testing::FakeSubscriber sub{std::string(kSampleSenderName)};
  // Leaves a visible mark on prepared samples: a null text with the reason text-disabled, checked
  // below.
  p_.disable_sampling_text = true;
  std::thread t([&] { SendQuerySamplesToAPI(q, sub, *state_, p_); });

  // The sender runs on its own thread, so the test polls the captured log to learn that the failed
  // round is over.
  auto warned = [&] {
    for (const auto& l : zi::testing::BareLines(capture.Lines())) {
      if (l.starts_with("[WARN] error sending 1 samples to API: ")) return true;
    }
    return false;
  };
  ASSERT_TRUE(q.TrySend(Sample(9, "SELECT lost")));
  // The sample is queued before the tick, so the round that the tick starts finds it waiting.
  ASSERT_TRUE(sub.C().Send(base::Time()));
  // The failed round's last word is its warning, after the state changed.
  while (!warned()) std::this_thread::yield();
  EXPECT_EQ(state_->Get(), "Error");

  // Both wait before the next tick, so they go together.
  ASSERT_TRUE(q.TrySend(Sample(1, "SELECT 1")));
  ASSERT_TRUE(q.TrySend(Sample(2, "SELECT 2")));
  ASSERT_TRUE(sub.C().Send(base::Time()));
  (void)fake_->Requests(2);
  // The second post has been asked for above, so samples 1 and 2 went out on their tick and not in
  // the drain at shutdown.
  sub.C().Close();
  // The sender leaves the ticker (the ticker finishes only then) and waits
  // on the queue instead.
  while (!sub.unsubscribed_) std::this_thread::yield();
  // Queued after the ticks stopped, before the queue closed.
  ASSERT_TRUE(q.Send(Sample(3, "SELECT 3")));
  // Closing the queue is what ends the sender now; without it the join would not return.
  q.Close();
  t.join();
  EXPECT_EQ(state_->Get(), "OK");

  std::vector<std::vector<uint64_t>> ids;
  for (const auto& batch : Posted(fake_->Requests(3), "/api/")) {
    std::vector<uint64_t> b;
    for (const auto& s : batch) {
      // Query ids are posted as strings, so they are parsed back to numbers here.
      b.push_back(std::stoull(s["query"].get<std::string>()));
      EXPECT_TRUE(s["text"].is_null());
      EXPECT_EQ(s["textEmptyReason"], "text-disabled");
    }
    ids.push_back(b);
  }
  // Sample 9 shows up once: it was posted, refused and not tried again with the next batch.
  EXPECT_EQ(ids, (std::vector<std::vector<uint64_t>>{{9}, {1, 2}, {3}}));
  auto lines = zi::testing::BareLines(capture.Lines());
  auto has = [&](const std::string& l) {
    return std::find(lines.begin(), lines.end(), l) != lines.end();
  };
  EXPECT_TRUE(has("[INFO] Samples channel closed, exiting SendQuerySamplesToAPI"));
  // Only delivered samples count: 1, 2 and 3, in the bundles {1, 2} and {3}. The lost sample 9 is
  // in neither number.
  EXPECT_TRUE(has("[INFO] sent 3 query samples (2 bundles) to API"));
}

TEST_F(SenderTest, TextsReachTheApiWhenAllowed) {
  base::Chan<api::QuerySample> q(4);
  ASSERT_TRUE(q.TrySend(Sample(5, "SELECT x FROM t", "<plan/>")));
  q.Close();
  zi::testing::FakeSubscriber sub{std::string(kSampleSenderName)};
  // With the queue and the ticker both closed beforehand, the sender delivers what is queued and
  // returns, so it can run on the test's own thread.
  sub.C().Close();
  SendQuerySamplesToAPI(q, sub, *state_, p_);
  auto posted = Posted(fake_->Requests(1), "/api/");
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_EQ(posted[0].size(), 1u);
  // The text is posted in Base64 and the plan as it is. This test sets no gateway, so the text
  // itself arrives and not a reference.
  EXPECT_EQ(zi::testing::Base64Decode(posted[0][0]["text"].get<std::string>()), "SELECT x FROM t");
  EXPECT_EQ(posted[0][0]["plan"], "<plan/>");
}

}  // namespace
}  // namespace zi::sampling
