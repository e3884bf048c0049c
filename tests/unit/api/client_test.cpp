/*
 * Runs the API client over real HTTP against a fake service and compares both ends: what the
 * service recorded and what the caller got back. SetRules decides how the fake answers a path, and
 * Requests returns what reached it. The suite shares one fake, so it is reset before each test,
 * while the client is new each time. Request and byte counters are compared as differences from an
 * earlier snapshot, because the process-wide ones carry over from test to test.
 */
#include "api/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/serviceapi/fake_serviceapi.h"

namespace zi::api {
namespace {

using namespace std::chrono_literals;

// HTTP header names ignore case, so the comparison does too. A missing header gives a marker text,
// which makes a failed comparison readable.
std::string RecordedHeader(const nlohmann::json& req, std::string_view name) {
  for (const auto& h : req["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), std::string(name).c_str()) == 0)
      return h[1].get<std::string>();
  }
  return "<none>";
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new fakes::FakeServiceApi(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    // The tests index the recorded requests from 0, so they depend on starting with an empty
    // record.
    fake_->Reset();
    // The client gets a transport of its own and so does not depend on the process-wide network
    // set-up. The base ends in "/api"; the client adds the "/v2" seen in the recorded paths.
    client_ = NewClient("tok123", fake_->HttpUrl() + "/api",
                        std::make_shared<net::Transport>(net::TransportConfig{}));
    client_->SetLog([this](const std::string& line) { warnings_.push_back(line); });
  }

  Outcome PostJson(std::string_view path, std::string json, Sink sink = Sink::None()) {
    return client_->Do("POST", path, {}, Body::Json(std::move(json)), sink);
  }

  static fakes::FakeServiceApi* fake_;
  std::shared_ptr<Client> client_;
  std::vector<std::string> warnings_;
};
fakes::FakeServiceApi* ClientTest::fake_ = nullptr;

// The parameters are given as b, then a, yet arrive sorted by key and form-encoded: "&" becomes
// %26 and the space becomes a plus sign. The recorded body is the unpacked JSON, while the gzip
// flag tells how it was sent.
TEST_F(ClientTest, HeadersUrlAndGzipBody) {
  auto out = client_->Do("POST", "/x/y", {{"b", "x y"}, {"a", "&"}}, Body::Json(R"({"k":"<v>"})"),
                         Sink::None());
  ASSERT_TRUE(out.ok()) << out.error->message();
  auto reqs = fake_->Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r["path"], "/api/v2/x/y");
  EXPECT_EQ(r["query"], "a=%26&b=x+y");
  EXPECT_TRUE(r["gzip"].get<bool>());
  EXPECT_EQ(r["body"], R"({"k":"<v>"})");
  const std::pair<std::string_view, std::string_view> headers[] = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer tok123"},
      {"User-Agent", "api-client/v0.2.4"},
      {"Content-Type", "application/json"},
      {"Content-Encoding", "gzip"},
  };
  for (const auto& [name, value] : headers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(RecordedHeader(r, name), value);
  }
}

// In read-only mode a POST is answered inside the client with a made-up 200, so callers carry on
// as usual. It neither reaches the service nor counts as a request, which is why the GET is the
// single recorded entry and adds 1.
TEST_F(ClientTest, ReadOnlyMutesWritesOnly) {
  client_->SetReadOnly(true);
  Stats before = client_->GetStats();
  auto post = PostJson("/events", "{}");
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(post.response->status_code, 200);
  EXPECT_EQ(post.response->status, "200 OK");
  EXPECT_EQ(client_->GetStats().requests, before.requests);
  auto get = client_->Do("GET", "/config", {}, Body::None(), Sink::None());
  ASSERT_TRUE(get.ok());
  auto reqs = fake_->Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(client_->GetStats().requests, before.requests + 1);
}

TEST_F(ClientTest, StatusAbove299) {
  fake_->SetRules({{{"path", "/api/v2/fail"}, {"status", 500}, {"body", "boom"}}});
  auto out = PostJson("/fail", R"({"a":"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"})");
  ASSERT_FALSE(out.ok());
  auto reqs = fake_->Requests(1);
  // The size in the message is that of the compressed body on the wire, not the length of the
  // JSON, so it is taken from what the service received.
  const int sent = reqs[0]["raw_length"].get<int>();
  EXPECT_EQ(out.error->message(), "HTTP Status Code: 500 Internal Server Error [sending " +
                                      std::to_string(sent) + " bytes]");
  // The response stays available beside the error, so a caller can still read the body. It is also
  // not logged as an unexpected payload.
  ASSERT_TRUE(out.response.has_value());
  EXPECT_EQ(out.response->body, "boom");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ClientTest, RedirectIsAnErrorAndNotFollowed) {
  fake_->SetRules({{{"path", "/api/v2/moved"}, {"redirect", fake_->HttpUrl() + "/api/v2/target"}}});
  auto out = PostJson("/moved", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error->message().find("api-client does not follow HTTP redirects"),
            std::string::npos);
  EXPECT_EQ(out.error->message(), "Post \"" + fake_->HttpUrl() +
                                      "/api/v2/moved\": api-client does not follow HTTP redirects");
  // The record holds the first path alone, which proves that the target was not asked.
  auto reqs = fake_->Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/v2/moved");
}

TEST_F(ClientTest, DecodingRules) {
  fake_->SetRules({
      {{"path", "/api/v2/nocontent"}, {"status", 204}},
      {{"path", "/api/v2/unknownlen"}, {"body", ""}, {"no_content_length", true}},
      {{"path", "/api/v2/blank"}, {"body", "  "}},
      {{"path", "/api/v2/map"}, {"json", {{"a", "1"}}}},
      {{"path", "/api/v2/bad"}, {"body", "[1]"}},
      {{"path", "/api/v2/badstatus"}, {"status", 404}, {"body", "not json"}},
  });
  struct Case {
    std::string path;
    std::string error;  // "" for success
    bool decoded;
  };
  // `decoded` tells whether the sink is called at all. A 204 skips it, but an empty body of
  // undeclared length does not. Two spaces hold no JSON value and give EOF. For the 404 the sink
  // runs and fails on the text, yet the status error is the one reported.
  const Case cases[] = {
      {"/nocontent", "", false},
      {"/unknownlen", "", true},
      {"/blank", "EOF", true},
      {"/map", "", true},
      {"/bad", "json: cannot unmarshal array into value of type map[string]string", true},
      {"/badstatus", "HTTP Status Code: 404 Not Found [sending 0 bytes]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The marker entry shows whether the map was replaced: it survives the 204, where the sink is
    // not called, and is gone after "/map".
    std::map<std::string, std::string> m = {{"untouched", "yes"}};
    bool called = false;
    auto sink = Sink::Json([&](std::string_view body) -> base::Result<void> {
      called = true;
      auto d = DecodeStringMap(body);
      if (!d) return std::unexpected(d.error());
      m = *d;
      return {};
    });
    auto out = client_->Do("GET", c.path, {}, Body::None(), sink);
    EXPECT_EQ(out.error ? out.error->message() : "", c.error);
    EXPECT_EQ(called, c.decoded);
    if (c.path == "/nocontent") {
      EXPECT_EQ(m, (std::map<std::string, std::string>{{"untouched", "yes"}}));
    }
    if (c.path == "/map") {
      EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}}));
    }
  }
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(ClientTest, UnexpectedPayloadWarning) {
  // The logged excerpt covers the first 50 bytes, while the bracketed number is the full size of
  // 79. "hello", four bytes shown as dots, a space, the 8 bytes of the quoted word and another
  // space make 19, which leaves room for 31 of the 60 z's. The accented letter is two bytes in
  // UTF-8 and so gives two of the dots.
  std::string body = "hello\x01\x7f\xc3\xa9 \"quoted\" " + std::string(60, 'z');
  fake_->SetRules({{{"path", "/api/v2/chatty"}, {"body", body}}});
  ASSERT_TRUE(PostJson("/chatty", "{}").ok());
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_EQ(warnings_[0], "POST /chatty unexpected payload[" + std::to_string(body.size()) +
                              "] \"hello.... \\\"quoted\\\" " + std::string(31, 'z') + "\"");
  // No logger: nothing to say, and nothing breaks.
  client_->SetLog(nullptr);
  EXPECT_TRUE(PostJson("/chatty", "{}").ok());
  EXPECT_EQ(warnings_.size(), 1u);
}

