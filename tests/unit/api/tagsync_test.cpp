/*
 * Checks how the tag syncer cleans tags, merges those of several sources and sends them to a fake
 * HTTP server. A typical test registers a source, queues a payload, closes the queue and calls
 * WaitSources before Sync, so that the tags are in place when the pass runs. The loop test sends a
 * tick through the fake subscriber instead of calling Sync. The server is shared by the suite and
 * reset before a test, while client and subscriber are made anew.
 */
#include "api/tagsync.h"

#include <gtest/gtest.h>

#include "fakes/serviceapi/fake_serviceapi.h"
#include "log/log.h"
#include "support/fake_subscriber.h"
#include "support/logtext.h"

namespace zi::api::tagsync {
namespace {

using api::Tag;
using nlohmann::json;

// A subscription under the syncer's name, whose ticks the test delivers.
struct FakeSubscriber : ::zi::testing::FakeSubscriber {
  FakeSubscriber() : ::zi::testing::FakeSubscriber("TagSyncer") {}
};

using ::zi::testing::NoPid;

// Characters are replaced first and equal keys merged afterwards: "a b"=1 and "a_b"=2 meet as a_b,
// and the greater value, 2, wins. An empty key is dropped, but a key made only of replaced
// characters stays. A whole UTF-8 sequence gives one underscore, while bytes that form no valid
// sequence give one each.
TEST(CleanupTest, Cases) {
  using V = std::vector<Tag>;
  struct Case {
    const char* name;
    V in;
    V want;
  } cases[] = {
      {"kept as is",
       {{"env:prod", ""}, {"a.b,c#d-e_F9", "x"}},
       {{"a.b,c#d-e_F9", "x"}, {"env:prod", ""}}},
      {"space", {{"team a", "b c"}}, {{"team_a", "b_c"}}},
      {"multi-byte counts as one",
       {{"caf\xc3\xa9",
         "\xe2\x82\xac"
         "5"},
        {"\xf0\x9f\x98\x80x", ""}},
       {{"_x", ""}, {"caf_", "_5"}}},
      {"invalid bytes one each", {{"a\xff\xfe", ""}}, {{"a__", ""}}},
      {"only replaced characters", {{"$%", "v"}}, {{"__", "v"}}},
      {"empty key dropped", {{"", "v"}, {"k", "v"}}, {{"k", "v"}}},
      {"greatest value wins", {{"role", "db"}, {"role", "app"}}, {{"role", "db"}}},
      {"empty value loses", {{"role", ""}, {"role", "a"}, {"role", ""}}, {{"role", "a"}}},
      {"keys collapse after cleaning", {{"a b", "1"}, {"a_b", "2"}}, {{"a_b", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CleanupTagNameValue(c.in);
    // The result is compared by position because it comes out sorted by key. A wrong size stops
    // here, before an index could run past the end of either list.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].key, c.want[i].key);
      EXPECT_EQ(got[i].value, c.want[i].value);
    }
  }
}

class TagSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new fakes::FakeServiceApi(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    fake_->Reset();
    client_ = api::NewClient("tok", fake_->HttpUrl() + "/api",
                             std::make_shared<net::Transport>(net::TransportConfig{}));
    sub_ = std::make_shared<FakeSubscriber>();
  }
  std::unique_ptr<TagSyncer> Make(std::string mode) {
    return NewSyncer(99, sub_, client_, std::move(mode));
  }
  // Gives a new source one payload and closes its queue to mark that nothing more follows. Tests
  // that use it check the additions, not the removal entry.
  static void Feed(Syncer& s, const std::string& name, std::vector<Tag> add) {
    auto& q = s.AddSource(name);
    api::TagsPayload p;
    p.additions = std::move(add);
    p.removals = std::vector<std::string>{"ignored"};
    q.Send(std::move(p));
    q.Close();
  }
  static fakes::FakeServiceApi* fake_;
  std::shared_ptr<api::Client> client_;
  std::shared_ptr<FakeSubscriber> sub_;
};
fakes::FakeServiceApi* TagSyncTest::fake_ = nullptr;

// An empty mode behaves as merge: both send null removals, whereas mirror asks for the removal of
// "*".
TEST_F(TagSyncTest, HostTagsInBothModes) {
  struct Case {
    const char* mode;
    const char* removals;
  } cases[] = {{"mirror", R"(["*"])"}, {"merge", "null"}, {"", "null"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fake_->Reset();
    sub_ = std::make_shared<FakeSubscriber>();
    log::ScopedCapture capture;
    auto s = Make(c.mode);
    // Once a minute, the first push a whole period after start.
    EXPECT_EQ(sub_->period_, 60);
    EXPECT_EQ(sub_->offset_, 0);
    AddHostTags(*s, {"env:prod", "team a"});
    s->WaitSources();
    s->Sync();
    s->Sync();  // unchanged: not sent again
    auto reqs = fake_->Requests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "PUT");
    EXPECT_EQ(reqs[0]["path"], "/api/v2/hosts/99/tags");
    EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>()),
              json::parse(std::string(R"({"additions":[{"key":"env:prod","value":""},)") +
                          R"({"key":"team_a","value":""}],"removals":)" + c.removals + "}"));
    const std::string text = NoPid(capture.Text());
    // The first line logs the tags as given, the second as sent. An empty value leaves a space
    // before the closing brace.
    EXPECT_NE(text.find("[INFO] Host tagged as: [env:prod team a]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[INFO] updated tags to [{env:prod } {team_a }]\n"), std::string::npos)
        << text;
  }
}

// Even in mirror mode, whose requests carry a removal of "*", a pass with no tags from either
// source sends nothing.
TEST_F(TagSyncTest, NoTagsNoRequest) {
  auto s = Make("mirror");
  AddHostTags(*s, {});
  Feed(*s, "Empty", {});
  s->WaitSources();
  s->Sync();
  EXPECT_TRUE(fake_->Requests(0, 0.2).empty());
}

TEST_F(TagSyncTest, MirrorWaitsForEverySource) {
  auto s = Make("mirror");
  Feed(*s, "A", {{"a", "1"}});
  s->WaitSources();
  // B is registered by hand rather than through Feed, so that its queue stays open and empty
  // during the first pass.
  auto& b = s->AddSource("B");
  s->Sync();  // B has no tags yet
  EXPECT_TRUE(fake_->Requests(0, 0.2).empty());
  api::TagsPayload p;
  // B repeats key a with the smaller value "0", so the merged set keeps "1" from A: the greatest
  // value wins across sources too.
  p.additions = std::vector<Tag>{{"b", "2"}, {"a", "0"}};
  b.Send(std::move(p));
  b.Close();
  s->WaitSources();
  s->Sync();
  auto reqs = fake_->Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::parse(reqs[0]["body"].get<std::string>())["additions"],
            json::parse(R"([{"key":"a","value":"1"},{"key":"b","value":"2"}])"));
}

