/*
 * Opens TCP connections and moves bytes over them with poll-based timeouts. A dial checks the
 * network name, splits the address, turns the host into a list of socket addresses, then tries
 * these in order until one connects; one deadline covers the lookup and all the attempts. Lookups
 * run on detached threads that share a reference-counted state with the waiting dial, so a dial
 * can give up while its lookup goes on. Process-wide state is limited to the count of pending
 * lookups, the replaceable lookup function behind its mutex, and the direct dialer. On a connected
 * socket, reads and writes first wait for readiness, then make a non-blocking call, and go round
 * again if it moved nothing.
 */
#include "net/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/gofmt.h"
#include "base/mutex.h"
#include "log/log.h"
#include "net/addr.h"

namespace zi::net {

namespace {

// Operating-system error texts in the lower-case form operators know from
// the service's other agents ("connection refused").
std::string Errno(int err) {
  std::string text = std::strerror(err);
  // Lower-cases a leading capital unless a second capital follows, so "Connection refused" becomes
  // "connection refused" while a text that starts with an acronym keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace

Conn& Conn::operator=(Conn&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    deadline_ = other.deadline_;
    // Leaves the source empty so that its destructor does not close the descriptor this object now
    // owns.
    other.fd_ = -1;
  }
  return *this;
}

int Conn::Release() {
  int fd = fd_;
  // Clearing the field first means the destructor's Close() finds nothing, and the caller must
  // close the returned descriptor.
  fd_ = -1;
  return fd;
}

void Conn::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Marks the object closed, so a second Close() does nothing and cannot hit a descriptor number
    // the system has since given to someone else.
    fd_ = -1;
  }
}

base::Result<void> Conn::Wait(short events, std::string_view op) {
  while (true) {
    // With no deadline, -1 makes poll wait without limit.
    int timeout_ms = -1;
    if (deadline_) {
      // Rounds up, so 0.4 ms left becomes 1 ms. Rounding down would give a zero timeout and spin
      // until the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ -
                                                               std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return base::Fail(std::string(op) + ": i/o timeout", base::ErrorKind::kTimeout);
      // The cap keeps the value inside an int. A longer deadline still holds, because a poll that
      // times out goes round the loop and computes the rest again.
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) {
      // A signal only interrupts the wait; the time left is recomputed, so repeated signals cannot
      // stretch the deadline.
      if (errno == EINTR) continue;
      return base::Fail(std::string(op) + ": " + Errno(errno), base::ErrorKind::kIo, errno);
    }
    // Error and hang-up events also count as ready: the recv or send that follows then reports the
    // actual cause. Zero means poll timed out, and the next pass decides whether the deadline has
    // passed.
    if (n > 0) return {};
  }
}

base::Result<size_t> Conn::Read(std::span<uint8_t> buf) {
  if (fd_ < 0)
    return base::Fail("read: use of closed network connection", base::ErrorKind::kClosed);
  while (true) {
    if (auto w = Wait(POLLIN, "read"); !w) return std::unexpected(w.error());
    // MSG_DONTWAIT keeps the call from blocking past the deadline if readiness proves false, even
    // on a blocking descriptor.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    // Zero from recv is read as end of stream. An empty `buf` would give zero as well, which is
    // why ReadFull does not call Read once its buffer is full.
    if (n == 0) return base::Fail("EOF", base::ErrorKind::kClosed);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return base::Fail("read: " + Errno(errno), base::ErrorKind::kIo, errno);
  }
}

base::Result<void> Conn::ReadFull(std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = Read(buf.subspan(got));
    if (!n) {
      // Only an end of stream after some bytes is renamed: 3 of 8 bytes and then the end gives
      // "unexpected EOF", none gives plain "EOF". Other errors pass through, and bytes already
      // read stay in `buf`.
      if (n.error().message() == "EOF" && got > 0)
        return base::Fail("unexpected EOF", base::ErrorKind::kClosed);
      return std::unexpected(n.error());
    }
    got += *n;
  }
  return {};
}

