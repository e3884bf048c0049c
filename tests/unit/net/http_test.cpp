#include "net/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <map>
#include <thread>

#include "base/signal.h"
#include "fakes/serviceapi/fake_serviceapi.h"
#include "log/log.h"

namespace zi::net {
namespace {

using namespace std::chrono_literals;

std::string RecordedHeader(const nlohmann::json& req, std::string_view name) {
  for (const auto& h : req["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), std::string(name).c_str()) == 0)
      return h[1].get<std::string>();
  }
  return "<none>";
}

proxy::Getenv Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class HttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new fakes::TestCA();
    fake_ = new fakes::FakeServiceApi({.ca = ca_});
  }
  static void TearDownTestSuite() {
    delete fake_;
    delete ca_;
  }
  void SetUp() override { fake_->Reset(); }

  static HttpClient Client(TransportConfig cfg = {}, std::chrono::nanoseconds timeout = 10s,
                           std::string refuse = "") {
    return HttpClient(std::make_shared<Transport>(std::move(cfg)), timeout, std::move(refuse));
  }

  static fakes::TestCA* ca_;
  static fakes::FakeServiceApi* fake_;
};
fakes::TestCA* HttpTest::ca_ = nullptr;
fakes::FakeServiceApi* HttpTest::fake_ = nullptr;

TEST_F(HttpTest, RequestAndAnswerAsSent) {
  fake_->SetRules(
      {{{"path", "/p"}, {"status", 201}, {"body", "made"}, {"headers", {{"X-Thing", "1"}}}}});
  auto client = Client();
  HttpRequest req{"PUT",
                  fake_->HttpUrl() + "/p?a=1",
                  {{"Content-Type", "application/json"}, {"X-Mine", "yes"}},
                  std::string(R"({"k":"v"})")};
  auto r = client.Do(req);
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.response->status_code, 201);
  EXPECT_EQ(r.response->status, "201 Created");
  EXPECT_EQ(r.response->proto, "HTTP/1.1");
  EXPECT_EQ(r.response->body, "made");
  EXPECT_EQ(r.response->content_length, 4);
  EXPECT_EQ(r.response->Header("x-thing"), "1");

  auto recorded = fake_->Requests(1);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]["method"], "PUT");
  EXPECT_EQ(recorded[0]["path"], "/p");
  EXPECT_EQ(recorded[0]["query"], "a=1");
  EXPECT_EQ(recorded[0]["body"], R"({"k":"v"})");
  EXPECT_EQ(RecordedHeader(recorded[0], "X-Mine"), "yes");
  EXPECT_EQ(RecordedHeader(recorded[0], "Expect"), "<none>");
  EXPECT_EQ(RecordedHeader(recorded[0], "Accept-Encoding"), "gzip");
}

TEST_F(HttpTest, ConnectionsAreReused) {
  auto client = Client();
  ASSERT_FALSE(client.Do({"GET", fake_->HttpUrl() + "/a", {}, std::nullopt}).error);
  ASSERT_FALSE(client.Do({"GET", fake_->HttpUrl() + "/b", {}, std::nullopt}).error);
  auto recorded = fake_->Requests(2);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0]["client_port"], recorded[1]["client_port"]);
}

TEST_F(HttpTest, GzipAnswerIsExpanded) {
  fake_->SetRules({{{"path", "/z"}, {"body", "hello hello hello"}, {"gzip", true}}});
  auto r = Client().Do({"GET", fake_->HttpUrl() + "/z", {}, std::nullopt});
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.response->body, "hello hello hello");
  EXPECT_EQ(r.response->content_length, -1);
  EXPECT_EQ(r.response->Header("Content-Encoding"), "");
}

