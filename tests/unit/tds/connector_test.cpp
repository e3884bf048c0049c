#include "tds/connector.h"

#include <gtest/gtest.h>

#include <mutex>

#include "unit/tds/loopback.h"

namespace zi::tds {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string host;
  uint64_t port = 0;
  std::string instance;
  std::string host_in_certificate;
  std::string remote;
};

class FakeSession : public LoggedIn {
 public:
  FakeSession(std::optional<Route> route, int* destroyed)
      : route_(std::move(route)), destroyed_(destroyed) {}
  ~FakeSession() override {
    if (destroyed_) ++*destroyed_;
  }
  std::optional<Route> Routing() const override { return route_; }

 private:
  std::optional<Route> route_;
  int* destroyed_;
};

// A login step that records what it was given and routes on request.
struct FakeLogin {
  std::vector<Seen> seen;
  std::vector<std::optional<Route>> routes;  // answer per call; none after the list
  int destroyed = 0;

  LoginStep Step() {
    return [this](const ConnectParams& p,
                  std::unique_ptr<NetConn> conn) -> base::Result<std::unique_ptr<LoggedIn>> {
      seen.push_back({p.host, p.port, p.instance, p.host_in_certificate, conn->RemoteAddress()});
      std::optional<Route> r;
      if (seen.size() <= routes.size()) r = routes[seen.size() - 1];
      return std::make_unique<FakeSession>(r, &destroyed);
    };
  }
};

std::string BrowserAnswer(const std::string& text) {
  std::string d = "\x05";
  d.push_back(static_cast<char>(text.size()));
  d.push_back(static_cast<char>(text.size() >> 8));
  return d + text;
}

Connector Make(const std::string& text) {
  auto c = Connector::New(text);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

TEST(Connector, DialsThePortAndWrapsTheConnection) {
  testing::TcpListener server;
  Connector c = Make("server=127.0.0.1;port=" + std::to_string(server.port()));
  FakeLogin login;
  auto s = c.Connect(Context{}, login.Step());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(login.seen.size(), 1u);
  EXPECT_EQ(login.seen[0].remote, "127.0.0.1:" + std::to_string(server.port()));
}

TEST(Connector, NamedInstanceThroughTheBrowser) {
  testing::TcpListener server;
  testing::UdpResponder browser([&](const std::string&) {
    return BrowserAnswer("ServerName;H;InstanceName;SQLEXPRESS;tcp;" +
                         std::to_string(server.port()) + ";;");
  });
  Connector c = Make("server=127.0.0.1\\sqlExpress");
  c.SetBrowserPort(browser.port());
  FakeLogin login;
  auto s = c.Connect(Context{}, login.Step());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(login.seen.size(), 1u);
  EXPECT_EQ(login.seen[0].port, server.port());
  EXPECT_EQ(login.seen[0].instance, "SQLEXPRESS");
}

TEST(Connector, InstanceAndPortWarnsAndSkipsTheBrowser) {
  testing::TcpListener server;
  testing::UdpResponder browser(
      [](const std::string&) { return BrowserAnswer("InstanceName;X;tcp;1;;"); });
  Connector c = Make("server=127.0.0.1\\x;port=" + std::to_string(server.port()));
  c.SetBrowserPort(browser.port());
  std::vector<std::string> log;
  c.SetLog([&](std::string_view l) { log.emplace_back(l); });
  FakeLogin login;
  ASSERT_TRUE(c.Connect(Context{}, login.Step()));
  EXPECT_EQ(browser.requests(), 0);
  EXPECT_EQ(log, std::vector<std::string>{
                     "WARN: You specified both instance name and port in the connection "
                     "string, port will be used and instance name will be ignored"});
}

TEST(Connector, BrowserErrors) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;
  } cases[] = {
      {"unknown instance", BrowserAnswer("InstanceName;OTHER;tcp;1;;"),
       "no instance matching 'INST' returned from host '127.0.0.1'"},
      {"no tcp entry", BrowserAnswer("InstanceName;INST;np;x;;"),
       "no instance matching 'INST' returned from host '127.0.0.1'"},
      {"bad port", BrowserAnswer("InstanceName;INST;tcp;abc;;"),
       "invalid tcp port returned from Sql Server Browser 'abc': strconv.ParseUint: parsing "
       "\"abc\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::UdpResponder browser([&](const std::string&) { return c.answer; });
    Connector conn = Make("server=127.0.0.1\\inst");
    conn.SetBrowserPort(browser.port());
    FakeLogin login;
    auto s = conn.Connect(Context{}, login.Step());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_TRUE(login.seen.empty());
  }
}