// Bytes are booked under the first path segment, and an empty path goes under "_". The GET has no
// body, so it raises the request count to 3 but adds no bytes to "queries".
TEST_F(ClientTest, StatisticsPerSegmentAndProcess) {
  Stats before = client_->GetStats();
  Stats global_before = GetStats();
  ASSERT_TRUE(PostJson("/queries/samples", R"([{"query":"1"}])").ok());
  ASSERT_TRUE(client_->Do("GET", "/queries/waits", {}, Body::None(), Sink::None()).ok());
  ASSERT_TRUE(PostJson("", "{}").ok());
  auto reqs = fake_->Requests(3);
  ASSERT_EQ(reqs.size(), 3u);
  const uint64_t samples = reqs[0]["raw_length"].get<uint64_t>();
  const uint64_t root = reqs[2]["raw_length"].get<uint64_t>();
  Stats after = client_->GetStats();
  EXPECT_EQ(after.requests, before.requests + 3);
  EXPECT_EQ(after.bytes_by_segment["queries"], before.bytes_by_segment["queries"] + samples);
  EXPECT_EQ(after.bytes_by_segment["_"], before.bytes_by_segment["_"] + root);
  EXPECT_EQ(after.bytes_total, before.bytes_total + samples + root);
  // The free function sums over the clients of the process, so its counters must grow by the same
  // amounts as this client's.
  Stats global_after = GetStats();
  EXPECT_EQ(global_after.requests, global_before.requests + 3);
  EXPECT_EQ(global_after.bytes_by_segment["queries"],
            global_before.bytes_by_segment["queries"] + samples);
}

