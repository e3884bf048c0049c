/*
 * Tests the aggregator clients against real sockets on the local machine: UDP datagrams, a Unix
 * stream and an in-memory dummy sink. NewClient picks the kind from a network name and an address,
 * and the tests then follow Write, Close and Addr through success, failure and reconnection. The
 * peers run on the test's own thread, so the tests rely on the kernel to hold data and pending
 * connections until the peer gets round to reading them.
 */
#include "aggregator/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/error.h"

namespace zi::aggregator {
namespace {

// The span borrows the characters, so the string must outlive the write.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A UDP socket on 127.0.0.1 with an ephemeral port.
struct UdpPeer {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  UdpPeer() {
    // The port stays 0 from the zero initialisation, which makes bind choose a free one;
    // getsockname then reads it back.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  ~UdpPeer() { ::close(fd); }
  // Blocks until a datagram arrives. An empty datagram gives "", which stays distinct from the
  // "<error>" of a failed receive.
  std::string Recv() {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<error>" : std::string(buf, static_cast<size_t>(n));
  }
};

// A Unix stream listener in a fresh temporary directory.
struct UnixPeer {
  std::filesystem::path dir;
  std::string path;
  int fd = -1;
  UnixPeer() {
    // mkdtemp writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/zi-aggr-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = (dir / "aggr.sock").string();
    Listen();
  }
  // Can be called again after Stop to bring the listener back at the same path. It returns void
  // because the ASSERT macros need that.
  void Listen() {
    fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copying one byte less than the field holds keeps the terminating zero from the
    // initialisation.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
  }
  void Stop() {
    ::close(fd);
    // Closing a Unix socket leaves its file behind, and a later bind to the same path would fail
    // while it exists.
    std::filesystem::remove(path);
  }
  ~UnixPeer() {
    Stop();
    std::filesystem::remove_all(dir);
  }
  // Loops because a stream may deliver the bytes in pieces, and returns fewer than n if the sender
  // closes early. It closes the accepted connection at the end, so the client's next write meets a
  // closed peer.
  std::string AcceptAndRead(size_t n) {
    int c = ::accept(fd, nullptr, nullptr);
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(c, out.data() + got, n - got, 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ::close(c);
    out.resize(got);
    return out;
  }
};

TEST(NewClient, UdpSendsDatagramsToTheResolvedAddress) {
  UdpPeer peer;
  // With "auto" a host:port address selects UDP; the Unix test below passes a path with the same
  // name and gets a stream client.
  for (const char* network : {"udp", "udp4", "auto"}) {
    SCOPED_TRACE(network);
    auto c = NewClient(network, "127.0.0.1:" + std::to_string(peer.port));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_TRUE((*c)->IsPacketOriented());
    EXPECT_EQ((*c)->Addr(), "127.0.0.1:" + std::to_string(peer.port));
    EXPECT_EQ((*c)->Write(Bytes("hello")), 5u);
    EXPECT_EQ(peer.Recv(), "hello");
    // Zero bytes must still go out as a packet, otherwise the Recv below would block.
    EXPECT_EQ((*c)->Write(Bytes("")), 0u) << "an empty datagram";
    EXPECT_EQ(peer.Recv(), "");
    EXPECT_TRUE((*c)->Close().has_value());
    EXPECT_FALSE((*c)->Write(Bytes("x")).has_value());
  }
}

TEST(NewClient, UdpResolutionErrors) {
  // The last address is well formed, but it is IPv4 and the network asks for IPv6.
  struct Case {
    const char* network;
    const char* address;
  } cases[] = {
      {"udp", "no-port"},
      {"udp", "127.0.0.1:notaport"},
      {"udp6", "127.0.0.1:8125"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = NewClient(c.network, c.address);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.address), std::string::npos) << got.error().message();
  }
}

// A bad address comes back as an error value, but an unknown network name is thrown.
TEST(NewClient, UnsupportedNetworkIsAFault) {
  try {
    (void)NewClient("tcp", "127.0.0.1:1");
    FAIL();
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "unsupported network type: tcp");
  }
}

TEST(UnixClient, ConnectsLazilyAndReconnectsAfterAFailure) {
  UnixPeer peer;
  auto c = *NewClient("auto", peer.path);
  EXPECT_FALSE(c->IsPacketOriented());
  EXPECT_EQ(c->Addr(), peer.path);
  // Succeeds before anyone accepts, since the connection waits in the listen backlog.
  ASSERT_EQ(c->Write(Bytes("frame1")), 6u);
  EXPECT_EQ(peer.AcceptAndRead(6), "frame1");

  // The aggregator restarts: writes fail until it listens again.
  peer.Stop();
  bool failed = false;
  // The first write after the peer has gone may still be accepted, so the loop goes on until one
  // fails.
  for (int i = 0; i < 50 && !failed; ++i) failed = !c->Write(Bytes("lost")).has_value();
  EXPECT_TRUE(failed) << "a write to a closed peer must fail sooner or later";
  // The broken connection has been given up by now, so this write tries to connect and finds no
  // listener.
  auto refused = c->Write(Bytes("x"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "UnixClient.Write: cannot connect");

  // The same client object recovers on its next write, with no call to reset it.
  peer.Listen();
  ASSERT_EQ(c->Write(Bytes("frame2")), 6u);
  EXPECT_EQ(peer.AcceptAndRead(6), "frame2");

  c->Close();
  // Close is final: later writes report "closed" instead of connecting again.
  EXPECT_EQ(c->Addr(), "<nil>");
  auto closed = c->Write(Bytes("x"));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "UnixClient.Write: closed");
}

// An aggregator that accepts connections into its backlog but never reads
// must cost the sender bounded time per frame, not block it (and every
// collector behind the sample queue) until the aggregator recovers.
TEST(UnixClient, AnAggregatorThatStopsReadingCostsBoundedTime) {
  UnixPeer peer;  // listens, never accepts
  // The client's clock reads this variable by reference, so the test moves time by assigning to
  // it.
  auto now = std::chrono::steady_clock::time_point{};
  UnixTiming timing;
  timing.write_timeout = std::chrono::milliseconds(50);
  timing.holdoff = std::chrono::seconds(5);
  timing.now = [&now] { return now; };
  auto c = NewUnixClient(peer.path, timing);

  // Fill the connection until the kernel buffer is full and a write times out.
  const std::string chunk(256 * 1024, 'x');
  // Starts as a success so that the loop is entered; 64 chunks of 256 KiB make the 16 MiB.
  base::Result<size_t> got = size_t{0};
  for (int i = 0; i < 64 && got.has_value(); ++i) got = c->Write(Bytes(chunk));
  ASSERT_FALSE(got.has_value()) << "16 MiB into a peer that never reads cannot all succeed";
  EXPECT_EQ(got.error().kind(), base::ErrorKind::kTimeout);
  EXPECT_NE(got.error().message().find("aggregator not reading"), std::string::npos)
      << got.error().message();

  // Within the hold-off, frames are dropped at once rather than waited on.
  auto held = c->Write(Bytes("frame"));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(),
            "UnixClient.Write: aggregator " + peer.path + " stopped reading; write dropped");

  // After it, the client connects afresh and a small frame goes out.
  now += std::chrono::seconds(6);
  // Six seconds exceed the hold-off of five. The new connection has an empty buffer and fits in
  // the backlog of 4 beside the old one, which was never accepted.
  EXPECT_EQ(c->Write(Bytes("frame")), 5u);
}

TEST(DummySink, KeepsWritesWithLineFeeds) {
  auto c = *NewClient("udp", std::string(kDummyAddress));
  EXPECT_EQ(c->Addr(), "dummy");
  // This write has no line feed and gains one, while the next already ends in one and is not given
  // a second.
  c->Write(Bytes("a b 1 g"));
  c->Write(Bytes("c d 2 g\n"));
  EXPECT_EQ(DummySinkContents(), "a b 1 g\nc d 2 g\n");
  // The dummy address overrides the network name, here "unix" and above "udp".
  auto again = *NewClient("unix", std::string(kDummyAddress));
  EXPECT_EQ(DummySinkContents(), "") << "a new sink starts empty";
}

}  // namespace
}  // namespace zi::aggregator
