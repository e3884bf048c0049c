#include "tds/net.h"

#include <gtest/gtest.h>

#include "unit/tds/loopback.h"

namespace zi::tds {
namespace {

using namespace std::chrono_literals;

TEST(SocketDialer, ConnectsReadsAndWrites) {
  testing::TcpListener server("hello");
  SocketDialer dialer(30s);
  auto conn = dialer.Dial(Context{}, "tcp", JoinHostPort("127.0.0.1", server.port()));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ((*conn)->RemoteAddress(), "127.0.0.1:" + std::to_string(server.port()));
  uint8_t buf[5];
  size_t got = 0;
  // A stream may deliver the greeting in pieces, so each read asks only for what is still missing
  // and stores it behind what has come.
  while (got < 5) {
    auto n = (*conn)->Read(std::span<uint8_t>(buf + got, 5 - got));
    ASSERT_TRUE(n) << n.error().message();
    got += *n;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  const uint8_t data[] = {1, 2, 3};
  EXPECT_TRUE((*conn)->Write(data));
}

TEST(SocketDialer, RefusedConnectionNamesTheAddress) {
  // The port was bound and released again, so the connection attempt meets no listener and is
  // refused at once.
  uint16_t port = testing::UnusedPort(SOCK_STREAM);
  SocketDialer dialer(0s);
  std::string addr = JoinHostPort("127.0.0.1", port);
  auto conn = dialer.Dial(Context{}, "tcp", addr);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial tcp " + addr + ": connect: connection refused");
}

TEST(SocketDialer, ExpiredContextFailsTheDial) {
  // The peer does listen, so the deadline one second in the past is the only reason for this dial
  // to fail.
  testing::TcpListener server;
  SocketDialer dialer(0s);
  Context ctx;
  ctx.deadline = base::Clock::Real().Now() - 1s;
  auto conn = dialer.Dial(ctx, "tcp", JoinHostPort("127.0.0.1", server.port()));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().kind(), base::ErrorKind::kTimeout);
}

TEST(SocketConn, ReadDeadlineAndClose) {
  testing::TcpListener server;  // never writes
  SocketDialer dialer(0s);
  auto conn = dialer.Dial(Context{}, "tcp", JoinHostPort("127.0.0.1", server.port()));
  ASSERT_TRUE(conn);
  // The peer stays silent, so only this deadline can end the read below.
  ASSERT_TRUE((*conn)->SetDeadline(base::Clock::Real().Now() + 30ms));
  uint8_t b;
  auto r = (*conn)->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kTimeout);
  EXPECT_TRUE(r.error().message().ends_with("i/o timeout")) << r.error().message();
  // A reader polling in slices meets the same deadline.
  auto late = (*conn)->WaitReadable(1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind(), base::ErrorKind::kTimeout);
  // Without the deadline, the next wait ends by its own 1 ms and answers false: an idle slice is a
  // normal result, a passed deadline an error.
  ASSERT_TRUE((*conn)->SetDeadline(std::nullopt));
  auto w = (*conn)->WaitReadable(1ms);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  (*conn)->Close();
  auto after = (*conn)->Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(after);
}

// Records the deadlines set before each operation.
class RecordingConn : public NetConn {
 public:
  // Reports one byte without touching the span; the tests never look at the byte they pass in.
  base::Result<size_t> Read(std::span<uint8_t>) override { return 1; }
  base::Result<void> Write(std::span<const uint8_t>) override { return {}; }
  void Close() override {}
  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    // Recorded before the failure check, so a refused deadline is in the list as well.
    deadlines.push_back(t);
    if (fail) return base::Fail("cannot set deadline");
    return {};
  }
  std::string RemoteAddress() const override { return "r"; }
  std::string LocalAddress() const override { return "l"; }
  std::vector<std::optional<base::Time>> deadlines;
  bool fail = false;
};