TEST(Connector, BrowserQueryFailure) {
  testing::UdpResponder browser([](const std::string&) { return std::string(); });
  Connector conn = Make("server=127.0.0.1\\inst;dial timeout=1");
  conn.SetBrowserPort(browser.port());
  FakeLogin login;
  auto s = conn.Connect(Context{}.WithTimeout(50ms), login.Step());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with(
      "unable to get instances from Sql Server Browser on host 127.0.0.1: "))
      << s.error().message();
  EXPECT_TRUE(s.error().message().ends_with("i/o timeout")) << s.error().message();
}

TEST(Connector, DialFailureText) {
  uint16_t port = testing::UnusedPort(SOCK_STREAM);
  Connector c = Make("server=127.0.0.1;port=" + std::to_string(port));
  FakeLogin login;
  auto s = c.Connect(Context{}, login.Step());
  ASSERT_FALSE(s);
  std::string addr = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(s.error().message(), "unable to open tcp connection with host '" + addr +
                                     "': dial tcp " + addr + ": connect: connection refused");
}

TEST(Connector, RedialsAfterRouting) {
  testing::TcpListener first, second;
  Connector c = Make("server=127.0.0.1;port=" + std::to_string(first.port()));
  FakeLogin login;
  login.routes = {Route{"127.0.0.1", second.port()}};
  auto s = c.Connect(Context{}, login.Step());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(login.seen.size(), 2u);
  EXPECT_EQ(login.seen[1].remote, "127.0.0.1:" + std::to_string(second.port()));
  EXPECT_EQ(login.seen[1].host_in_certificate, "127.0.0.1");
  EXPECT_EQ(login.destroyed, 1);  // the routed-away session was closed
}

TEST(Connector, RoutingKeepsAnExplicitCertificateHost) {
  testing::TcpListener first, second;
  Connector c =
      Make("server=127.0.0.1;hostnameincertificate=cert;port=" + std::to_string(first.port()));
  FakeLogin login;
  login.routes = {Route{"127.0.0.1", second.port()}};
  ASSERT_TRUE(c.Connect(Context{}, login.Step()));
  ASSERT_EQ(login.seen.size(), 2u);
  EXPECT_EQ(login.seen[1].host_in_certificate, "cert");
}

TEST(Connector, FailOverPartner) {
  testing::TcpListener partner;
  uint16_t dead = testing::UnusedPort(SOCK_STREAM);
  Connector c = Make("server=127.0.0.1;port=" + std::to_string(dead) +
                     ";failoverpartner=127.0.0.1;failoverport=" + std::to_string(partner.port()));
  FakeLogin login;
  auto s = c.Connect(Context{}, login.Step());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(login.seen.size(), 1u);
  EXPECT_EQ(login.seen[0].port, partner.port());

  // Both fail: the partner's error is final.
  uint16_t dead2 = testing::UnusedPort(SOCK_STREAM);
  Connector both = Make("server=127.0.0.1;port=" + std::to_string(dead) +
                        ";failoverpartner=127.0.0.1;failoverport=" + std::to_string(dead2));
  auto f = both.Connect(Context{}, login.Step());
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find(std::to_string(dead2)), std::string::npos)
      << f.error().message();
}