// A 202 counts as a failure just like a 500. A failed set isn't remembered as sent, so four passes
// give three requests: the failed one, its retry, and the one with b added; the third pass finds
// nothing new.
TEST_F(TagSyncTest, FailedUpdateIsRetriedOnTheNextPassAndChangesAreSent) {
  struct Case {
    const char* name;
    json rule;
    const char* warning;
  } cases[] = {
      {"server error",
       {{"status", 500}, {"times", 1}},
       "[WARN] can't update tags:HTTP Status Code: 500 Internal Server Error"},
      {"unexpected status", {{"status", 202}, {"times", 1}}, "[WARN] can't update tags: HTTP202\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    sub_ = std::make_shared<FakeSubscriber>();
    log::ScopedCapture capture;
    fake_->SetRules(json::array({c.rule}));
    auto s = Make("merge");
    Feed(*s, "A", {{"a", "1"}});
    s->WaitSources();
    s->Sync();  // fails
    s->Sync();  // the same set again: retried, succeeds
    s->Sync();  // sent: not repeated
    Feed(*s, "B", {{"b", "2"}});
    s->WaitSources();
    s->Sync();  // changed: sent
    auto reqs = fake_->Requests(3);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(reqs[0]["body"], reqs[1]["body"]);
    EXPECT_EQ(json::parse(reqs[1]["body"].get<std::string>())["additions"],
              json::parse(R"([{"key":"a","value":"1"}])"));
    EXPECT_EQ(json::parse(reqs[2]["body"].get<std::string>())["additions"].size(), 2u);
    const std::string text = NoPid(capture.Text());
    EXPECT_NE(text.find(c.warning), std::string::npos) << text;
    EXPECT_NE(text.find("[INFO] updated tags to [{a 1}]\n"), std::string::npos) << text;
  }
}

TEST_F(TagSyncTest, LoopRunsOnTicksAndUnsubscribes) {
  auto s = Make("merge");
  AddHostTags(*s, {"x"});
  s->WaitSources();
  ASSERT_TRUE(sub_->C().Send(base::Time{}));
  // The pass runs on the loop's own thread, so its request is awaited before the channel is
  // closed, which ends the loop.
  auto reqs = fake_->Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  sub_->C().Close();
  s->WaitLoop();
  EXPECT_TRUE(sub_->unsubscribed_.load());
}

TEST_F(TagSyncTest, DuplicateSourceIsFatal) {
  // The threadsafe style runs the test again in a new process instead of carrying on in a forked
  // copy, which matters when threads are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto s = Make("merge");
        s->AddSource("HostTags");
        s->AddSource("HostTags");
      },
      ::testing::ExitedWithCode(1), "tag source HostTags already registered: true");
}

}  // namespace
}  // namespace zi::api::tagsync
