// Sockets of the wire client: a cancellation/deadline context, stream and
// datagram connections with per-operation deadlines, the dialer interface
// and its TCP/UDP implementation, the per-operation deadline wrapper, and
// name resolution.
//
// Deadlines are points on the real clock (sockets wait in real time).
//
// Thread-safety: a NetConn may be read on one thread and written on another;
// Close may be called from any thread. Dialers and resolvers are called from
// several dialing tasks at once and must be thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "tds/transport.h"

namespace zi::tds {

// What bounds a blocking operation: an optional deadline and an optional
// cancellation signal (borrowed; it must outlive the operation).
struct Context {
  std::optional<base::Time> deadline;
  const base::Signal* cancel = nullptr;

  // A context that also expires `d` from now (the earlier deadline wins).
  Context WithTimeout(base::Duration d) const;
  // "context canceled" (kCanceled) or "context deadline exceeded"
  // (kTimeout) once done; nullopt while still running.
  std::optional<base::Error> Err() const;
};

class NetConn : public Transport {
 public:
  // The deadline for every later Read and Write; nullopt: none. Operations
  // past it fail with kind kTimeout ("i/o timeout").
  virtual base::Result<void> SetDeadline(std::optional<base::Time> t) = 0;
  virtual std::string RemoteAddress() const = 0;
  virtual std::string LocalAddress() const = 0;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // network: "tcp" or "udp"; address: "host:port" or "[v6]:port".
  virtual base::Result<std::unique_ptr<NetConn>> Dial(const Context& ctx, std::string_view network,
                                                      std::string_view address) = 0;
};

// The platform dialer: TCP with keep-alive at `keep_alive` (0: off), UDP
// "connected" sockets. The connect honours the context's deadline and
// cancellation.
class SocketDialer : public Dialer {
 public:
  explicit SocketDialer(base::Duration keep_alive) : keep_alive_(keep_alive) {}
  base::Result<std::unique_ptr<NetConn>> Dial(const Context& ctx, std::string_view network,
                                              std::string_view address) override;

 private:
  base::Duration keep_alive_;
};

// Sets the deadline now + `timeout` before every Read and Write when
// `timeout` is positive; everything else passes straight through. An
// explicit SetDeadline bounds the whole operation it covers (a login, a
// statement): the per-operation deadline never reaches past it, so a peer
// that drips one byte at a time cannot stretch the operation.
class DeadlineConn : public NetConn {
 public:
  DeadlineConn(std::unique_ptr<NetConn> inner, base::Duration timeout)
      : inner_(std::move(inner)), timeout_(timeout) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<void> Write(std::span<const uint8_t> data) override;
  base::Result<bool> WaitReadable(base::Duration max) override { return inner_->WaitReadable(max); }
  void Close() override { inner_->Close(); }
  base::Result<void> SetDeadline(std::optional<base::Time> t) override;
  std::string RemoteAddress() const override { return inner_->RemoteAddress(); }
  std::string LocalAddress() const override { return inner_->LocalAddress(); }

 private:
  base::Result<void> Arm();

  std::unique_ptr<NetConn> inner_;
  base::Duration timeout_;
  base::Mutex mu_;  // guards bound_; a leaf
  std::optional<base::Time> bound_ ZI_GUARDED_BY(mu_);
};

// All addresses of a host name (IP literals as they are), as text.
using Resolver = std::function<base::Result<std::vector<std::string>>(std::string_view host)>;
base::Result<std::vector<std::string>> ResolveHost(std::string_view host);
bool IsIpLiteral(std::string_view host);
// "ip:port", or "[ip]:port" for IPv6.
std::string JoinHostPort(std::string_view ip, uint64_t port);

}  // namespace zi::tds
