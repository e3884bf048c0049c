/*
 * Connects and drives non-blocking TCP and UDP sockets under deadlines that another thread may
 * change. SocketDialer resolves a name, tries its addresses in turn and hands back a SocketConn,
 * whose Read and Write attempt the system call first and wait in poll if it would block. That wait
 * runs in short slices and rereads the shared deadline and the closed flag between them.
 * DeadlineConn wraps another connection and renews its deadline before each read and write, capped
 * by the bound the caller set.
 */
#include "tds/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/mutex.h"

namespace zi::tds {
namespace {

using base::ErrorKind;

base::Time Now() { return base::Clock::Real().Now(); }

// The first letter is lowered because the text follows a colon in a longer message: "Connection
// refused" becomes "connection refused".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string SockAddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(a->sin6_port));
  }
  return "";
}

// Milliseconds to wait in one poll slice: until the deadline, at most
// `slice` so a cancellation is noticed. -1 when neither bounds the wait.
int SliceMs(std::optional<base::Time> deadline, bool has_cancel, base::Duration slice) {
  base::Duration d = slice;
  if (deadline)
    d = std::min(d, *deadline - Now());
  else if (!has_cancel && slice == base::Duration::max())
    return -1;
  // A deadline already reached gives 0, so poll returns at once and the caller's own deadline
  // check reports the timeout.
  if (d <= base::Duration::zero()) return 0;
  // Rounded up: with 0.3 ms left, rounding down would give poll a wait of 0 and the caller would
  // spin until the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

// Owns fd_, which is closed in the destructor and not in Close. Close may run while another thread
// sits in recv or poll, and a descriptor number freed at that moment could be reused for an
// unrelated file. The object must therefore outlive every call on it. network_ is "tcp" or "udp"
// and decides what a receive of zero bytes means.
class SocketConn : public NetConn {
 public:
  SocketConn(int fd, std::string network) : fd_(fd), network_(std::move(network)) {}
  ~SocketConn() override { ::close(fd_); }

  // Returns as soon as some bytes arrive, so the count may be less than buf.size(). buf must not
  // be empty, since on TCP a result of zero is taken as the end of the stream.
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // Checked before every read, not only when one would block: a peer that
    // sends without pause (endless empty packets) must not outlast it.
    if (auto past = PastDeadline("read"); !past) return std::unexpected(past.error());
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      // On UDP a zero is an empty datagram, not an end; it falls through to Wait and the loop
      // receives the next one.
      if (n == 0 && network_ == "tcp") return std::unexpected(EofError());
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        return OpError("read", errno);
      if (closed_) return Closed("read");
      if (auto w = Wait(POLLIN, "read"); !w) return std::unexpected(w.error());
    }
  }

  // Sends everything or fails. After a failure part of the data may already be on its way, so the
  // caller cannot simply send it again. MSG_NOSIGNAL turns a write to a closed peer into an EPIPE
  // error instead of a SIGPIPE that would end the process.
  base::Result<void> Write(std::span<const uint8_t> data) override {
    if (auto past = PastDeadline("write"); !past) return past;
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) {
        data = data.subspan(static_cast<size_t>(n));
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return OpError("write", errno);
      if (closed_) return Closed("write");
      if (auto w = Wait(POLLOUT, "write"); !w) return w;
    }
    return {};
  }

  // Waits for input without consuming it. False means that nothing arrived within `max`, which is
  // cut to the time left before the deadline; passing the deadline is an error instead. A `max` of
  // zero or less just probes.
  base::Result<bool> WaitReadable(base::Duration max) override {
    std::optional<base::Time> deadline;
    {
      base::MutexLock lock(mu_);
      deadline = deadline_;
    }
    // A reader that polls in slices must still give up at the deadline, or
    // a silent peer would keep it waiting for ever.
    if (deadline) {
      base::Duration left = *deadline - Now();
      if (left <= base::Duration::zero()) {
        return base::Fail(fmt::format("read {} {}: i/o timeout", network_, RemoteAddress()),
                          ErrorKind::kTimeout);
      }
      max = std::min(max, left);
    }
    pollfd p{fd_, POLLIN, 0};
    int ms = static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(max).count()));
    int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno != EINTR) return OpError("read", errno);
    // A poll interrupted by a signal also gives false, so callers poll again. A hang-up counts as
    // readable, and the Read that follows reports it.
    return rc > 0;
  }

  void Close() override {
    // shutdown wakes a thread blocked in poll on this socket; the exchange keeps a second Close
    // from repeating it.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  base::Result<void> SetDeadline(std::optional<base::Time> t) override {
    base::MutexLock lock(mu_);
    deadline_ = t;
    return {};
  }

  std::string RemoteAddress() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return SockAddrText(ss);
  }
  std::string LocalAddress() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return SockAddrText(ss);
  }

 private:
  // The deadline is copied out first, so the address lookup and the formatting run without the
  // lock.
  base::Result<void> PastDeadline(const char* op) {
    std::optional<base::Time> deadline;
    {
      base::MutexLock lock(mu_);
      deadline = deadline_;
    }
    if (deadline && Now() >= *deadline) {
      return base::Fail(fmt::format("{} {} {}: i/o timeout", op, network_, RemoteAddress()),
                        ErrorKind::kTimeout);
    }
    return {};
  }

  // Returns once the socket reports an event, leaving the caller to retry its system call. The
  // deadline is read afresh on each round, so a change made by SetDeadline takes effect within one
  // 200 ms slice.
  base::Result<void> Wait(short events, const char* op) {
    for (;;) {
      std::optional<base::Time> deadline;
      {
        base::MutexLock lock(mu_);
        deadline = deadline_;
      }
      if (deadline && Now() >= *deadline) {
        return base::Fail(fmt::format("{} {} {}: i/o timeout", op, network_, RemoteAddress()),
                          ErrorKind::kTimeout);
      }
      // Slices keep a changed deadline and Close from another thread in view.
      int ms = SliceMs(deadline, true, std::chrono::milliseconds(200));
      pollfd p{fd_, events, 0};
      int rc = ::poll(&p, 1, ms);
      if (rc < 0 && errno != EINTR) return OpError(op, errno);
      // Tested before rc, because the shutdown in Close makes poll report an event, which would
      // otherwise pass for ordinary readiness.
      if (closed_) return Closed(op);
      if (rc > 0) return {};
    }
  }

  // The error number comes in as an argument because RemoteAddress makes a system call that may
  // overwrite errno.
  std::unexpected<base::Error> OpError(const char* op, int err) const {
    return base::Fail(fmt::format("{} {} {}: {}", op, network_, RemoteAddress(), ErrnoText(err)),
                      ErrorKind::kIo, err);
  }
  std::unexpected<base::Error> Closed(const char* op) const {
    return base::Fail(fmt::format("{} {}: use of closed network connection", op, network_),
                      ErrorKind::kClosed);
  }

  int fd_;
  std::string network_;
  std::atomic<bool> closed_{false};
  base::Mutex mu_;  // guards deadline_; innermost, no other lock is taken under it
  std::optional<base::Time> deadline_ ZI_GUARDED_BY(mu_);
};

