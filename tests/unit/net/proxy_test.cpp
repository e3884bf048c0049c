#include "net/proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

namespace zi::net::proxy {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes S(std::string_view s) { return Bytes(s.begin(), s.end()); }

// One step of a scripted SOCKS5 peer: read exactly `expect_len` bytes, then
// write `reply`; a negative expect_len closes the connection instead.
struct Step {
  int expect_len;
  Bytes reply;
};

// A loopback peer that accepts one connection, plays its script and records
// every byte it received (until the client closes).
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::vector<Step> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  const std::string& addr() const { return addr_; }
  // Everything received; waits until the client closed its end.
  Bytes Received() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return received_;
  }

 private:
  void Run() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      Finish();
      return;
    }
    bool open = true;
    for (const auto& step : script_) {
      if (step.expect_len < 0) {
        ::close(c);
        open = false;
        break;
      }
      if (!ReadN(c, step.expect_len)) break;
      if (!step.reply.empty()) ::send(c, step.reply.data(), step.reply.size(), MSG_NOSIGNAL);
    }
    if (open) {
      uint8_t buf[512];
      while (true) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        received_.insert(received_.end(), buf, buf + n);
      }
      ::close(c);
    }
    Finish();
  }
  bool ReadN(int c, int n) {
    uint8_t buf[512];
    while (n > 0) {
      ssize_t got = ::recv(c, buf, std::min<size_t>(sizeof buf, n), 0);
      if (got <= 0) return false;
      std::lock_guard lock(mu_);
      received_.insert(received_.end(), buf, buf + got);
      n -= static_cast<int>(got);
    }
    return true;
  }
  void Finish() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::vector<Step> script_;
  int fd_ = -1;
  std::string addr_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Bytes received_;
};

const Bytes kGreetNoAuth = B({5, 1, 0});
const Bytes kGreetBoth = B({5, 2, 0, 2});
const Bytes kOkIPv4 = B({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90});

Bytes ConnectDomain(std::string_view host, int port) {
  return Cat(
      {B({5, 1, 0, 3, static_cast<int>(host.size())}), S(host), B({port >> 8, port & 0xff})});
}

