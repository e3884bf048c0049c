/*
 * Calls the API client's endpoint methods against a fake HTTP service and checks what went over
 * the wire and what came back. The fixture shares one fake between its tests and gives each test a
 * new client whose base URL ends in "/api". A test may first load rules that shape the fake's
 * answers, then calls an endpoint, and then reads the recorded requests as JSON. Rules and
 * recordings live in the shared fake, so it must be reset before a test, or a table case, counts
 * requests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "api/client.h"
#include "fakes/serviceapi/fake_serviceapi.h"

namespace zi::api {
namespace {

using namespace std::chrono_literals;

std::string RecordedHeader(const nlohmann::json& req, std::string_view name) {
  for (const auto& h : req["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), std::string(name).c_str()) == 0)
      return h[1].get<std::string>();
  }
  return "<none>";
}

// Gathers six bits per character and emits a byte once eight are there. For "AQI=" the values are
// 0, 16 and 8: after two characters 12 bits are held and the top eight give 0x01, after the third
// 10 bits are held and give 0x02, and the last two bits are dropped at the padding. The input must
// hold only alphabet characters before the padding.
std::string base64_decode(const std::string& in) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    acc = acc << 6 | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already emitted stay in the upper part of acc, so the mask is needed to keep them out
      // of the next byte.
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The fake is created once for the suite and deleted after its last test, while the client is
// rebuilt for each test, so its request counter starts from zero.
class EndpointsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new fakes::FakeServiceApi(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    // Tests count recorded requests and read them by index, so those of an earlier test must be
    // gone first.
    fake_->Reset();
    client_ = NewClient("tok", fake_->HttpUrl() + "/api",
                        std::make_shared<net::Transport>(net::TransportConfig{}));
  }
  static fakes::FakeServiceApi* fake_;
  std::shared_ptr<Client> client_;
};
fakes::FakeServiceApi* EndpointsTest::fake_ = nullptr;

// Runs one endpoint per table row and compares the whole request: method, path, query, content
// type, compression and body.
TEST_F(EndpointsTest, MethodPathQueryAndBody) {
  Event ev;
  // Only the start is set here, yet the expected body of Events.Create carries the group "system".
  ev.start = 5;
  struct Case {
    std::string name;
    std::function<Outcome(Client&)> call;
    std::string method, path, query, content_type, body;
    bool gzip;
  };
  // Bodies are compared byte for byte, so field order, zero values that are written out and null
  // for absent lists are all part of the expectation. The two GET calls for config and credentials
  // carry a compressed "{}" body, while the wait exclusions GET has no body and no compression.
  const Case cases[] = {
      {"CheckIn",
       [](Client& c) { return c.Agents().CheckIn(17, "zi-zadez-ovurevo", AgentStatus{.pid = 1}); },
       "POST", "/api/v2/hosts/17/agents/zi-zadez-ovurevo/checkin", "", "application/json",
       R"({"pid":1,"version":"","started":0,"sha":"","ts":0,"tasks":null})", true},
      {"PublishFeatures",
       [](Client& c) {
         return c.Agents().PublishFeatures(17, "a", {AgentFeature{.name = "f", .ts = 2}});
       },
       "POST", "/api/v2/hosts/17/agents/a/features", "", "application/json",
       R"([{"name":"f","description":"","state":"","severity":"","extra":"","ts":2}])", true},
      {"GetConfig", [](Client& c) { return c.Agents().GetConfig(17, "a", nullptr); }, "GET",
       "/api/v2/hosts/17/agents/a/config", "", "application/json", "{}", true},
      {"SendProfile", [](Client& c) { return c.Agents().SendProfile(17, "a", "cpu", "\x01\x02"); },
       "POST", "/api/v2/hosts/17/agents/a/profiles/cpu", "", "application/json", R"("AQI=")", true},
      {"Events.Create", [&ev](Client& c) { return c.Events().Create(ev); }, "POST",
       "/api/v2/events", "", "application/json",
       R"({"start":5,"uuid":"","host":0,"type":"","group":"system","metric":"","duration":0,"level":"","score":0,"digest":"0","message":"","meta":""})",
       true},
      {"SetCredentials",
       [](Client& c) {
         // The host type travels in the query string, and the body holds just the credentials map.
         return c.Hosts().SetCredentials(17, "mssql", {{"user", "u"}});
       },
       "PUT", "/api/v2/hosts/17/credentials", "type=mssql", "application/json", R"({"user":"u"})",
       true},
      {"GetCredentials", [](Client& c) { return c.Hosts().GetCredentials(17, "mssql", nullptr); },
       "GET", "/api/v2/hosts/17/credentials", "type=mssql", "application/json", "{}", true},
      {"ReportVariables",
       [](Client& c) {
         // The variables are given as b, a and must be sent as a, b, because the body is ordered
         // by key.
         return c.Hosts().ReportVariables(17, {{"b", "2"}, {"a", "1"}});
       },
       "PUT", "/api/v2/hosts/17/variables", "", "application/json", R"({"a":"1","b":"2"})", true},
      {"ModifyTags",
       [](Client& c) {
         // The empty braces leave the removals absent, which is written as null and not as an
         // empty list.
         return c.Hosts().ModifyTags(17, TagsPayload{std::vector<Tag>{{"k", "v"}}, {}});
       },
       "PUT", "/api/v2/hosts/17/tags", "", "application/json",
       R"({"additions":[{"key":"k","value":"v"}],"removals":null})", true},
      {"BulkCreate",
       [](Client& c) { return c.Queries().BulkCreate({Query{.id = 1, .type = "mssql"}}); }, "PUT",
       "/api/v2/queries", "", "application/json",
       R"([{"id":"1","created":0,"type":"mssql","digest":"","tags":null}])", true},
      {"GetWaitTypeExclusions",
       [](Client& c) {
         // Query parameters come out sorted by name, not in argument order, and spaces are encoded
         // as plus signs. Both output pointers are null, which the call must accept.
         return c.Queries().GetWaitTypeExclusions("mssql", "SQL Server Enterprise", "16", nullptr,
                                                  nullptr);
       },
       "GET", "/api/v2/queries/waits/exclusions",
       "dbName=SQL+Server+Enterprise&dbVersion=16&hostType=mssql", "application/json", "", false},
      {"PostSamples", [](Client& c) { return c.Queries().PostSamples({QuerySample{.query = 2}}); },
       "POST", "/api/v2/queries/samples", "", "application/json",
       R"([{"query":"2","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,"text":null,"truncated":false,"FailedRules":null}])",
       true},
      {"PutDeadlocks",
       [](Client& c) {
         return c.Queries().PutDeadlocks({Deadlock{.id = 3, .host_type = "mssql"}});
       },
       "PUT", "/api/v2/queries/deadlocks", "", "application/json",
       R"([{"id":3,"host":0,"ts":0,"hostType":"mssql","details":null}])", true},
      {"Asserts.Report",
       [](Client& c) { return c.Asserts().Report({Assert{.id = 4, .severity = "warn"}}); }, "POST",
       "/api/v2/asserts/asserts", "", "application/json",
       R"([{"id":4,"host":0,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,"suppressed":0,"userSuppressed":0,"condition":"","message":"","severity":"warn"}])",
       true},
      {"SetStorageValue",
       [](Client& c) {
         // The explicit length is needed because the value starts with a zero byte, which would
         // end a C string at once. Storage values are sent as raw, uncompressed bytes, and an
         // expiry of 0 leaves the expires parameter out of the query.
         return c.Agents().SetStorageValue(17, "a", "xe", std::string("\x00\xffraw", 5), 0);
       },
       "PUT", "/api/v2/hosts/17/agents/a/storage/xe", "", "application/octet-stream",
       std::string("\x00\xffraw", 5), false},
      {"SetStorageValue with expiry",
       [](Client& c) { return c.Agents().SetStorageValue(17, "a", "xe", "v", 1700000000); }, "PUT",
       "/api/v2/hosts/17/agents/a/storage/xe", "expires=1700000000", "application/octet-stream",
       "v", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous row's request, so that exactly one is expected below.
    fake_->Reset();
    auto out = c.call(*client_);
    ASSERT_TRUE(out.ok()) << out.error->message();
    auto reqs = fake_->Requests(1);
    ASSERT_EQ(reqs.size(), 1u);
    const auto& r = reqs[0];
    EXPECT_EQ(r["method"], c.method);
    EXPECT_EQ(r["path"], c.path);
    EXPECT_EQ(r["query"], c.query);
    EXPECT_EQ(RecordedHeader(r, "Content-Type"), c.content_type);
    EXPECT_EQ(r["gzip"].get<bool>(), c.gzip);
    // The body is read in its base64 form because a storage value can hold bytes such as 0xff,
    // which are not valid UTF-8 and so do not fit in a JSON string.
    auto body = base64_decode(r["body_base64"].get<std::string>());
    EXPECT_EQ(body, c.body);
  }
  // Create works on the caller's event, so the group that was sent is also visible in it
  // afterwards.
  EXPECT_EQ(ev.group, "system");
}

// An empty host type is an error found on the client side, for reading and for writing credentials
// alike.
TEST_F(EndpointsTest, EmptyHostTypeIsRefusedBeforeSending) {
  auto get = client_->Hosts().GetCredentials(17, "", nullptr);
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error->message(), "empty host type");
  auto set = client_->Hosts().SetCredentials(17, "", {});
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error->message(), "empty host type");
  // The client's own counter shows that no request was even started, and the fake's list shows
  // that none arrived.
  EXPECT_EQ(client_->GetStats().requests, 0u);
  EXPECT_TRUE(fake_->Requests().empty());
}

TEST_F(EndpointsTest, AnswersAreDecoded) {
  // Rules are matched by path, so one set serves three different calls. "AAH/" decodes to the
  // bytes 00 01 ff, which shows that a stored value is returned as raw bytes, including the
  // leading zero.
  fake_->SetRules({
      {{"path", "/api/v2/hosts/17/agents/a/config"}, {"json", {{"log-level", "6"}}}},
      {{"path", "/api/v2/hosts/17/credentials"}, {"json", {{"user", "sa"}, {"pass", "pw"}}}},
      {{"path", "/api/v2/hosts/17/agents/a/storage/k"}, {"body_base64", "AAH/"}},
  });
  std::map<std::string, std::string> config, creds;
  ASSERT_TRUE(client_->Agents().GetConfig(17, "a", &config).ok());
  EXPECT_EQ(config, (std::map<std::string, std::string>{{"log-level", "6"}}));
  ASSERT_TRUE(client_->Hosts().GetCredentials(17, "mssql", &creds).ok());
  EXPECT_EQ(creds.at("user"), "sa");
  std::string stored;
  ASSERT_TRUE(client_->Agents().GetStorageValue(17, "a", "k", &stored).ok());
  EXPECT_EQ(stored, std::string("\x00\x01\xff", 3));
  auto reqs = fake_->Requests(3);
  // Requests are listed in the order of the calls, so index 2 is the storage read, which asks for
  // raw bytes.
  EXPECT_EQ(RecordedHeader(reqs[2], "Accept"), "application/octet-stream");
}

// The refresh interval comes from a response header of the form max-age=N. A positive whole number
// is used as seconds; a missing header, zero, a negative number, trailing characters or another
// directive fall back to 86400, one day.
TEST_F(EndpointsTest, WaitExclusionRefreshInterval) {
  struct Case {
    std::optional<std::string> header;
    int64_t want;
  };
  const Case cases[] = {
      {"max-age=3600", 3600}, {"max-age=0", 86400}, {std::nullopt, 86400}, {"max-age=-5", 86400},
      {"max-age=12x", 86400}, {"no-cache", 86400},  {"max-age=1", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    nlohmann::json rule = {{"path", "/api/v2/queries/waits/exclusions"},
                           {"json", {{"data", {"SLEEP_TASK", "X"}}}}};
    if (c.header) rule["headers"] = {{"X-KX-Wait-Exclusion-Refresh", *c.header}};
    fake_->SetRules(nlohmann::json::array({rule}));
    std::vector<std::string> list;
    // Starts at a value that no case expects, so an interval left unwritten would be noticed.
    std::chrono::seconds refresh{-1};
    auto out = client_->Queries().GetWaitTypeExclusions("mssql", "d", "16", &list, &refresh);
    ASSERT_TRUE(out.ok()) << out.error->message();
    EXPECT_EQ(list, (std::vector<std::string>{"SLEEP_TASK", "X"}));
    EXPECT_EQ(refresh.count(), c.want);
  }
  // The failing answer carries a well-formed list on purpose: with status 503 it must not be
  // decoded, and both outputs must be cleared, so the caller is not left with "stale" and 5
  // seconds.
  fake_->SetRules({{{"path", "/api/v2/queries/waits/exclusions"},
                    {"status", 503},
                    {"json", {{"data", {"A"}}}}}});
  std::vector<std::string> list = {"stale"};
  std::chrono::seconds refresh{5};
  auto out = client_->Queries().GetWaitTypeExclusions("mssql", "d", "16", &list, &refresh);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "HTTP Status Code: 503 Service Unavailable [sending 0 bytes]");
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(refresh.count(), 0);
}

// Two separate rules hide values. A key that starts with "secret-" has its value replaced by
// "secret", and an element flagged sensitive gets "<sensitive>". Empty and unset values stay as
// they are, so the report still shows that nothing was configured. The key "my-secret-thing" shows
// that the word in the middle of a key is not enough.
TEST_F(EndpointsTest, ReportConfigHidesSecretsAndSensitiveValues) {
  // Each element is a value, its source and the sensitive flag.
  std::map<std::string, ConfigElem> config = {
      {"secret-key", {"abc", "file", false}},
      {"secret-empty", {"", "", false}},
      {"secret-unset", {std::nullopt, "", false}},
      {"my-secret-thing", {"visible", "", false}},
      {"api-token", {"tok-123", "env", true}},
      {"proxy-uri", {"socks5://u:pw@proxy:1080", "flag", true}},
      {"proxy-unset", {"", "", true}},
      {"host-id", {"17", "", false}},
  };
  auto out = client_->Agents().ReportConfig(17, "a", config);
  ASSERT_TRUE(out.ok()) << out.error->message();
  auto reqs = fake_->Requests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "PUT");
  EXPECT_EQ(reqs[0]["path"], "/api/v2/hosts/17/agents/a/config/current");
  EXPECT_EQ(reqs[0]["query"], "version=1");
  // Elements are ordered by key, an empty source and a false flag are left out, and angle brackets
  // are written as unicode escapes.
  EXPECT_EQ(
      reqs[0]["body"],
      R"({"Elems":{"api-token":{"value":"\u003csensitive\u003e","source":"env","sensitive":true},)"
      R"("host-id":{"value":"17"},"my-secret-thing":{"value":"visible"},)"
      R"("proxy-unset":{"value":"","sensitive":true},)"
      R"("proxy-uri":{"value":"\u003csensitive\u003e","source":"flag","sensitive":true},)"
      R"("secret-empty":{"value":""},"secret-key":{"value":"secret","source":"file"},)"
      R"("secret-unset":{"value":null}}})");
  EXPECT_EQ(reqs[0]["body"].get<std::string>().find("tok-123"), std::string::npos);
  EXPECT_EQ(reqs[0]["body"].get<std::string>().find("pw@"), std::string::npos);
}

// JSON has no form for infinity, so the body cannot be built and the call must fail before
// anything is sent.
TEST_F(EndpointsTest, EncodingFailureSendsNothing) {
  QuerySample bad;
  bad.latency = std::numeric_limits<double>::infinity();
  auto out = client_->Queries().PostSamples({bad});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->message(), "json: unsupported value: +Inf");
  EXPECT_TRUE(fake_->Requests().empty());
}

}  // namespace
}  // namespace zi::api