// Splits "host:port" / "[v6]:port".
bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    // The bracket must be followed directly by a colon: "[::1]:1433" splits into "::1" and "1433",
    // while "[::1]" is refused.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return false;
    *host = std::string(addr.substr(1, close - 1));
    *port = std::string(addr.substr(close + 2));
    return true;
  }
  size_t c = addr.rfind(':');
  // More than one colon without brackets is refused, since in "::1:1433" the port cannot be told
  // from the address.
  if (c == std::string_view::npos || addr.find(':') != c) return false;
  *host = std::string(addr.substr(0, c));
  *port = std::string(addr.substr(c + 1));
  return true;
}

}  // namespace

// Can shorten the wait but not extend it: with 10 s left, a `d` of 30 s changes nothing and a `d`
// of 3 s leaves 3 s. The copy shares the same cancel signal.
Context Context::WithTimeout(base::Duration d) const {
  Context c = *this;
  base::Time t = Now() + d;
  if (!c.deadline || t < *c.deadline) c.deadline = t;
  return c;
}

std::optional<base::Error> Context::Err() const {
  // Cancellation is tested first, so a context that is both cancelled and expired reports
  // kCanceled.
  if (cancel != nullptr && cancel->Fired())
    return base::Error("context canceled", ErrorKind::kCanceled);
  if (deadline && Now() >= *deadline)
    return base::Error("context deadline exceeded", ErrorKind::kTimeout);
  return std::nullopt;
}

bool IsIpLiteral(std::string_view host) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string h(host);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, h.c_str(), &a4) == 1 || inet_pton(AF_INET6, h.c_str(), &a6) == 1;
}

