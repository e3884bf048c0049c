/*
 * NewClient picks a transport from the network name and address. The UDP path resolves its
 * destination once, when the client is made, and then sends each write there from an unconnected
 * socket. The Unix path opens nothing until the first Write, which connects under the mutex; an
 * error drops the socket so that a later Write reconnects, and a timeout also starts a period in
 * which writes fail at once. The in-memory sinks share one global buffer with its own mutex.
 */
#include "aggregator/client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/mutex.h"

namespace zi::aggregator {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Splits "host:port" or "[v6]:port" at the last colon.
base::Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  // The last colon is the separator because an IPv6 host has colons of its own: "[::1]:8125" gives
  // "[::1]" and "8125".
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return base::Fail("address " + address + ": missing port in address",
                      base::ErrorKind::kInvalidArgument);
  }
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  // getaddrinfo takes a bare IPv6 address, so the brackets have to go.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return std::make_pair(host, port);
}

// Any family other than AF_INET is read as IPv6, so only those two may be passed in.
std::string SockaddrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

class UdpClient final : public Client {
 public:
  UdpClient(int fd, sockaddr_storage dest, socklen_t dest_len)
      : fd_(fd),
        dest_(dest),
        dest_len_(dest_len),
        addr_(SockaddrText(reinterpret_cast<sockaddr*>(&dest_))) {}
  ~UdpClient() override { Close(); }

  std::string Addr() const override { return addr_; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}

  base::Result<void> Close() override {
    // The exchange lets one caller take the descriptor; a second Close, or the destructor after a
    // Close, gets -1 and does nothing.
    int fd = fd_.exchange(-1);
    if (fd >= 0 && ::close(fd) != 0)
      return base::Fail("close: " + ErrnoText(errno), base::ErrorKind::kIo, errno);
    return {};
  }

  base::Result<size_t> Write(std::span<const uint8_t> bytes) override {
    int fd = fd_.load();
    if (fd < 0)
      return base::Fail("write udp " + addr_ + ": use of closed network connection",
                        base::ErrorKind::kClosed);
    ssize_t n = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&dest_), dest_len_);
    if (n < 0) {
      // Saved first, because building the message may change errno.
      int err = errno;
      return base::Fail("write udp " + addr_ + ": " + ErrnoText(err), base::ErrorKind::kIo, err);
    }
    return static_cast<size_t>(n);
  }

 private:
  std::atomic<int> fd_;
  // Must stay declared before addr_, whose initialiser reads it.
  sockaddr_storage dest_;
  socklen_t dest_len_;
  std::string addr_;
};

base::Result<std::unique_ptr<Client>> NewUdpClient(int family, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // An empty host becomes a null node, which without AI_PASSIVE means loopback: ":8125" sends to
  // this machine.
  int rc = ::getaddrinfo(hp->first.empty() ? nullptr : hp->first.c_str(), hp->second.c_str(),
                         &hints, &res);
  if (rc != 0) {
    return base::Fail("lookup " + address + ": " + ::gai_strerror(rc), base::ErrorKind::kNotFound);
  }
  // Only the first resolved address is used. It is copied out because freeaddrinfo releases the
  // memory behind res, and the client needs it for every send.
  sockaddr_storage dest{};
  socklen_t dest_len = static_cast<socklen_t>(res->ai_addrlen);
  std::memcpy(&dest, res->ai_addr, res->ai_addrlen);
  int af = res->ai_family;
  ::freeaddrinfo(res);

  int fd = ::socket(af, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    return base::Fail("socket: " + ErrnoText(err), base::ErrorKind::kIo, err);
  }
  // Any local address, ephemeral port.
  sockaddr_storage local{};
  local.ss_family = static_cast<sa_family_t>(af);
  // The length has to match the family that was resolved, not the size of the larger storage type.
  socklen_t local_len = af == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), local_len) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail("bind: " + ErrnoText(err), base::ErrorKind::kIo, err);
  }
  return std::make_unique<UdpClient>(fd, dest, dest_len);
}

// Holds a connection, or none, or is closed for good. Reset and failed writes only drop the
// connection, and the next Write may open another; after Close no Write connects again.
class UnixClient final : public Client {
 public:
  UnixClient(std::string path, UnixTiming timing)
      : path_(std::move(path)), timing_(std::move(timing)) {}
  ~UnixClient() override { Close(); }

  std::string Addr() const override {
    base::MutexLock lock(mu_);
    return closed_ ? "<nil>" : path_;
  }
  bool IsPacketOriented() const override { return false; }

  base::Result<void> Close() override {
    base::MutexLock lock(mu_);
    DropLocked();
    closed_ = true;
    return {};
  }

  void Reset() override {
    base::MutexLock lock(mu_);
    DropLocked();
  }