TEST_F(HttpTest, AnswersAreBoundedInSize) {
  // Bodies count after gzip expansion: a 64 MiB run of zeros arrives as a
  // few dozen KiB and must still be refused.
  nlohmann::json big_headers = nlohmann::json::object();
  for (int i = 0; i < 5; i++) big_headers["X-Pad-" + std::to_string(i)] = std::string(60000, 'h');
  struct Case {
    std::string name;
    nlohmann::json rule;
    std::string want_error;  // "" for success
  };
  const Case cases[] = {
      {"body at the cap", {{"body", "x"}, {"repeat", kMaxResponseBody}}, ""},
      {"gzip body at the cap", {{"body", "0"}, {"repeat", kMaxResponseBody}, {"gzip", true}}, ""},
      {"body over the cap",
       {{"body", "x"}, {"repeat", kMaxResponseBody + 1}},
       "net/http: response body larger than 8 MiB"},
      {"body over the cap, length unknown",
       {{"body", "x"}, {"repeat", kMaxResponseBody + 1}, {"no_content_length", true}},
       "net/http: response body larger than 8 MiB"},
      {"gzip bomb",
       {{"body", "0"}, {"repeat", 64 << 20}, {"gzip", true}},
       "net/http: response body larger than 8 MiB"},
      {"header flood",
       {{"headers", big_headers}},
       "net/http: response headers larger than 256 KiB"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json rule = c.rule;
    rule["path"] = "/big";
    fake_->SetRules(nlohmann::json::array({rule}));
    const std::string url = fake_->HttpUrl() + "/big";
    auto r = client.Do({"GET", url, {}, std::nullopt});
    if (c.want_error.empty()) {
      ASSERT_FALSE(r.error) << r.error->message();
      EXPECT_EQ(r.response->body.size(), kMaxResponseBody);
    } else {
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(), "Get \"" + url + "\": " + c.want_error);
      EXPECT_FALSE(r.response);
    }
  }
  // The connection of a refused answer is not reused half-read.
  fake_->SetRules({{{"path", "/after"}, {"body", "fine"}}});
  auto r = client.Do({"GET", fake_->HttpUrl() + "/after", {}, std::nullopt});
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.response->body, "fine");
}

TEST_F(HttpTest, Tls) {
  fake_->SetRules({{{"path", "/t"}, {"body", "secure"}}});
  const std::string url = fake_->HttpsUrl() + "/t";
  {
    SCOPED_TRACE("the test CA as the only root");
    auto r = Client({.roots_pem = ca_->ca_pem()}).Do({"GET", url, {}, std::nullopt});
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_EQ(r.response->body, "secure");
  }
  {
    SCOPED_TRACE("the built-in roots do not know the test CA");
    auto r = Client({.roots_pem = BuiltinRoots()}).Do({"GET", url, {}, std::nullopt});
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(
        r.error->message().starts_with("Get \"" + url + "\": tls: failed to verify certificate: "))
        << r.error->message();
  }
  {
    SCOPED_TRACE("skip-certs accepts it");
    auto r = Client({.skip_verify = true, .roots_pem = BuiltinRoots()})
                 .Do({"GET", url, {}, std::nullopt});
    ASSERT_FALSE(r.error) << r.error->message();
  }
  auto recorded = fake_->Requests(2);
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_TRUE(recorded[0]["tls"].get<bool>());
}

TEST_F(HttpTest, WholeRequestTimeoutCancels) {
  fake_->SetRules({{{"path", "/hang"}, {"hang", true}}});
  const std::string url = fake_->HttpUrl() + "/hang";
  log::ScopedCapture capture;
  auto r = Client({}, 200ms).Do({"POST", url, {}, std::string("x")});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(),
            "Post \"" + url +
                "\": net/http: request canceled (Client.Timeout exceeded while awaiting headers)");
  EXPECT_EQ(r.error->kind(), base::ErrorKind::kTimeout);
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(lines[0].find("] Cancelling request with uri \"" + url + "\"\n"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("] Request with uri \"" + url + "\" successfully cancelled after "),
            std::string::npos)
      << lines[1];
  fake_->Release();
}