std::string JoinHostPort(std::string_view ip, uint64_t port) {
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

base::Result<std::vector<std::string>> ResolveHost(std::string_view host) {
  if (IsIpLiteral(host)) return std::vector<std::string>{std::string(host)};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h(host);
  int rc = ::getaddrinfo(h.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    std::string reason = rc == EAI_NONAME ? "no such host" : gai_strerror(rc);
    return base::Fail(fmt::format("lookup {}: {}", host, reason), ErrorKind::kNotFound);
  }
  std::vector<std::string> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, a->ai_addr, a->ai_addrlen);
    std::string text = SockAddrText(ss);
    // Strip the ":0" port that SockAddrText added.
    std::string ip = text.substr(0, text.rfind(':'));
    if (!ip.empty() && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    // Duplicates are dropped while the order of getaddrinfo is kept. The brackets around an IPv6
    // address went with the port above, so the entries are bare addresses.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  return out;
}

// A failed address moves on to the next one, and the error of the last attempt is returned if none
// connects. Cancellation or an expired deadline ends the whole dial at once, whatever addresses
// are left.
base::Result<std::unique_ptr<NetConn>> SocketDialer::Dial(const Context& ctx,
                                                          std::string_view network,
                                                          std::string_view address) {
  std::string net(network);
  auto fail = [&](std::string reason, ErrorKind kind, int err = 0) {
    return base::Fail(fmt::format("dial {} {}: {}", net, address, reason), kind, err);
  };
  if (net != "tcp" && net != "udp")
    return fail("unknown network " + net, ErrorKind::kInvalidArgument);
  std::string host, port;
  if (!SplitHostPort(address, &host, &port))
    return fail("missing port in address", ErrorKind::kInvalidArgument);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = net == "tcp" ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return fail(
        fmt::format("lookup {}: {}", host, rc == EAI_NONAME ? "no such host" : gai_strerror(rc)),
        ErrorKind::kNotFound);
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  base::Error last("no addresses", ErrorKind::kNotFound);
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (auto e = ctx.Err()) {
      return fail(e->kind() == ErrorKind::kCanceled ? "operation was canceled" : "i/o timeout",
                  e->kind());
    }
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = base::Error(fmt::format("dial {} {}: socket: {}", net, address, ErrnoText(errno)),
                         ErrorKind::kIo, errno);
      continue;
    }
    // From here conn owns fd, so each `continue` and error return below closes the socket.
    auto conn = std::make_unique<SocketConn>(fd, net);
    if (net == "tcp" && keep_alive_ > base::Duration::zero()) {
      int on = 1;
      // Whole seconds, at least 1: 500 ms would truncate to 0, which the kernel refuses for these
      // options.
      int secs = static_cast<int>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::seconds>(keep_alive_).count()));
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
    }
    rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == 0) return std::unique_ptr<NetConn>(std::move(conn));
    // On a non-blocking socket EINPROGRESS means the connect goes on in the background; the loop
    // below waits for its outcome in slices of at most 50 ms, so a cancellation is noticed.
    if (errno != EINPROGRESS) {
      last = base::Error(fmt::format("dial {} {}: connect: {}", net, address, ErrnoText(errno)),
                         ErrorKind::kIo, errno);
      continue;
    }
    for (;;) {
      if (auto e = ctx.Err()) {
        return fail(e->kind() == ErrorKind::kCanceled ? "operation was canceled" : "i/o timeout",
                    e->kind());
      }
      pollfd p{fd, POLLOUT, 0};
      int prc = ::poll(&p, 1,
                       SliceMs(ctx.deadline, ctx.cancel != nullptr, std::chrono::milliseconds(50)));
      if (prc < 0 && errno != EINTR)
        return fail("poll: " + ErrnoText(errno), ErrorKind::kIo, errno);
      if (prc > 0) break;
    }
    // Becoming writable means that the attempt has ended, not that it succeeded; SO_ERROR holds
    // the result.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return std::unique_ptr<NetConn>(std::move(conn));
    last = base::Error(fmt::format("dial {} {}: connect: {}", net, address, ErrnoText(err)),
                       ErrorKind::kIo, err);
  }
  return std::unexpected(last);
}

// With a timeout of 30 s and a bound 10 s away, the inner deadline becomes 10 s from now. With no
// timeout the inner deadline stays as SetDeadline left it. The deadline set here outlasts the
// operation, so later WaitReadable calls, which do not renew it, still run against it.
base::Result<void> DeadlineConn::Arm() {
  if (timeout_ <= base::Duration::zero()) return {};
  std::optional<base::Time> bound;
  {
    base::MutexLock lock(mu_);
    bound = bound_;
  }
  base::Time t = Now() + timeout_;
  if (bound && *bound < t) t = *bound;
  return inner_->SetDeadline(t);
}

base::Result<size_t> DeadlineConn::Read(std::span<uint8_t> buf) {
  if (auto r = Arm(); !r) return std::unexpected(r.error());
  return inner_->Read(buf);
}

base::Result<void> DeadlineConn::Write(std::span<const uint8_t> data) {
  if (auto r = Arm(); !r) return r;
  return inner_->Write(data);
}

base::Result<void> DeadlineConn::SetDeadline(std::optional<base::Time> t) {
  {
    base::MutexLock lock(mu_);
    bound_ = t;
  }
  // Passed on at once as well as stored, because WaitReadable never calls Arm, and neither does
  // Arm set anything when timeout_ is zero.
  return inner_->SetDeadline(t);
}

}  // namespace zi::tds