base::Result<void> Conn::WriteAll(std::span<const uint8_t> data) {
  if (fd_ < 0)
    return base::Fail("write: use of closed network connection", base::ErrorKind::kClosed);
  size_t sent = 0;
  while (sent < data.size()) {
    if (auto w = Wait(POLLOUT, "write"); !w) return std::unexpected(w.error());
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      // send may take just part of the data, so the next pass continues from here. After an error
      // the caller does not learn how much went out.
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return base::Fail("write: " + Errno(errno), base::ErrorKind::kIo, errno);
  }
  return {};
}

namespace {

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  std::string text;  // "ip:port" as it appears in error texts
};

// What one lookup thread hands back; shared with the thread, which may
// outlive the dial that started it.
struct LookupState {
  base::Mutex mu;  // guards the two fields below; a leaf
  std::condition_variable cv;
  // Set under `mu` together with `result`, so a waiter that sees true also finds a result.
  bool done ZI_GUARDED_BY(mu) = false;
  std::optional<base::Result<std::vector<IP>>> result ZI_GUARDED_BY(mu);
};

std::atomic<int> g_pending_lookups{0};
base::Mutex g_lookup_mu;  // guards the lookup slot; a leaf
// The replaced lookup; empty for the system's.
HostLookup& LookupSlotLocked() ZI_REQUIRES(g_lookup_mu) {
  static auto* slot = new HostLookup();  // never destroyed: lookup threads may outlive main
  return *slot;
}

// Returns a copy so that the lookup runs without g_lookup_mu; holding it would let a stalled
// resolver block other dials and SetHostLookup.
HostLookup CurrentLookup() {
  base::MutexLock lock(g_lookup_mu);
  if (LookupSlotLocked()) return LookupSlotLocked();
  return SystemHostLookup;
}

