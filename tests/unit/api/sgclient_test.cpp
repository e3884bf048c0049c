/*
 * Checks the client that posts query texts and plans and gets identifiers back, first over HTTP
 * against a shared fake service and then at the level of its two codec functions. A call encodes
 * the samples, compacting each given plan into the body, sends one compressed POST and decodes the
 * answer into ids and counters. A failure on the way is returned in the result's error, so a test
 * must check ok() before it looks at the rest.
 */
#include "api/sgclient.h"

#include <gtest/gtest.h>

#include "fakes/serviceapi/fake_serviceapi.h"

namespace zi::api::sgclient {
namespace {

using nlohmann::json;

std::string RecordedHeader(const json& req, std::string_view name) {
  for (const auto& h : req["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), std::string(name).c_str()) == 0)
      return h[1].get<std::string>();
  }
  return "<none>";
}

// The fake outlives the single tests, while its state and the client are renewed before each one.
class SgClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new fakes::FakeServiceApi(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    fake_->Reset();
    client_ = NewClient("", fake_->HttpUrl() + "/gw",
                        std::make_shared<net::Transport>(net::TransportConfig{}));
  }
  static fakes::FakeServiceApi* fake_;
  std::unique_ptr<Client> client_;
};
fakes::FakeServiceApi* SgClientTest::fake_ = nullptr;

TEST_F(SgClientTest, SavesTextsAndReturnsIdentifiers) {
  // The three counters have different values, so a mix-up between them would show.
  fake_->SetRules(json::array(
      {{{"path", "/gw/v1/queries/samples"},
        {"json",
         {{"hashes", {"h1", "h2", "h3"}}, {"known", 4}, {"queued", 2}, {"overload", 1}}}}}));
  auto r = client_->Queries().SaveSamples(
      {{.Text = "SELECT 1"}, {.Text = "SELECT a < b & c"}, {.Text = "x", .KxSgID = "k"}});
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.ids, (std::vector<std::string>{"h1", "h2", "h3"}));
  EXPECT_EQ(r.known, 4);
  EXPECT_EQ(r.queued, 2);
  EXPECT_EQ(r.overload, 1);
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status_code, 200);

  auto reqs = fake_->Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  const json& req = reqs[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/gw/v1/queries/samples");
  EXPECT_TRUE(req["gzip"].get<bool>());
  // A sample without a plan sends null and an empty planErrMsg, but an empty KxSgID drops its
  // field.
  EXPECT_EQ(req["body"], R"([{"text":"SELECT 1","plan":null,"planErrMsg":""},)"
                         R"({"text":"SELECT a \u003c b \u0026 c","plan":null,"planErrMsg":""},)"
                         R"({"text":"x","plan":null,"planErrMsg":"","kxsgId":"k"}])");
  struct Header {
    const char* name;
    const char* want;
  } headers[] = {
      {"Authorization", "Bearer "},
      {"User-Agent", "sg-client/v0.1"},
      {"Content-Type", "application/json"},
      {"Content-Encoding", "gzip"},
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(RecordedHeader(req, h.name), h.want);
  }
}

// Whitespace is removed only outside strings, so the scan has to see that the escaped quote in s
// does not end the string. The number 2.50 keeps its written form, and the angle bracket inside a
// string is escaped.
TEST_F(SgClientTest, JsonPlanIsInsertedCompacted) {
  auto r = client_->Queries().SaveSamples(
      {{.Text = "q", .Plan = {" { \"op\" : [1, 2.50, \"a<b\"],\n \"s\": \"x \\\" y\" } "}}});
  ASSERT_TRUE(r.ok()) << r.error->message();
  auto reqs = fake_->Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"],
            R"([{"text":"q","plan":{"op":[1,2.50,"a\u003cb"],"s":"x \" y"},"planErrMsg":""}])");
}

// Plans must be JSON. The index in the message counts from zero, so sample 1 is the second one,
// and its bad plan stops the whole batch although the first sample is fine.
TEST_F(SgClientTest, XmlPlanFailsBeforeSending) {
  auto r = client_->Queries().SaveSamples(
      {{.Text = "ok", .Plan = {R"({"a":1})"}}, {.Text = "q", .Plan = {"<ShowPlanXML/>"}}});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->message().find("plan of sample 1"), std::string::npos) << r.error->message();
  EXPECT_FALSE(r.response.has_value());
  EXPECT_TRUE(fake_->Requests(0, 0.2).empty());
}

TEST_F(SgClientTest, FailuresAreReturned) {
  struct Case {
    const char* name;
    json rule;
    std::string error;
    // When false, the expected text only has to occur somewhere in the message.
    bool exact;
  } cases[] = {
      {"redirect", {{"redirect", "/elsewhere"}}, std::string(kRedirectError), false},
      {"status", {{"status", 500}}, "HTTP Status Code: 500 Internal Server Error", true},
      {"not found", {{"status", 404}, {"body", "nope"}}, "HTTP Status Code: 404 Not Found", true},
      {"bad answer",
       {{"json", {{"hashes", "h1"}}}},
       "json: cannot unmarshal string into value of type []client.SampleID",
       true},
      {"closed", {{"close", true}}, "EOF", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->Reset();
    // These rules name no path, so they apply to the sample request whatever its address.
    fake_->SetRules(json::array({c.rule}));
    // A fresh connection each time, so a dropped one is not retried.
    client_ = NewClient("", fake_->HttpUrl() + "/gw",
                        std::make_shared<net::Transport>(net::TransportConfig{}));
    auto r = client_->Queries().SaveSamples({{.Text = "SELECT 1"}});
    ASSERT_FALSE(r.ok());
    if (c.exact) {
      EXPECT_EQ(r.error->message(), c.error);
    } else {
      EXPECT_NE(r.error->message().find(c.error), std::string::npos) << r.error->message();
    }
    auto reqs = fake_->Requests(1);
    ASSERT_EQ(reqs.size(), 1u);  // a redirect target is never requested
    EXPECT_EQ(reqs[0]["path"], "/gw/v1/queries/samples");
  }
}

// The input must be exactly one JSON value: "1 2" is refused, and so are truncated text and XML. A
// backslash pair inside a string must not be taken as escaping the closing quote.
TEST(SgClientCodec, CompactJson) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: not JSON
  } cases[] = {
      {"null", "null"},        {" [ 1 , {\"a\" : \"b c\"} ] ", R"([1,{"a":"b c"}])"},
      {R"("\\" )", R"("\\")"}, {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"{\"a\":1", nullptr},   {"<x/>", nullptr},
      {"1 2", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = CompactJson(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// A null body or null hashes count as a valid answer without ids, whereas an empty body or a
// wrongly typed field is an error.
TEST(SgClientCodec, DecodeResponse) {
  struct Case {
    const char* body;
    bool ok;
    size_t ids;
  } cases[] = {
      {R"({"hashes":["a","b"],"known":1})", true, 2},
      {R"({"hashes":null})", true, 0},
      {"null", true, 0},
      {"", false, 0},
      {"[1]", false, 0},
      {R"({"hashes":[1]})", false, 0},
      {R"({"known":"x"})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeSaveSamplesResponse(c.body);
    // Must be fatal, because the ids are read below only on the strength of this match.
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->SampleIds.size(), c.ids);
    }
  }
}

}  // namespace
}  // namespace zi::api::sgclient