TEST(Socks5, Handshakes) {
  struct Case {
    std::string name;
    std::string user, password, target;
    std::vector<Step> script;  // filled with the proxy address unknown; errors use "{addr}"
    Bytes want_sent;
    std::string want_error;  // "" for success
  };
  const std::string host256(256, 'h');
  std::vector<Case> cases = {
      {"no credentials, host name target",
       "",
       "",
       "example.com:80",
       {{3, B({5, 0})}, {18, kOkIPv4}},
       Cat({kGreetNoAuth, ConnectDomain("example.com", 80)}),
       ""},
      {"user and password",
       "user",
       "pass",
       "192.0.2.1:443",
       {{4, B({5, 2})}, {11, B({1, 0})}, {10, B({5, 0, 0, 3, 4, 'p', 'r', 'o', 'x', 0, 80})}},
       Cat({kGreetBoth, B({1, 4}), S("user"), B({4}), S("pass"),
            B({5, 1, 0, 1, 192, 0, 2, 1, 0x01, 0xbb})}),
       ""},
      {"credentials offered, proxy picks no authentication",
       "user",
       "pass",
       "192.0.2.1:443",
       {{4, B({5, 0})}, {10, kOkIPv4}},
       Cat({kGreetBoth, B({5, 1, 0, 1, 192, 0, 2, 1, 0x01, 0xbb})}),
       ""},
      {"IPv4-mapped target goes as four bytes",
       "",
       "",
       "[::ffff:192.0.2.1]:1433",
       {{3, B({5, 0})}, {10, kOkIPv4}},
       Cat({kGreetNoAuth, B({5, 1, 0, 1, 192, 0, 2, 1, 0x05, 0x99})}),
       ""},
      {"IPv6 target, IPv6 bound address",
       "",
       "",
       "[2001:db8::1]:1433",
       {{3, B({5, 0})}, {22, Cat({B({5, 0, 0, 4}), Bytes(16, 0), B({0, 1})})}},
       Cat({kGreetNoAuth, B({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0,    0,
                             0, 0, 0, 0, 0,    0,    0,    0,    1, 0x05, 0x99})}),
       ""},
      {"user name too long for the sub-negotiation",
       std::string(256, 'u'),
       "p",
       "h:1",
       {{3, B({5, 0})}, {8, kOkIPv4}},
       Cat({kGreetNoAuth, ConnectDomain("h", 1)}),
       ""},
      {"proxy requires authentication",
       "",
       "",
       "h:1",
       {{3, B({5, 0xff})}},
       kGreetNoAuth,
       "proxy: SOCKS5 proxy at {addr} requires authentication"},
      {"wrong version",
       "",
       "",
       "h:1",
       {{3, B({4, 0})}},
       kGreetNoAuth,
       "proxy: SOCKS5 proxy at {addr} has unexpected version 4"},
      {"credentials rejected",
       "user",
       "bad",
       "h:1",
       {{4, B({5, 2})}, {10, B({1, 1})}},
       Cat({kGreetBoth, B({1, 4}), S("user"), B({3}), S("bad")}),
       "proxy: SOCKS5 proxy at {addr} rejected username/password"},
      {"host name of 256 bytes",
       "",
       "",
       host256 + ":80",
       {{3, B({5, 0})}},
       kGreetNoAuth,
       "proxy: destination hostname too long: " + host256},
      {"proxy closes after the greeting",
       "",
       "",
       "h:1",
       {{3, {}}, {-1, {}}},
       kGreetNoAuth,
       "proxy: failed to read greeting from SOCKS5 proxy at {addr}: EOF"},
      {"short connect reply",
       "",
       "",
       "h:1",
       {{3, B({5, 0})}, {8, B({5, 0})}, {-1, {}}},
       Cat({kGreetNoAuth, ConnectDomain("h", 1)}),
       "proxy: failed to read connect reply from SOCKS5 proxy at {addr}: unexpected EOF"},
      {"unknown bound address type",
       "",
       "",
       "h:1",
       {{3, B({5, 0})}, {8, B({5, 0, 0, 9})}},
       Cat({kGreetNoAuth, ConnectDomain("h", 1)}),
       "proxy: got unknown address type 9 from SOCKS5 proxy at {addr}"},
      {"bound address cut short",
       "",
       "",
       "h:1",
       {{3, B({5, 0})}, {8, B({5, 0, 0, 1, 1, 2})}, {-1, {}}},
       Cat({kGreetNoAuth, ConnectDomain("h", 1)}),
       "proxy: failed to read address from SOCKS5 proxy at {addr}: unexpected EOF"},
      {"port missing from the reply",
       "",
       "",
       "h:1",
       {{3, B({5, 0})}, {8, B({5, 0, 0, 1, 1, 2, 3, 4})}, {-1, {}}},
       Cat({kGreetNoAuth, ConnectDomain("h", 1)}),
       "proxy: failed to read port from SOCKS5 proxy at {addr}: EOF"},
      {"port zero", "", "", "h:0", {}, {}, "proxy: port number out of range: 0"},
      {"port above 65535", "", "", "h:65536", {}, {}, "proxy: port number out of range: 65536"},
      {"port not a number", "", "", "h:http", {}, {}, "proxy: failed to parse port number: http"},
  };
  const std::pair<int, std::string> codes[] = {
      {1, "general failure"},       {2, "connection forbidden"},       {3, "network unreachable"},
      {4, "host unreachable"},      {5, "connection refused"},         {6, "TTL expired"},
      {7, "command not supported"}, {8, "address type not supported"}, {9, "unknown error"},
      {200, "unknown error"},
  };
  for (const auto& [code, text] : codes) {
    cases.push_back({"reply code " + std::to_string(code),
                     "",
                     "",
                     "h:1",
                     {{3, B({5, 0})}, {8, B({5, code, 0, 1, 0, 0, 0, 0, 0, 0})}},
                     Cat({kGreetNoAuth, ConnectDomain("h", 1)}),
                     "proxy: SOCKS5 proxy at {addr} failed to connect: " + text});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProxy peer(c.script);
    Socks5 dialer(c.user, c.password, peer.addr(), DirectDialer());
    auto conn = dialer.Dial("tcp", c.target);
    std::string want_error = c.want_error;
    if (auto at = want_error.find("{addr}"); at != std::string::npos)
      want_error.replace(at, 6, peer.addr());
    if (want_error.empty()) {
      ASSERT_TRUE(conn.has_value()) << conn.error().message();
      // The connection now carries the target's stream.
      ASSERT_TRUE(conn->WriteAll("after").has_value());
      conn->Close();
      EXPECT_EQ(peer.Received(), Cat({c.want_sent, S("after")}));
    } else {
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(conn.error().message(), want_error);
      // The proxy connection is closed on failure, so the peer sees the end.
      EXPECT_EQ(peer.Received(), c.want_sent);
    }
  }
}

TEST(Socks5, UnsupportedNetwork) {
  Socks5 dialer("", "", "127.0.0.1:1", DirectDialer());
  auto conn = dialer.Dial("udp", "h:1");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "proxy: no support for SOCKS5 proxy connections of type udp");
}

TEST(Socks5, ProxyUnreachableGivesTheDialError) {
  // Bind a port and close it again, so nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Socks5 dialer("", "", addr, DirectDialer());
  auto conn = dialer.Dial("tcp", "h:1");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(Socks5, DeadlineBoundsTheHandshake) {
  ScriptedProxy peer(std::vector<Step>{Step{3, {}}});  // reads the greeting and never answers
  Socks5 dialer("", "", peer.addr(), DirectDialer());
  net::Context ctx{std::chrono::steady_clock::now() + std::chrono::milliseconds(100)};
  auto conn = dialer.DialContext(&ctx, "tcp", "h:1");
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().message(), "proxy: failed to read greeting from SOCKS5 proxy at " +
                                        peer.addr() + ": read: i/o timeout");
}