base::Result<std::vector<IP>> LookupBefore(const std::string& host, int family,
                                           SteadyTime deadline) {
  // Takes a place before testing, so simultaneous dials cannot overshoot together. The 32nd sees
  // 31 and goes on; the 33rd sees 32, gives its place back and fails.
  if (g_pending_lookups.fetch_add(1) >= kMaxPendingLookups) {
    g_pending_lookups.fetch_sub(1);
    return base::Fail("too many lookups in progress", base::ErrorKind::kTimeout);
  }
  auto state = std::make_shared<LookupState>();
  try {
    // The thread captures copies and a share of `state`, nothing from this stack frame, because
    // this function may return first.
    std::thread([state, lookup = CurrentLookup(), host, family] {
      base::Result<std::vector<IP>> r = base::Fail("lookup failed");
      try {
        r = lookup(host, family);
      } catch (const std::exception& e) {
        // An exception leaving a thread function would terminate the process, so it becomes an
        // ordinary lookup error.
        r = base::Fail(e.what());
      }
      {
        base::MutexLock lock(state->mu);
        state->result = std::move(r);
        state->done = true;
      }
      state->cv.notify_all();
      // The place is freed when the lookup ends, not when the dial stops waiting, so abandoned
      // lookups still count towards the limit.
      g_pending_lookups.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    // No thread started, so the place has to be given back here.
    g_pending_lookups.fetch_sub(1);
    return base::Fail(std::string("cannot start lookup: ") + e.what(), base::ErrorKind::kIo);
  }
  base::UniqueLock lock(state->mu);
  // The predicate covers both spurious wake-ups and a lookup that finished before the wait began.
  const bool done = state->cv.wait_until(lock.native(), deadline,
                                         [&]() ZI_REQUIRES(state->mu) { return state->done; });
  if (!done) return base::Fail("i/o timeout", base::ErrorKind::kTimeout);
  return std::move(*state->result);
}

base::Result<std::vector<Target>> Resolve(std::string_view network, const std::string& host,
                                          uint16_t port, SteadyTime deadline) {
  int family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  std::vector<Target> out;
  auto add = [&](const IP& ip) {
    Target t;
    // IPv4-mapped addresses are dialed as plain IPv4. Under "tcp6" they match neither branch and
    // are dropped, as pure IPv6 addresses are under "tcp4".
    if (auto v4 = ip.To4(); v4 && family != AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&t.addr);
      sa->sin_family = AF_INET;
      sa->sin_port = htons(port);
      std::memcpy(&sa->sin_addr, v4->bytes.data(), 4);
      t.len = sizeof(sockaddr_in);
    } else if (ip.len == 16 && !ip.To4() && family != AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&t.addr);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(port);
      std::memcpy(&sa->sin6_addr, ip.bytes.data(), 16);
      t.len = sizeof(sockaddr_in6);
    } else {
      return;
    }
    t.text = JoinHostPort(ip.String(), std::to_string(port));
    out.push_back(std::move(t));
  };
  // An empty host, as in ":80", means this machine: the IPv6 loopback for "tcp6", otherwise the
  // IPv4 one.
  std::string lookup = host.empty() ? std::string(family == AF_INET6 ? "::1" : "127.0.0.1") : host;
  // A literal address needs no lookup thread, but it must still fit the chosen network.
  if (auto ip = IP::Parse(lookup)) {
    add(*ip);
    if (out.empty()) {
      return base::Fail("dial " + std::string(network) + " " +
                            JoinHostPort(host, std::to_string(port)) +
                            ": no suitable address found",
                        base::ErrorKind::kInvalidArgument);
    }
    return out;
  }
  auto ips = LookupBefore(lookup, family, deadline);
  if (!ips) {
    return base::Fail(
        "dial " + std::string(network) + ": lookup " + host + ": " + ips.error().message(),
        ips.error().kind(), ips.error().number());
  }
  for (const IP& ip : *ips) add(ip);
  if (out.empty()) {
    return base::Fail("dial " + std::string(network) + ": lookup " + host + ": no such host",
                      base::ErrorKind::kNotFound);
  }
  return out;
}

void SetKeepAlive(int fd, std::chrono::nanoseconds period) {
  int on = 1;
  // Set before the early return below, so small writes go out without delay even when keep-alive
  // is off.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (period <= std::chrono::nanoseconds::zero()) return;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // The kernel counts in whole seconds; round up like the period it stands for.
  int secs = static_cast<int>(std::chrono::ceil<std::chrono::seconds>(period).count());
  // The same value serves as idle time before the first probe and as gap between probes; the
  // default 22.5 s becomes 23.
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

base::Result<Conn> ConnectOne(std::string_view network, const Target& t, SteadyTime deadline) {
  auto fail = [&](const std::string& why, base::ErrorKind kind, int err = 0) {
    return base::Fail("dial " + std::string(network) + " " + t.text + ": " + why, kind, err);
  };
  int fd = ::socket(t.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: " + Errno(errno), base::ErrorKind::kIo, errno);
  // From here the descriptor has an owner, so the error returns below close it.
  Conn conn(fd);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&t.addr), t.len) != 0) {
    // A non-blocking connect normally reports EINPROGRESS, and the loop below then waits for the
    // outcome.
    if (errno != EINPROGRESS) return fail("connect: " + Errno(errno), base::ErrorKind::kIo, errno);
    while (true) {
      auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("i/o timeout", base::ErrorKind::kTimeout);
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("poll: " + Errno(errno), base::ErrorKind::kIo, errno);
      if (n == 0) continue;
      int err = 0;
      socklen_t len = sizeof err;
      // Writability just means the attempt has ended; SO_ERROR tells whether it succeeded.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return fail("connect: " + Errno(err), base::ErrorKind::kIo, err);
      break;
    }
  }
  // Callers use blocking descriptors (libcurl sets its own mode); Conn's
  // reads and writes poll and never depend on the mode.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return conn;
}

