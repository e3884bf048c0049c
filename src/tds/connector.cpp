/*
 * Turns parsed connection parameters into a logged-in connection. Connect makes one attempt on the
 * main host and, if that fails, one on the fail-over partner. An attempt settles the port first,
 * asking the Browser when an instance is named without one, then dials, wraps the socket in the
 * deadline wrapper and passes it to the caller's login step; a routing answer sends it back to the
 * dial with a new host and port. When a host has several addresses, detached threads dial them and
 * report over a channel in a shared object that they keep alive.
 */
#include "tds/connector.h"

#include <fmt/format.h>

#include <thread>
#include <vector>

#include "base/chan.h"

namespace zi::tds {

Connector::Connector(ConnectParams p)
    : params_(std::move(p)),
      dialer_(std::make_shared<SocketDialer>(params_.keep_alive)),
      resolver_(ResolveHost) {}

base::Result<Connector> Connector::New(std::string_view text) {
  auto p = ParseConnectParams(text);
  if (!p) return std::unexpected(p.error());
  return Connector(std::move(*p));
}

base::Result<std::unique_ptr<LoggedIn>> Connector::Connect(const Context& ctx,
                                                           const LoginStep& login) const {
  auto first = ConnectOnce(ctx, params_, login);
  // The kind of failure does not matter: a refused login leads to the partner just as a failed
  // dial does. The caller then sees the second attempt's result and the first error is dropped.
  if (first || params_.fail_over_partner.empty()) return first;
  ConnectParams partner = params_;
  partner.host = params_.fail_over_partner;
  // Without a fail-over port the copy keeps the main port. It also keeps the instance name, so
  // with port 0 the Browser on the partner host is asked for the same instance.
  if (params_.fail_over_port != 0) partner.port = params_.fail_over_port;
  return ConnectOnce(ctx, std::move(partner), login);
}

base::Result<std::unique_ptr<LoggedIn>> Connector::ConnectOnce(const Context& parent,
                                                               ConnectParams p,
                                                               const LoginStep& login) const {
  Context ctx = parent;
  // The timeout starts anew for each attempt, so time spent on the main host is not charged to the
  // partner's. Zero adds no limit to the caller's context.
  if (p.dial_timeout > base::Duration::zero()) ctx = parent.WithTimeout(p.dial_timeout);

  if (!p.instance.empty() && p.port != 0) {
    if (log_) {
      log_(
          "WARN: You specified both instance name and port in the connection string, port will be "
          "used and "
          "instance name will be ignored");
    }
  }
  if (!p.instance.empty() && p.port == 0) {
    // Only ASCII letters change, and only in this call's copy: sqlexpress is looked up, and named
    // in the error below, as SQLEXPRESS.
    for (char& c : p.instance) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto instances = QueryBrowser(ctx, *dialer_, p.host, browser_port_);
    if (!instances) {
      return base::Fail(
          fmt::format("unable to get instances from Sql Server Browser on host {}: {}", p.host,
                      instances.error().message()),
          instances.error().kind());
    }
    auto it = instances->find(p.instance);
    // Stays null both for an unknown instance and for one listed without a tcp entry; the two
    // cases share one error.
    const std::string* tcp = nullptr;
    if (it != instances->end()) {
      auto t = it->second.find("tcp");
      if (t != it->second.end()) tcp = &t->second;
    }
    if (tcp == nullptr) {
      return base::Fail(
          fmt::format("no instance matching '{}' returned from host '{}'", p.instance, p.host),
          base::ErrorKind::kNotFound);
    }
    // Base 0 also takes prefixed numbers (0x599 is 1433), and 16 bits refuses a port above 65535.
    auto port = ParseUintGo(*tcp, 0, 16);
    if (!port) {
      return base::Fail(fmt::format("invalid tcp port returned from Sql Server Browser '{}': {}",
                                    *tcp, port.error().message()),
                        base::ErrorKind::kProtocol);
    }
    p.port = *port;
  }

  // A real server routes a login once; a chain of redirections is a
  // misconfiguration or a hostile peer and would never end.
  for (int redirections = 0;; ++redirections) {
    // The Browser lookup lies before the loop, so a routed login dials the port the server named.
    // The redial runs under the same deadline as the first dial.
    auto conn = DialConnection(ctx, dialer_, resolver_, p);
    if (!conn) return std::unexpected(conn.error());
    auto wrapped = std::make_unique<DeadlineConn>(std::move(*conn), p.conn_timeout);
    // The dial timeout bounds the whole login (pre-login, TLS, LOGIN7, SSPI
    // rounds), not only the TCP connect; the login step lifts it once the
    // login is acknowledged.
    if (ctx.deadline) {
      if (auto r = wrapped->SetDeadline(ctx.deadline); !r) return std::unexpected(r.error());
    }
    auto session = login(p, std::move(wrapped));
    if (!session) return session;
    auto route = (*session)->Routing();
    if (!route) return session;
    // The route was returned by value, so it outlives the session. The reset comes before the
    // limit check so that the connection is gone whether the login is redialled or refused.
    session->reset();  // closes the routed-away connection
    // With a limit of 1, a route on pass 0 is followed and a route on pass 1 is an error.
    if (redirections >= kMaxRedirections) {
      return base::Fail(fmt::format("login error: the server routed the login a second time (to "
                                    "'{}:{}'); at most {} redirection is followed",
                                    route->server, route->port, kMaxRedirections),
                        base::ErrorKind::kProtocol);
    }
    p.host = route->server;
    p.port = route->port;
    // The expected certificate name follows the new host, unless the connection string named one
    // itself.
    if (!p.host_in_certificate_provided) p.host_in_certificate = route->server;
  }
}

namespace {

// The dialing task fills exactly one of the two fields: the connection on success, the error
// otherwise.
struct DialOutcome {
  std::unique_ptr<NetConn> conn;
  std::optional<base::Error> err;
};

// What the dialing tasks share; it outlives the call that started them.
struct DialShared {
  explicit DialShared(size_t n) : outcomes(n) {}
  base::Chan<DialOutcome> outcomes;  // room for one outcome per address: no task blocks
  base::Signal abandon;              // fired once the outcome no longer matters
};

}  // namespace

// The dialer comes as a shared pointer by value because the dialing threads take their own copies
// and may still use it after the return.
base::Result<std::unique_ptr<NetConn>> DialConnection(const Context& ctx,
                                                      std::shared_ptr<Dialer> dialer,
                                                      const Resolver& resolver,
                                                      const ConnectParams& p) {
  uint64_t port = p.port == 0 ? 1433 : p.port;
  std::vector<std::string> ips;
  if (IsIpLiteral(p.host)) {
    ips.push_back(p.host);
  } else {
    auto r = resolver(p.host);
    if (!r) return std::unexpected(r.error());
    ips = std::move(*r);
  }
  // Adds host and port to the text but keeps the cause's kind and number, so callers can still
  // tell failures apart.
  auto failed = [&](const base::Error& e) {
    return base::Fail(fmt::format("unable to open tcp connection with host '{}:{}': {}", p.host,
                                  port, e.message()),
                      e.kind(), e.number());
  };
  if (ips.empty()) return failed(base::Error("no addresses", base::ErrorKind::kNotFound));
  // A single address is dialled on the calling thread with the caller's own context, which needs
  // no thread and no polling.
  if (ips.size() == 1) {
    auto c = dialer->Dial(ctx, "tcp", JoinHostPort(ips[0], port));
    if (!c) return failed(c.error());
    return c;
  }

  auto shared = std::make_shared<DialShared>(ips.size());
  // The tasks may outlive this call, so they get the deadline and the
  // shared abandon signal, never the caller's own signal.
  Context task_ctx{ctx.deadline, &shared->abandon};
  for (const auto& ip : ips) {
    // Everything is captured by value, so nothing refers to this call's stack. The signal that
    // task_ctx points to lives inside the captured shared object.
    std::thread([shared, dialer, task_ctx, addr = JoinHostPort(ip, port)] {
      auto c = dialer->Dial(task_ctx, "tcp", addr);
      DialOutcome o;
      if (c) {
        o.conn = std::move(*c);
      } else {
        o.err = c.error();
      }
      shared->outcomes.Send(std::move(o));
    }).detach();
  }
  std::optional<base::Error> last;
  for (size_t received = 0; received < ips.size();) {
    std::optional<DialOutcome> o;
    int idx = base::SelectFor(base::Clock::Real(), std::chrono::milliseconds(50),
                              {base::OnRecv(shared->outcomes, o)});
    if (idx == base::kSelectTimeout) {
      // The 50 ms wait exists to notice that the caller's context has ended. The loop does not
      // return then: it tells the tasks to give up and goes on collecting, so a connection that
      // still succeeds is returned.
      if (ctx.Err()) shared->abandon.Fire();
      continue;
    }
    ++received;
    if (o->conn) {
      size_t remaining = ips.size() - received;
      shared->abandon.Fire();
      if (remaining > 0) {
        // Dials that finish after the winner would leave open sockets in the channel, so a thread
        // receives and closes them. With three addresses and a success on the first answer, it
        // waits for two more outcomes.
        std::thread([shared, remaining] {
          for (size_t i = 0; i < remaining; ++i) {
            auto late = shared->outcomes.Recv();
            if (late && late->conn) late->conn->Close();
          }
        }).detach();
      }
      return std::move(o->conn);
    }
    last = o->err;
  }
  // Set by now: there were at least two addresses and each one reported an error. The last is by
  // order of arrival, not by address order.
  return failed(*last);
}

}  // namespace zi::tds
