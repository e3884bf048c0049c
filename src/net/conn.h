// A connected TCP socket with optional deadlines, and the agent's TCP dialer.
//
// Conn owns its file descriptor: it closes it when destroyed unless Release()
// hands it on (the HTTP transport gives dialed sockets to libcurl that way).
// Reads and writes block until done, failed, or the deadline passes.
//
// Thread-safety: a Conn is used by one thread at a time. Dial may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/addr.h"
#include "net/dialer.h"

namespace zi::net {

using SteadyTime = std::chrono::steady_clock::time_point;

class Conn {
 public:
  Conn() = default;
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() { Close(); }
  Conn(Conn&& other) noexcept : fd_(other.fd_), deadline_(other.deadline_) { other.fd_ = -1; }
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // Gives up ownership of the descriptor and returns it.
  int Release();
  void Close();

  // Every later read and write fails with "i/o timeout" once `deadline`
  // passes; nullopt removes the deadline.
  void SetDeadline(std::optional<SteadyTime> deadline) { deadline_ = deadline; }

  // Reads at least one byte; "EOF" when the peer closed the stream.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Fills `buf` completely: "EOF" when the stream ends before the first
  // byte, "unexpected EOF" when it ends part-way.
  base::Result<void> ReadFull(std::span<uint8_t> buf);
  base::Result<void> WriteAll(std::span<const uint8_t> data);
  base::Result<void> WriteAll(std::string_view data) {
    return WriteAll(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }

 private:
  // Waits until the descriptor is ready for `events` or the deadline passes.
  base::Result<void> Wait(short events, std::string_view op);

  int fd_ = -1;
  std::optional<SteadyTime> deadline_;
};

// Timeouts of the process-wide HTTP transport and of the direct dialer.
inline constexpr std::chrono::nanoseconds kConnectTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kKeepAlive = kConnectTimeout * 3 / 4;  // 22.5 s
inline constexpr std::chrono::nanoseconds kTLSHandshakeTimeout = std::chrono::seconds(15);
inline constexpr std::chrono::nanoseconds kResponseHeaderTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds kIdleConnTimeout = std::chrono::seconds(180);
inline constexpr std::chrono::nanoseconds kRequestTimeout = std::chrono::seconds(60);

// Name resolution for the dialer. The system lookup (getaddrinfo) takes no
// deadline and can stall for as long as the resolver configuration lets it,
// so the dialer runs it on a thread of its own and stops waiting when the
// dial's deadline passes ("dial tcp: lookup <host>: i/o timeout"); the
// abandoned lookup ends in the background. At most kMaxPendingLookups run at
// once: beyond that a dial fails at once ("dial tcp: lookup <host>: too many
// lookups in progress") instead of piling threads up behind a stalled
// resolver. A lookup returns the addresses, or an error whose text follows
// "lookup <host>: " ("no such host").
using HostLookup =
    std::function<base::Result<std::vector<IP>>(const std::string& host, int family)>;
inline constexpr int kMaxPendingLookups = 32;
// The getaddrinfo lookup the dialer uses unless replaced.
base::Result<std::vector<IP>> SystemHostLookup(const std::string& host, int family);
// Replaces the dialer's lookup (tests: a resolver that stalls); returns the
// one it replaced. Thread-safe; dials already resolving keep theirs.
HostLookup SetHostLookup(HostLookup lookup);

// Dials `address` ("host:port", "[v6]:port") over "tcp", "tcp4" or "tcp6"
// within `connect_timeout` (and the context's deadline, name resolution
// included), trying each resolved
// address in turn, and turns on TCP keep-alive with the given period. On
// failure the debug line "Dial(<ctx given>, <network>, <address>, <connect
// timeout>, 0s) failed: <error>" is logged and the error returned; error
// texts read like "dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp 10.0.0.1:1433: i/o timeout", "dial tcp: lookup nohost: no such host".
base::Result<Conn> Dial(const Context* ctx, std::string_view network, std::string_view address,
                        std::chrono::nanoseconds connect_timeout = kConnectTimeout,
                        std::chrono::nanoseconds keep_alive = kKeepAlive);

// The direct dialer: net::Dial with its connect timeout.
class DirectDialer final : public proxy::Dialer {
 public:
  explicit DirectDialer(std::chrono::nanoseconds connect_timeout = kConnectTimeout)
      : connect_timeout_(connect_timeout) {}
  base::Result<Conn> DialContext(const Context* ctx, std::string_view network,
                                 std::string_view address) override;
  bool IsDirect() const override { return true; }

 private:
  std::chrono::nanoseconds connect_timeout_;
};

// The process-wide direct dialer (connect timeout 30 s) that proxies fall
// back to. Never destroyed.
DirectDialer& Direct();

}  // namespace zi::net
