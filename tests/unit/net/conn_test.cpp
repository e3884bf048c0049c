#include "net/conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/signal.h"
#include "log/log.h"

namespace zi::net {
namespace {

using namespace std::chrono_literals;

// A loopback listener on port 0.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  int fd;
  int port;
};

std::string ClosedPortAddr() {
  Listener l;
  return l.addr();  // closed when l goes away
}

TEST(Dial, ConnectsWithKeepAlive) {
  Listener l;
  auto conn = Dial(nullptr, "tcp", l.addr());
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  int on = 0, idle = 0;
  socklen_t len = sizeof on;
  getsockopt(conn->Fd(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  len = sizeof idle;
  getsockopt(conn->Fd(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 23);  // 22.5 s rounded up to whole seconds
}

TEST(Dial, FailuresAndTheirDebugLine) {
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kDebug);
  const std::string closed = ClosedPortAddr();
  struct Case {
    const Context* ctx;
    std::string network, address, error;
  };
  Context ctx{};
  const Case cases[] = {
      {nullptr, "tcp", closed, "dial tcp " + closed + ": connect: connection refused"},
      {&ctx, "tcp4", closed, "dial tcp4 " + closed + ": connect: connection refused"},
      {nullptr, "udp", closed, "dial udp: unknown network udp"},
      {nullptr, "tcp", "127.0.0.1", "dial tcp: address 127.0.0.1: missing port in address"},
      {nullptr, "tcp", "127.0.0.1:http", "dial tcp: lookup tcp/http: unknown port"},
      {nullptr, "tcp6", "127.0.0.1:1", "dial tcp6 127.0.0.1:1: no suitable address found"},
      {nullptr, "tcp", "no.such.host.invalid:1",
       "dial tcp: lookup no.such.host.invalid: no such host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    capture.Clear();
    auto conn = Dial(c.ctx, c.network, c.address);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), c.error);
    std::string want = std::string("Dial(") + (c.ctx ? "true" : "false") + ", " + c.network + ", " +
                       c.address + ", 30s, 0s) failed: " + c.error;
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_NE(capture.Lines()[0].find("[DEBUG]"), std::string::npos) << capture.Lines()[0];
    EXPECT_NE(capture.Lines()[0].find(want), std::string::npos) << capture.Lines()[0];
  }
  // Below debug level nothing is written.
  capture.Clear();
  log::SetLevel(log::LogLevel::kInfo);
  EXPECT_FALSE(Dial(nullptr, "tcp", closed).has_value());
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(DirectDialer, UsesItsTimeout) {
  Listener l;
  DirectDialer d(5s);
  auto conn = d.Dial("tcp", l.addr());
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(d.IsDirect());
  EXPECT_TRUE(Direct().IsDirect());
}

TEST(Conn, ReadsWritesAndEndings) {
  Listener l;
  auto conn = Dial(nullptr, "tcp", l.addr());
  ASSERT_TRUE(conn.has_value());
  int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(conn->WriteAll("ping").has_value());
  char buf[4];
  ASSERT_EQ(::recv(peer, buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");

  // A deadline turns a silent peer into "i/o timeout".
  conn->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  uint8_t two[2];
  auto timed = conn->ReadFull(two);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().message(), "read: i/o timeout");
  EXPECT_EQ(timed.error().kind(), base::ErrorKind::kTimeout);
  conn->SetDeadline(std::nullopt);

  // One byte, then the peer closes: the read is cut short.
  ::send(peer, "x", 1, 0);
  ::close(peer);
  auto cut = conn->ReadFull(two);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
  auto eof = conn->ReadFull(two);
  ASSERT_FALSE(eof.has_value());
  EXPECT_EQ(eof.error().message(), "EOF");

  int fd = conn->Release();
  EXPECT_FALSE(conn->Valid());
  ::close(fd);
}

// A resolver that answers only when released, standing in for a DNS
// server that does not answer; installed for one test, then put back. Its
// state is shared with the lookups, which may outlive it.
class StalledLookup {
 public:
  StalledLookup() {
    previous_ =
        SetHostLookup([s = shared_](const std::string& host, int) -> base::Result<std::vector<IP>> {
          if (host != "answers.test") {
            s->stalled.fetch_add(1);
            s->release.Wait();
          }
          return std::vector<IP>{*IP::Parse("127.0.0.1")};
        });
  }
  ~StalledLookup() {
    Release();
    SetHostLookup(previous_);
  }
  void Release() { shared_->release.Fire(); }
  // How many lookups have waited for the release.
  int stalled() const { return shared_->stalled.load(); }

 private:
  struct Shared {
    base::Signal release;
    std::atomic<int> stalled{0};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  HostLookup previous_;
};

TEST(Dial, NameResolutionHonoursTheDeadline) {
  Listener l;
  const std::string port = std::to_string(l.port);
  StalledLookup lookup;
  {
    SCOPED_TRACE("an answer in time is used");
    auto conn = Dial(nullptr, "tcp", "answers.test:" + port, 5s);
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
  }
  {
    SCOPED_TRACE("the connect timeout bounds the lookup");
    auto conn = Dial(nullptr, "tcp", "stalled.test:" + port, 50ms);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), "dial tcp: lookup stalled.test: i/o timeout");
    EXPECT_EQ(conn.error().kind(), base::ErrorKind::kTimeout);
  }
  {
    SCOPED_TRACE("so does the context's deadline");
    Context ctx{std::chrono::steady_clock::now() + 50ms};
    auto conn = Dial(&ctx, "tcp", "stalled.test:" + port, 30s);
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message(), "dial tcp: lookup stalled.test: i/o timeout");
  }
  // Abandoned lookups keep running; once the cap is reached a dial fails at
  // once instead of adding another thread.
  std::optional<base::Error> refused;
  for (int i = 0; i < kMaxPendingLookups && !refused; i++) {
    Context ctx{std::chrono::steady_clock::now()};
    auto conn = Dial(&ctx, "tcp", "stalled.test:" + port, 30s);
    ASSERT_FALSE(conn.has_value());
    if (conn.error().message() != "dial tcp: lookup stalled.test: i/o timeout")
      refused = conn.error();
  }
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "dial tcp: lookup stalled.test: too many lookups in progress");
  // A dial with a deadline already passed returns before its lookup thread
  // has begun to wait, so the abandoned lookups are counted once they all
  // have (the answered lookup's thread may still have counted when the cap
  // was reached).
  for (int i = 0; i < 10000 && lookup.stalled() < kMaxPendingLookups - 1; i++) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(lookup.stalled(), kMaxPendingLookups);
  EXPECT_GE(lookup.stalled(), kMaxPendingLookups - 1);

  // Once the resolver answers, the abandoned lookups end and dials work again.
  lookup.Release();
  std::optional<base::Result<Conn>> again;
  for (int i = 0; i < 5000; i++) {  // until the abandoned threads have counted themselves out
    again = Dial(nullptr, "tcp", "stalled.test:" + port, 5s);
    if (again->has_value()) break;
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(again->has_value()) << again->error().message();
}

}  // namespace
}  // namespace zi::net
