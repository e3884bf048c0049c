// Proxy dialing: our own SOCKS5 client (RFC 1928 with the RFC 1929 user name
// and password sub-negotiation), proxy selection from a URL or from the
// environment, and a per-host dialer that lets a no-proxy list bypass the
// proxy.
//
// Thread-safety: dialers are immutable once built (PerHost after its last
// AddFromString) and may dial from many threads at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/addr.h"
#include "net/conn.h"
#include "net/dialer.h"
#include "net/url.h"

namespace zi::net::proxy {

// The process-wide direct dialer as a shared pointer that never deletes it.
std::shared_ptr<Dialer> DirectDialer();

// The text for a SOCKS5 reply code: "" for 0 (success), "general failure",
// "connection forbidden", "network unreachable", "host unreachable",
// "connection refused", "TTL expired", "command not supported",
// "address type not supported", and "unknown error" above 8.
std::string_view Socks5ReplyText(uint8_t code);

// A SOCKS5 client that reaches the proxy `addr` through `forward`.
class Socks5 final : public Dialer {
 public:
  Socks5(std::string user, std::string password, std::string addr, std::shared_ptr<Dialer> forward)
      : user_(std::move(user)),
        password_(std::move(password)),
        addr_(std::move(addr)),
        forward_(std::move(forward)) {}

  // Connects to the proxy, negotiates, asks it to CONNECT to `address` and
  // returns the connection, which then carries the target's stream. Every
  // failure closes the proxy connection; error texts start with "proxy: ".
  // The context's deadline, when given, bounds the whole handshake.
  base::Result<net::Conn> DialContext(const net::Context* ctx, std::string_view network,
                                      std::string_view address) override;

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& addr() const { return addr_; }
  const std::string& network() const { return network_; }

 private:
  std::string user_;
  std::string password_;
  std::string network_ = "tcp";
  std::string addr_;
  std::shared_ptr<Dialer> forward_;
};

// A SOCKS5 dialer from a "socks5://" or "socks://" URL (default port 1080)
// over `forward`. Errors: "proxy: invalid URL", "proxy: invalid Host <host>",
// "proxy: invalid port in <host>", "proxy: unknown scheme: <scheme>".
base::Result<std::shared_ptr<Dialer>> FromURL(const net::URL* url, std::shared_ptr<Dialer> forward);

// Reads one environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> ProcessGetenv(const char* name);

// The dialer the environment asks for: the first of SOCKS_SERVER, ALL_PROXY
// and all_proxy that yields a SOCKS5 dialer (a value without "://" is read as
// "socks://" + value), wrapped in a PerHost when NO_PROXY (or no_proxy) is
// set; the direct dialer when none does.
std::shared_ptr<Dialer> FromEnvironment(const Getenv& getenv = ProcessGetenv);

// Sends ordinary targets to `def` and the targets of a no-proxy list to
// `bypass`.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<Dialer> def, std::shared_ptr<Dialer> bypass)
      : def_(std::move(def)), bypass_(std::move(bypass)) {}

  // Adds a comma-separated list of CIDR networks ("10.0.0.0/8"), addresses,
  // zones ("*.internal" matches "a.internal" and "internal") and host names.
  // Not safe while another thread dials.
  void AddFromString(std::string_view list);

  base::Result<net::Conn> DialContext(const net::Context* ctx, std::string_view network,
                                      std::string_view address) override;
  // The dialer chosen for `host` (a name or an address, no port).
  Dialer& DialerForHost(std::string_view host);

 private:
  std::shared_ptr<Dialer> def_;
  std::shared_ptr<Dialer> bypass_;
  std::vector<net::IPNet> bypass_networks_;
  std::vector<net::IP> bypass_ips_;
  std::vector<std::string> bypass_zones_;  // each starts with "."
  std::vector<std::string> bypass_hosts_;
};

}  // namespace zi::net::proxy