TEST(Connector, SeveralAddressesConnectThroughWhicheverAnswers) {
  testing::TcpListener server;
  Connector c = Make("server=db.test;port=" + std::to_string(server.port()));
  c.SetResolver([](std::string_view host) -> base::Result<std::vector<std::string>> {
    EXPECT_EQ(host, "db.test");
    return std::vector<std::string>{"::1", "127.0.0.1"};
  });
  FakeLogin login;
  auto s = c.Connect(Context{}, login.Step());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(login.seen[0].remote, "127.0.0.1:" + std::to_string(server.port()));
}

TEST(Connector, ResolverErrorIsReturned) {
  Connector c = Make("server=db.test");
  c.SetResolver([](std::string_view) -> base::Result<std::vector<std::string>> {
    return base::Fail("lookup db.test: no such host");
  });
  FakeLogin login;
  auto s = c.Connect(Context{}, login.Step());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "lookup db.test: no such host");
}

// ---- parallel dialing with a scripted dialer ----

class ScriptConn : public NetConn {
 public:
  explicit ScriptConn(std::string addr, base::Signal* closed)
      : addr_(std::move(addr)), closed_(closed) {}
  base::Result<size_t> Read(std::span<uint8_t>) override { return std::unexpected(EofError()); }
  base::Result<void> Write(std::span<const uint8_t>) override { return {}; }
  void Close() override {
    if (closed_) closed_->Fire();
  }
  base::Result<void> SetDeadline(std::optional<base::Time>) override { return {}; }
  std::string RemoteAddress() const override { return addr_; }
  std::string LocalAddress() const override { return ""; }

 private:
  std::string addr_;
  base::Signal* closed_;
};

struct Script {
  bool succeed = false;
  base::Signal* wait_for = nullptr;  // the dial returns only once this fired
  base::Signal* closed = nullptr;    // fired when its connection is closed
};

class ScriptDialer : public Dialer {
 public:
  std::map<std::string, Script> script;
  base::Result<std::unique_ptr<NetConn>> Dial(const Context&, std::string_view,
                                              std::string_view address) override {
    const Script& s = script.at(std::string(address));
    if (s.wait_for) s.wait_for->Wait();
    if (!s.succeed) return base::Fail("dial tcp " + std::string(address) + ": refused");
    return std::unique_ptr<NetConn>(std::make_unique<ScriptConn>(std::string(address), s.closed));
  }
};

TEST(DialConnection, FirstSuccessWinsAndLateWinnersAreClosed) {
  auto dialer = std::make_shared<ScriptDialer>();
  base::Signal release_slow, slow_closed;
  dialer->script["10.0.0.1:1433"] = Script{false};
  dialer->script["10.0.0.2:1433"] = Script{true, &release_slow, &slow_closed};
  dialer->script["10.0.0.3:1433"] = Script{true};
  ConnectParams p;
  p.host = "db.test";
  Resolver resolver = [](std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"};
  };
  auto conn = DialConnection(Context{}, dialer, resolver, p);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddress(), "10.0.0.3:1433");
  release_slow.Fire();
  EXPECT_TRUE(slow_closed.WaitFor(base::Clock::Real(), 30s));
}

TEST(DialConnection, AllFailKeepsTheLastError) {
  auto dialer = std::make_shared<ScriptDialer>();
  dialer->script["10.0.0.1:1533"] = Script{false};
  dialer->script["[fe80::1]:1533"] = Script{false};
  ConnectParams p;
  p.host = "db.test";
  p.port = 1533;
  Resolver resolver = [](std::string_view) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"10.0.0.1", "fe80::1"};
  };
  auto conn = DialConnection(Context{}, dialer, resolver, p);
  ASSERT_FALSE(conn);
  const std::string& m = conn.error().message();
  EXPECT_TRUE(m == "unable to open tcp connection with host 'db.test:1533': dial tcp "
                   "10.0.0.1:1533: refused" ||
              m == "unable to open tcp connection with host 'db.test:1533': dial tcp "
                   "[fe80::1]:1533: refused")
      << m;
}

}  // namespace
}  // namespace zi::tds
