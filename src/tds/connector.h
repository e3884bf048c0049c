// Connector: the connection parameters of one connection string and the
// connect sequence: Browser lookup of a named instance, dialing every
// address of the host in parallel, the per-operation deadline wrapper, then
// the login step (pre-login, TLS and login, provided by the caller), the
// redial after a routing answer and the single fail-over attempt.
//
// Thread-safety: Connect may run on several threads at once (each call works
// on its own copy of the parameters); the setters are for set-up only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tds/browser.h"
#include "tds/connparams.h"
#include "tds/net.h"
#include "tds/tokens.h"

namespace zi::tds {

// Routing answers followed per login.
inline constexpr int kMaxRedirections = 1;

struct Route {
  std::string server;
  uint16_t port = 0;
};

// A logged-in connection as the login step hands it back. Destroying it
// closes its connection.
class LoggedIn {
 public:
  virtual ~LoggedIn() = default;
  // Set when the server answered the login with a routing instruction.
  virtual std::optional<Route> Routing() const = 0;
};

// Runs pre-login, encryption and login on a freshly dialled connection
// (already wrapped in the deadline wrapper, with the connect deadline set on
// it when there is one; the step clears it after a successful login). Owns
// `conn` from then on.
using LoginStep = std::function<base::Result<std::unique_ptr<LoggedIn>>(
    const ConnectParams& p, std::unique_ptr<NetConn> conn)>;

class Connector {
 public:
  explicit Connector(ConnectParams p);
  // Parses a connection string (NewConnector).
  static base::Result<Connector> New(std::string_view text);

  const ConnectParams& params() const { return params_; }
  void SetDialer(std::shared_ptr<Dialer> d) { dialer_ = std::move(d); }
  void SetResolver(Resolver r) { resolver_ = std::move(r); }
  // The sink for the connect warnings (see LogFunc).
  void SetLog(LogFunc log) { log_ = std::move(log); }
  // The Browser's UDP port; 1434 except in tests.
  void SetBrowserPort(uint16_t port) { browser_port_ = port; }

  // The connect sequence. Errors: the Browser's ("unable to get instances
  // from Sql Server Browser on host %v: %v", "no instance matching '%v'
  // returned from host '%v'", "invalid tcp port returned from Sql Server
  // Browser '%v': %v"), the dial's ("unable to open tcp connection with host
  // '%v:%v': %v", or the resolver's), and the login step's, unchanged.
  base::Result<std::unique_ptr<LoggedIn>> Connect(const Context& ctx, const LoginStep& login) const;

 private:
  base::Result<std::unique_ptr<LoggedIn>> ConnectOnce(const Context& ctx, ConnectParams p,
                                                      const LoginStep& login) const;

  ConnectParams params_;
  std::shared_ptr<Dialer> dialer_;
  Resolver resolver_;
  LogFunc log_;
  uint16_t browser_port_ = kBrowserPort;
};

// Dials host:port (1433 when the port is 0): an IP literal directly,
// otherwise every resolved address at once; the first success wins and the
// others are closed. Failure: "unable to open tcp connection with host
// '%v:%v': %v" with the last error received.
base::Result<std::unique_ptr<NetConn>> DialConnection(const Context& ctx,
                                                      std::shared_ptr<Dialer> dialer,
                                                      const Resolver& resolver,
                                                      const ConnectParams& p);

}  // namespace zi::tds