TEST_F(HttpTest, PasswordsInUrlsAreMaskedInMessages) {
  fake_->SetRules({{{"path", "/hang"}, {"hang", true}}});
  const std::string url =
      "http://kx:hunter2@127.0.0.1:" + std::to_string(fake_->http_port()) + "/hang";
  const std::string shown =
      "http://kx:****@127.0.0.1:" + std::to_string(fake_->http_port()) + "/hang";
  log::ScopedCapture capture;
  auto r = Client({}, 100ms).Do({"GET", url, {}, std::nullopt});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "Get \"" + shown +
                                    "\": net/http: request canceled (Client.Timeout exceeded "
                                    "while awaiting headers)");
  const std::string text = capture.Text();
  EXPECT_NE(text.find("Cancelling request with uri \"" + shown + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("Request with uri \"" + shown + "\" successfully"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  fake_->Release();
}

TEST_F(HttpTest, StalledNameResolutionEndsAtTheRequestDeadline) {
  auto release = std::make_shared<base::Signal>();
  HostLookup previous =
      SetHostLookup([release](const std::string&, int) -> base::Result<std::vector<IP>> {
        release->Wait();
        return std::vector<IP>{*IP::Parse("127.0.0.1")};
      });
  const std::string url = "http://stalled.test:" + std::to_string(fake_->http_port()) + "/x";
  auto r = Client({}, 100ms).Do({"GET", url, {}, std::nullopt});
  release->Fire();
  SetHostLookup(previous);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "Get \"" + url + "\": dial tcp: lookup stalled.test: i/o timeout");
  EXPECT_EQ(r.error->kind(), base::ErrorKind::kTimeout);
}

TEST_F(HttpTest, ResponseHeaderTimeout) {
  fake_->SetRules({{{"path", "/slow"}, {"hang", true}}});
  const std::string url = fake_->HttpUrl() + "/slow";
  TransportConfig cfg;
  cfg.timeouts.response_header = 150ms;
  auto r = Client(cfg, 30s).Do({"GET", url, {}, std::nullopt});
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "Get \"" + url + "\": net/http: timeout awaiting response headers");
  fake_->Release();
}

TEST_F(HttpTest, TlsHandshakeTimeout) {
  // A listener that accepts and never speaks.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  TransportConfig cfg;
  cfg.timeouts.tls_handshake = 150ms;
  auto r = Client(cfg, 30s).Do({"GET", url, {}, std::nullopt});
  ::close(fd);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->message(), "Get \"" + url + "\": net/http: TLS handshake timeout");
}

TEST_F(HttpTest, TransportFailures) {
  int port = fakes::PickFreePort();
  const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/x";
  fake_->SetRules({{{"path", "/close"}, {"close", true}}});
  const std::string closed = fake_->HttpUrl() + "/close";
  struct Case {
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {refused, "Get \"" + refused + "\": dial tcp 127.0.0.1:" + std::to_string(port) +
                    ": connect: connection refused"},
      {closed, "Get \"" + closed + "\": EOF"},
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"http://no.such.host.invalid/",
       "Get \"http://no.such.host.invalid/\": dial tcp: lookup no.such.host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = Client().Do({"GET", c.url, {}, std::nullopt});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), c.want);
  }
}

TEST_F(HttpTest, RedirectsAreRefusedWhenAsked) {
  fake_->SetRules({{{"path", "/from"}, {"redirect", fake_->HttpUrl() + "/to"}}});
  const std::string url = fake_->HttpUrl() + "/from";
  auto refused = Client({}, 10s, "no redirects here").Do({"GET", url, {}, std::nullopt});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "Get \"" + url + "\": no redirects here");
  ASSERT_TRUE(refused.response);
  EXPECT_EQ(refused.response->status_code, 302);
  auto plain = Client().Do({"GET", url, {}, std::nullopt});
  ASSERT_FALSE(plain.error);
  EXPECT_EQ(plain.response->status, "302 Found");
  auto recorded = fake_->Requests(2);
  ASSERT_EQ(recorded.size(), 2u);
  for (const auto& r : recorded) EXPECT_EQ(r["path"], "/from");
}

TEST(ProxyConfig, ByScheme) {
  URL target = *URL::Parse("https://api.example/api/v2/x");
  URL metadata = *URL::Parse("http://169.254.169.254/latest/meta-data");
  {
    auto cfg = ProxyConfig("", Timeouts{}, Env({}));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_FALSE(cfg->proxy);
    EXPECT_TRUE(cfg->dialer->IsDirect());
  }
  {
    auto cfg = ProxyConfig("http://user:pw@proxy.example:3128", Timeouts{}, Env({}));
    ASSERT_TRUE(cfg.has_value());
    ASSERT_TRUE(cfg->proxy);
    auto p = cfg->proxy(target);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->host, "proxy.example:3128");
    EXPECT_FALSE(cfg->proxy(metadata).has_value());
  }
  {
    auto cfg = ProxyConfig("socks5://proxy.example", Timeouts{}, Env({}));
    ASSERT_TRUE(cfg.has_value());
    auto* s = dynamic_cast<proxy::Socks5*>(cfg->dialer.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), "proxy.example:1080");
  }
  const std::pair<std::string, std::string> errors[] = {
      {"ftp://proxy.example", "unknown scheme ftp"},
      {"socks5://h:99999", "proxy: invalid port in h:99999"},
      {"http://h:x", "parse \"http://h:x\": invalid port \":x\" after host"},
      {"http://u:hunter2@h:x", "parse \"http://u:****@h:x\": invalid port \":x\" after host"},
      {"http://u:hun%zz@h:1", "parse \"http://u:****@h:1\": net/url: invalid userinfo"},
  };
  for (const auto& [uri, want] : errors) {
    SCOPED_TRACE(uri);
    auto cfg = ProxyConfig(uri, Timeouts{}, Env({}));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), want);
  }
}