  base::Result<size_t> Write(std::span<const uint8_t> bytes) override {
    base::MutexLock lock(mu_);
    // Testing closed_ only when there is no descriptor is enough, since Close drops the descriptor
    // under the same lock.
    if (fd_ < 0) {
      if (closed_) return base::Fail("UnixClient.Write: closed", base::ErrorKind::kClosed);
      // With the default holdoff, a timeout at 10 s makes writes fail here until 15 s, without
      // touching the socket. The first write from then on tries to connect.
      if (stalled_ && timing_.now() < stalled_until_) {
        return base::Fail(
            "UnixClient.Write: aggregator " + path_ + " stopped reading; write dropped",
            base::ErrorKind::kIo);
      }
      stalled_ = false;
      int connect_err = ConnectLocked();
      if (connect_err != 0) {
        // A connect that runs into the send timeout reports EAGAIN and starts the holdoff. Other
        // failures, such as a missing socket file, return quickly, so the next write may simply
        // try again.
        if (connect_err == EAGAIN || connect_err == EWOULDBLOCK) StallLocked();
        return base::Fail("UnixClient.Write: cannot connect", base::ErrorKind::kIo);
      }
    }
    size_t done = 0;
    int err = 0;
    // A stream send may take only part of the data: if 600 of 1000 bytes go out, the next round
    // sends the other 400. The timeout applies to each send, so a slow reader that keeps making
    // progress is not cut off. An empty write skips the loop and returns 0.
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    if (err != 0) {
      // Part of the data may already be in the stream. Keeping the connection would let the next
      // write follow a cut-off one, and the reader would lose its place.
      DropLocked();
      if (err == EAGAIN || err == EWOULDBLOCK) {
        StallLocked();
        return base::Fail("write unix ->" + path_ + ": no progress for " +
                              std::to_string(timing_.write_timeout.count()) +
                              "ms (aggregator not reading)",
                          base::ErrorKind::kTimeout, err);
      }
      return base::Fail("write unix ->" + path_ + ": " + ErrnoText(err), base::ErrorKind::kIo, err);
    }
    if (done < bytes.size()) {
      DropLocked();
      return base::Fail("UnixClient.Write: Write returned with nr=" + std::to_string(done) +
                            " for write len=" + std::to_string(bytes.size()),
                        base::ErrorKind::kIo);
    }
    return done;
  }

 private:
  // Returns 0 or the errno of the failed step. The send timeout also bounds
  // connect, which blocks while the listener's backlog is full.
  int ConnectLocked() ZI_REQUIRES(mu_) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // At least one byte of sun_path must stay free: the zero that ends the path comes from the
    // initialiser, not from the copy.
    if (path_.size() >= sizeof sa.sun_path) return ENAMETOOLONG;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    timeval tv{};
    // The timeout is split into seconds and microseconds, so 1500 ms becomes 1 and 500000. It is
    // set before connect so that it covers that call too.
    tv.tv_sec = static_cast<time_t>(timing_.write_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timing_.write_timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      int err = errno;
      ::close(fd);
      return err;
    }
    while (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    // Stored only once connected, so a descriptor in fd_ always means a usable stream to Write.
    fd_ = fd;
    return 0;
  }

  // The holdoff runs from the moment the failure is noticed, after the timeout has already been
  // waited out.
  void StallLocked() ZI_REQUIRES(mu_) {
    stalled_ = true;
    stalled_until_ = timing_.now() + timing_.holdoff;
  }

  // Resetting fd_ makes repeated calls harmless and tells the next Write to connect.
  void DropLocked() ZI_REQUIRES(mu_) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Guards every field but path_; taken alone (the logger is never called under it).
  mutable base::Mutex mu_;
  const std::string path_;
  const UnixTiming timing_;
  bool closed_ ZI_GUARDED_BY(mu_) = false;
  bool stalled_ ZI_GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point stalled_until_ ZI_GUARDED_BY(mu_);
  int fd_ ZI_GUARDED_BY(mu_) = -1;
};

base::Mutex g_dummy_mu;  // guards g_dummy; a leaf
std::string g_dummy ZI_GUARDED_BY(g_dummy_mu);

// The text outlives the sink that wrote it, so it can still be read after the client is destroyed;
// constructing another sink is what clears it.
class DummySink final : public Client {
 public:
  DummySink() {
    base::MutexLock lock(g_dummy_mu);
    g_dummy.clear();
  }
  std::string Addr() const override { return "dummy"; }
  base::Result<void> Close() override { return {}; }
  bool IsPacketOriented() const override { return true; }
  void Reset() override {}
  base::Result<size_t> Write(std::span<const uint8_t> bytes) override {
    base::MutexLock lock(g_dummy_mu);
    g_dummy.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // An empty write leaves a bare line feed. The added byte is not part of the returned count.
    if (bytes.empty() || bytes.back() != '\n') g_dummy.push_back('\n');
    return bytes.size();
  }
};

}  // namespace

std::unique_ptr<Client> NewUnixClient(std::string path, UnixTiming timing) {
  return std::make_unique<UnixClient>(std::move(path), std::move(timing));
}

base::Result<std::unique_ptr<Client>> NewClient(std::string_view network,
                                                const std::string& address) {
  // Tested before the network name, so this address works even with a name that would otherwise be
  // rejected.
  if (address == kDummyAddress) return std::make_unique<DummySink>();
  // An empty address goes to udp, where it fails for want of a port.
  if (network == "auto") network = (!address.empty() && address[0] == '/') ? "unix" : "udp";
  if (network == "udp") return NewUdpClient(AF_UNSPEC, address);
  if (network == "udp4") return NewUdpClient(AF_INET, address);
  if (network == "udp6") return NewUdpClient(AF_INET6, address);
  if (network == "unix") return NewUnixClient(address);
  throw base::Fault("unsupported network type: " + std::string(network));
}

std::string DummySinkContents() {
  base::MutexLock lock(g_dummy_mu);
  return g_dummy;
}

}  // namespace zi::aggregator