TEST(DeadlineConn, SetsADeadlineBeforeEveryOperation) {
  auto inner = std::make_unique<RecordingConn>();
  // The wrapper takes over ownership of the fake, so this pointer is good only while conn lives.
  RecordingConn* rec = inner.get();
  DeadlineConn conn(std::move(inner), 5s);
  uint8_t b;
  // Taken before the operations: each sets its own now + 5 s, which can't be earlier than before +
  // 5 s. An exact value can't be expected, as the clock runs on.
  auto before = base::Clock::Real().Now();
  ASSERT_TRUE(conn.Read(std::span<uint8_t>(&b, 1)));
  ASSERT_TRUE(conn.Write(std::span<const uint8_t>(&b, 1)));
  ASSERT_EQ(rec->deadlines.size(), 2u);
  for (const auto& d : rec->deadlines) {
    ASSERT_TRUE(d.has_value());
    EXPECT_GE(*d, before + 5s);
  }
  // The fake's Read would still succeed, so the error below shows that a failed SetDeadline stops
  // the operation and is passed on.
  rec->fail = true;
  auto r = conn.Read(std::span<uint8_t>(&b, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot set deadline");
  EXPECT_EQ(conn.RemoteAddress(), "r");
}

TEST(DeadlineConn, AnExplicitDeadlineBoundsEveryOperation) {
  auto inner = std::make_unique<RecordingConn>();
  RecordingConn* rec = inner.get();
  DeadlineConn conn(std::move(inner), 5s);
  // One second is earlier than the 5 s of the wrapper, so the bound must win in both operations.
  const base::Time bound = base::Clock::Real().Now() + 1s;
  ASSERT_TRUE(conn.SetDeadline(bound));
  uint8_t b;
  ASSERT_TRUE(conn.Read(std::span<uint8_t>(&b, 1)));
  ASSERT_TRUE(conn.Write(std::span<const uint8_t>(&b, 1)));
  // The explicit one, then both operations capped by it instead of now + 5 s.
  ASSERT_EQ(rec->deadlines.size(), 3u);
  for (const auto& d : rec->deadlines) EXPECT_EQ(d, bound);
  // Lifts the bound. This call is recorded as an empty value, so a last entry with a value must
  // come from the Read after it, and now + 5 s lies beyond the old bound.
  ASSERT_TRUE(conn.SetDeadline(std::nullopt));
  ASSERT_TRUE(conn.Read(std::span<uint8_t>(&b, 1)));
  ASSERT_TRUE(rec->deadlines.back().has_value());
  EXPECT_GT(*rec->deadlines.back(), bound);
}

// A zero timeout turns off the deadline per operation, yet an explicit SetDeadline, even one that
// clears, still reaches the inner connection.
TEST(DeadlineConn, ZeroTimeoutSetsNothing) {
  auto inner = std::make_unique<RecordingConn>();
  RecordingConn* rec = inner.get();
  DeadlineConn conn(std::move(inner), 0s);
  uint8_t b;
  ASSERT_TRUE(conn.Read(std::span<uint8_t>(&b, 1)));
  EXPECT_TRUE(rec->deadlines.empty());
  ASSERT_TRUE(conn.SetDeadline(std::nullopt));
  EXPECT_EQ(rec->deadlines.size(), 1u);
}

TEST(Resolve, LiteralsAndJoin) {
  auto r = ResolveHost("127.0.0.1");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(IsIpLiteral("::1"));
  EXPECT_FALSE(IsIpLiteral("localhost"));
  // An IPv6 address has colons of its own, so brackets must set it apart from the port.
  EXPECT_EQ(JoinHostPort("::1", 1433), "[::1]:1433");
  EXPECT_EQ(JoinHostPort("10.0.0.1", 1), "10.0.0.1:1");
  // localhost comes from the hosts file: no name server is asked.
  auto local = ResolveHost("localhost");
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  // Which of the two families a machine lists for localhost depends on its setup.
  for (const auto& ip : *local) EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;
}

TEST(ContextTest, Errors) {
  Context c;
  EXPECT_FALSE(c.Err());
  base::Signal s;
  // The context holds only a pointer to the signal, so a signal fired after this line is seen by
  // the next Err().
  c.cancel = &s;
  s.Fire();
  ASSERT_TRUE(c.Err());
  EXPECT_EQ(c.Err()->message(), "context canceled");
  // A negative timeout gives a deadline already in the past, so the test need not sleep.
  Context d = Context{}.WithTimeout(-1s);
  ASSERT_TRUE(d.Err());
  EXPECT_EQ(d.Err()->message(), "context deadline exceeded");
}

}  // namespace
}  // namespace zi::tds