TEST(ProxyConfig, AutoFollowsTheEnvironment) {
  URL target = *URL::Parse("https://api.example/api");
  {
    SCOPED_TRACE("only HTTPS_PROXY: the environment's HTTP proxy rules");
    auto cfg = ProxyConfig("auto", Timeouts{}, Env({{"HTTPS_PROXY", "proxy.example:8443"}}));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_TRUE(cfg->dialer->IsDirect());
    ASSERT_TRUE(cfg->proxy);
    auto p = cfg->proxy(target);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->String(), "http://proxy.example:8443");
    EXPECT_FALSE(cfg->proxy(*URL::Parse("http://api.example/")).has_value());
  }
  {
    SCOPED_TRACE("ALL_PROXY: every connection through SOCKS5");
    auto cfg = ProxyConfig("auto", Timeouts{}, Env({{"ALL_PROXY", "socks5://s.example:1081"}}));
    ASSERT_TRUE(cfg.has_value());
    EXPECT_FALSE(cfg->proxy);
    auto* s = dynamic_cast<proxy::Socks5*>(cfg->dialer.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), "s.example:1081");
  }
}

TEST(EnvironmentProxy, Rules) {
  auto proxy = EnvironmentProxy(
      Env({{"http_proxy", "http://hp:1"},
           {"HTTPS_PROXY", "https://sp:2"},
           {"no_proxy", "*.corp, internal.example,10.0.0.0/8, 192.0.2.9, other:8080"}}));
  const std::pair<std::string, std::string> cases[] = {
      {"http://api.example/", "http://hp:1"},
      {"https://api.example/", "https://sp:2"},
      {"http://localhost:80/", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://[::1]/", ""},
      {"http://a.corp/", ""},
      {"http://corp/", "http://hp:1"},
      {"http://internal.example/", ""},
      {"http://x.internal.example/", ""},
      {"http://10.9.8.7/", ""},
      {"http://192.0.2.9/", ""},
      {"http://192.0.2.10/", "http://hp:1"},
      {"http://other:8080/", ""},
      {"http://other:8081/", "http://hp:1"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    auto p = proxy(*URL::Parse(url));
    EXPECT_EQ(p ? p->String() : "", want);
  }
  auto all = EnvironmentProxy(Env({{"HTTP_PROXY", "hp:1"}, {"NO_PROXY", "*"}}));
  EXPECT_FALSE(all(*URL::Parse("http://api.example/")).has_value());
  auto none = EnvironmentProxy(Env({}));
  EXPECT_FALSE(none(*URL::Parse("http://api.example/")).has_value());
}

TEST(BuiltinRoots, ParseAndRejectGarbage) {
  EXPECT_GT(CheckPEM(BuiltinRoots()), 100u);
  for (const char* garbage :
       {"", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"}) {
    SCOPED_TRACE(garbage);
    EXPECT_THAT([&] { CheckPEM(garbage); },
                ::testing::ThrowsMessage<base::Fault>(::testing::StrEq("invalid PEM")));
  }
}

TEST(NetSetup, InstallsDefaultsOrFails) {
  auto bad = NetSetupWith("ftp://x", false, false, Timeouts{}, Env({}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unknown scheme ftp");
  ASSERT_TRUE(NetSetupWith("", true, true, Timeouts{.request = 5s}, Env({})).has_value());
  EXPECT_EQ(DefaultClient()->timeout(), 5s);
  EXPECT_TRUE(DefaultTransport()->config().skip_verify);
  EXPECT_EQ(DefaultTransport()->config().roots_pem, BuiltinRoots());
  ASSERT_TRUE(NetSetup("", false, false).has_value());
  EXPECT_EQ(DefaultClient()->timeout(), kRequestTimeout);
  EXPECT_FALSE(DefaultTransport()->config().roots_pem.has_value());
}

}  // namespace
}  // namespace zi::net