TEST(FromURL, Cases) {
  struct Case {
    std::string url;
    std::string want_addr, want_user, want_password, want_error;
  };
  const Case cases[] = {
      {"socks5://proxy.example", "proxy.example:1080", "", "", ""},
      {"socks://proxy.example:1081", "proxy.example:1081", "", "", ""},
      {"socks5://u:p%40ss@10.0.0.1:9050", "10.0.0.1:9050", "u", "p@ss", ""},
      {"socks5://onlyuser@[::1]", "[::1]:1080", "onlyuser", "", ""},
      {"socks5://h:0", "", "", "", "proxy: invalid port in h:0"},
      {"socks5://h:65536", "", "", "", "proxy: invalid port in h:65536"},
      {"socks5://a[b", "", "", "", "proxy: invalid Host a[b"},
      {"http://proxy:3128", "", "", "", "proxy: unknown scheme: http"},
      {"socks5:///path", "", "", "", "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto url = net::URL::Parse(c.url);
    ASSERT_TRUE(url.has_value()) << url.error().message();
    auto d = FromURL(&*url, DirectDialer());
    if (!c.want_error.empty()) {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(d.has_value()) << d.error().message();
    auto* s = dynamic_cast<Socks5*>(d->get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.want_addr);
    EXPECT_EQ(s->user(), c.want_user);
    EXPECT_EQ(s->password(), c.want_password);
    EXPECT_EQ(s->network(), "tcp");
  }
  auto none = FromURL(nullptr, DirectDialer());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "proxy: invalid URL");
}

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(FromEnvironment, Selection) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string want_addr;  // "" means the direct dialer
    bool per_host;
  };
  const Case cases[] = {
      {"nothing set", {}, "", false},
      {"empty values", {{"SOCKS_SERVER", ""}, {"ALL_PROXY", ""}}, "", false},
      {"bare host and port", {{"ALL_PROXY", "proxyhost:1234"}}, "proxyhost:1234", false},
      {"SOCKS_SERVER first",
       {{"SOCKS_SERVER", "socks5://a:1"}, {"ALL_PROXY", "socks5://b:2"}},
       "a:1",
       false},
      {"unusable value skipped",
       {{"SOCKS_SERVER", "http://a:1"}, {"all_proxy", "b:2"}},
       "b:2",
       false},
      {"lower-case all_proxy", {{"all_proxy", "socks5://c"}}, "c:1080", false},
      {"NO_PROXY wraps", {{"ALL_PROXY", "p:1"}, {"NO_PROXY", "dbhost"}}, "p:1", true},
      {"no_proxy when NO_PROXY empty",
       {{"ALL_PROXY", "p:1"}, {"NO_PROXY", ""}, {"no_proxy", "x"}},
       "p:1",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = FromEnvironment(Env(c.env));
    if (c.want_addr.empty()) {
      EXPECT_TRUE(d->IsDirect());
      continue;
    }
    Dialer* inner = d.get();
    if (c.per_host) {
      auto* ph = dynamic_cast<PerHost*>(d.get());
      ASSERT_NE(ph, nullptr);
      inner = &ph->DialerForHost("elsewhere.example");
    }
    auto* s = dynamic_cast<Socks5*>(inner);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->addr(), c.want_addr);
  }
}

// Records the addresses it was asked to dial and fails.
class RecordingDialer final : public Dialer {
 public:
  base::Result<net::Conn> DialContext(const net::Context*, std::string_view,
                                      std::string_view address) override {
    dialed.emplace_back(address);
    return base::Fail("recorded");
  }
  std::vector<std::string> dialed;
};

TEST(PerHost, NoProxyList) {
  auto def = std::make_shared<RecordingDialer>();
  auto bypass = std::make_shared<RecordingDialer>();
  PerHost ph(def, bypass);
  ph.AddFromString(
      "*.internal, 10.0.0.0/8 ,dbhost,, example.org., 192.0.2.7, ::1, bad/cidr, *.zone.");
  const std::pair<std::string, bool> cases[] = {
      {"a.internal:1", true},    {"x.y.internal:1", true}, {"internal:1", true},
      {"notinternal:1", false},  {"10.1.2.3:1433", true},  {"11.1.2.3:1433", false},
      {"dbhost:1433", true},     {"dbhost2:1433", false},  {"sub.dbhost:1", false},
      {"example.org:443", true}, {"192.0.2.7:80", true},   {"192.0.2.8:80", false},
      {"[::1]:80", true},        {"a.zone:1", true},       {"zone:1", true},
  };
  for (const auto& [target, direct] : cases) {
    SCOPED_TRACE(target);
    def->dialed.clear();
    bypass->dialed.clear();
    EXPECT_FALSE(ph.Dial("tcp", target).has_value());
    EXPECT_EQ(bypass->dialed.size(), direct ? 1u : 0u);
    EXPECT_EQ(def->dialed.size(), direct ? 0u : 1u);
  }
  auto bad = ph.Dial("tcp", "nohostport");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "address nohostport: missing port in address");
}

}  // namespace
}  // namespace zi::net::proxy