base::Result<Conn> DialInner(const Context* ctx, std::string_view network, std::string_view address,
                             std::chrono::nanoseconds connect_timeout,
                             std::chrono::nanoseconds keep_alive) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return base::Fail("dial " + std::string(network) + ": unknown network " + std::string(network),
                      base::ErrorKind::kInvalidArgument);
  }
  auto hp = SplitHostPortStrict(address);
  if (!hp)
    return base::Fail("dial " + std::string(network) + ": " + hp.error().message(),
                      hp.error().kind());
  auto port = ParsePort(hp->second);
  if (!port) {
    return base::Fail("dial " + std::string(network) + ": lookup " + std::string(network) + "/" +
                          hp->second + ": unknown port",
                      base::ErrorKind::kInvalidArgument);
  }
  SteadyTime deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(connect_timeout);
  // The earlier of the two deadlines wins: with a 30 s connect timeout and a context that ends in
  // 10 s, the dial has 10 s.
  if (ctx != nullptr && ctx->deadline && *ctx->deadline < deadline) deadline = *ctx->deadline;
  auto targets = Resolve(network, hp->first, *port, deadline);
  if (!targets) return std::unexpected(targets.error());
  std::optional<base::Error> first_error;
  for (const Target& t : *targets) {
    auto conn = ConnectOne(network, t, deadline);
    if (conn) {
      SetKeepAlive(conn->Fd(), keep_alive);
      return conn;
    }
    // Keeps the error of the first address tried: if that one refuses and a later one times out,
    // the caller sees the refusal.
    if (!first_error) first_error = conn.error();
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // Resolve does not return an empty list as success, so at least one attempt has set first_error.
  return std::unexpected(*first_error);
}

}  // namespace

base::Result<std::vector<IP>> SystemHostLookup(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type, getaddrinfo would list an address once per type, and the dialer would
  // try it repeatedly.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    return base::Fail(why, base::ErrorKind::kNotFound);
  }
  std::vector<IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IP ip;
    if (ai->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip.len = 4;
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      ip.len = 16;
    } else {
      continue;
    }
    out.push_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

HostLookup SetHostLookup(HostLookup lookup) {
  base::MutexLock lock(g_lookup_mu);
  HostLookup old = std::exchange(LookupSlotLocked(), std::move(lookup));
  // The returned function is callable even if nothing had been replaced, so passing it back
  // restores the earlier behaviour. An empty `lookup` selects the system's.
  return old ? old : HostLookup(SystemHostLookup);
}

base::Result<Conn> Dial(const Context* ctx, std::string_view network, std::string_view address,
                        std::chrono::nanoseconds connect_timeout,
                        std::chrono::nanoseconds keep_alive) {
  auto conn = DialInner(ctx, network, address, connect_timeout, keep_alive);
  if (!conn) {
    log::Debugf("Dial(%t, %s, %s, %s, %s) failed: %s", ctx != nullptr, network, address,
                connect_timeout, std::chrono::nanoseconds::zero(), conn.error().message());
  }
  return conn;
}

base::Result<Conn> DirectDialer::DialContext(const Context* ctx, std::string_view network,
                                             std::string_view address) {
  return net::Dial(ctx, network, address, connect_timeout_);
}

}  // namespace zi::net

namespace zi::net::proxy {

base::Result<net::Conn> Dialer::Dial(std::string_view network, std::string_view address) {
  // With no context, the dialer's own timeouts are the only bound.
  return DialContext(nullptr, network, address);
}

}  // namespace zi::net::proxy

namespace zi::net {

DirectDialer& Direct() {
  // Allocated once and kept, so threads still dialing during process exit do not meet a destroyed
  // object.
  static auto* direct = new DirectDialer(kConnectTimeout);
  return *direct;
}

}  // namespace zi::net