TEST_F(ClientTest, CompressionLevel) {
  const std::string json = R"({"text":")" + std::string(2000, 'a') + R"("})";
  client_->SetCompressionLevel(0);
  ASSERT_TRUE(PostJson("/stored", json).ok());
  client_->SetCompressionLevel(9);
  ASSERT_TRUE(PostJson("/best", json).ok());
  auto reqs = fake_->Requests(2);
  // Level 0 stores without compressing, so 2000 letters stay above 2000 bytes; level 9 shrinks the
  // run to under 200. Both unpack to the same JSON.
  EXPECT_GT(reqs[0]["raw_length"].get<int>(), 2000);
  EXPECT_LT(reqs[1]["raw_length"].get<int>(), 200);
  EXPECT_EQ(reqs[0]["body"], json);
  EXPECT_EQ(reqs[1]["body"], json);

  // Gzip levels end at 9. The error comes back before anything is sent: the request count stands
  // still and the service still has two entries.
  client_->SetCompressionLevel(12);
  Stats before = client_->GetStats();
  auto out = PostJson("/never", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "gzip: invalid compression level: 12");
  EXPECT_EQ(client_->GetStats().requests, before.requests);
  EXPECT_EQ(fake_->Requests().size(), 2u);
}

TEST_F(ClientTest, TimeoutCancels) {
  fake_->SetRules({{{"path", "/api/v2/hang"}, {"hang", true}}});
  // The limit is kept short because the service does not answer this path, so the test lasts at
  // least this long.
  client_->SetTimeout(200ms);
  auto out = PostJson("/hang", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(),
            "Post \"" + fake_->HttpUrl() +
                "/api/v2/hang\": net/http: request canceled (Client.Timeout exceeded while "
                "awaiting headers)");
  // Lets go of the request the fake is still holding, so it is not left hanging for the tests that
  // follow.
  fake_->Release();
}

// Six threads send 5 requests each through one client, so exactly 30 must be counted; a lost
// update would show as a smaller number. Each thread uses its own first segment, which also
// exercises adding new keys to the byte table concurrently.
TEST_F(ClientTest, SharedByManyThreads) {
  fake_->SetRules({{{"path_prefix", "/api/v2/"}, {"status", 204}}});
  Stats before = client_->GetStats();
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  // Failures are counted and checked after the join, which keeps the assertions on the main
  // thread.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        auto out = client_->Do("POST", "/t" + std::to_string(t) + "/x", {}, Body::Json("[1]"),
                               Sink::None());
        if (!out.ok()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Stats after = client_->GetStats();
  EXPECT_EQ(after.requests, before.requests + kThreads * kEach);
  EXPECT_EQ(fake_->Requests(kThreads * kEach).size(), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; t++) EXPECT_GT(after.bytes_by_segment["t" + std::to_string(t)], 0u);
}

TEST(ClientDefaults, UsesTheDefaultTransportOfTheMoment) {
  // Created before the network set-up, as at start-up.
  auto client = NewClient("t", "http://127.0.0.1:1/api");
  // This client is inspected but sends nothing, so its address needs no listener.
  EXPECT_EQ(client->headers().at("Authorization"), "Bearer t");
  fakes::FakeServiceApi fake;
  auto moved = NewClient("t", fake.HttpUrl() + "/api");
  // The set-up runs after `moved` was created and before its first request. The request has to
  // succeed even so, which means that a client built early at start-up stays usable.
  ASSERT_TRUE(net::NetSetup("", false, false).has_value());
  auto out = moved->Do("GET", "/ping", {}, Body::None(), Sink::None());
  EXPECT_TRUE(out.ok()) << out.error->message();
}

}  // namespace
}  // namespace zi::api
