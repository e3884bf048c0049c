// The dialer abstraction shared by the direct dialer and the proxy dialers.
//
// Thread-safety: dialers are immutable after construction; Dial may be called
// from many threads at once.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace zi::net {
class Conn;

// What a caller may pass to bound a dial (and a proxy handshake) beyond the
// dialer's own connect timeout.
struct Context {
  std::optional<std::chrono::steady_clock::time_point> deadline;
};
}  // namespace zi::net

namespace zi::net::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connection to `address` ("host:port") over `network` ("tcp"...),
  // bounded by the context's deadline when one is given.
  virtual base::Result<net::Conn> DialContext(const net::Context* ctx, std::string_view network,
                                              std::string_view address) = 0;
  base::Result<net::Conn> Dial(std::string_view network, std::string_view address);
  // True only for the direct dialer (no proxy involved).
  virtual bool IsDirect() const { return false; }
};

}  // namespace zi::net::proxy
