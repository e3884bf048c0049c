// The SQL Server connector: turns a credentials map into an open, verified
// pooled database handle by trying the ranked endpoint variations one by
// one, and builds the connection string of one variation.
//
// Encryption (from the credentials): on when sslEnabled is "true" and
// sslMode is set and not "disable". "verify-full" verifies the server's
// certificate chain and host name (sslCA, when given, is the trusted root
// set); "verify-ca" with an sslCA verifies against that CA; every other mode
// encrypts without verifying the certificate.
//
// Thread-safety: the driver holds no state; TryConnecting, GetDB and
// DBConnect may run on several threads at once. The default-namespace
// runner is set once at start-up, before any connection is opened.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mssql/connect_db.h"
#include "mssql/creds.h"
#include "tds/db.h"
#include "tds/net.h"

namespace zi::mssql {

// Pool limits of the main handle (shared by all collectors) and of the
// query-statistics poller's own handle.
inline constexpr int kMainMaxOpenConns = 3;
inline constexpr int kMainMaxIdleConns = 3;
inline constexpr int kQueryStatsMaxOpenConns = 2;
inline constexpr int kQueryStatsMaxIdleConns = 2;

// The "sqlserver://" connection string of one credentials map. Query keys
// are written in byte order, spaces as "+"; with `read_only` and a database
// the read-only application intent is asked for.
std::string ConnectionString(const Creds& creds, bool read_only);

// Whether the credentials turn encryption on.
bool EncryptionOn(const Creds& creds);

// Runs `body` inside the agent's default network namespace and returns to
// the thread's own namespace afterwards. An error means `body` did not run.
using NamespaceRunner = std::function<base::Result<void>(const std::function<void()>& body)>;

// Wraps the socket dialer of a handle, so that the pool's later connections
// (opened lazily on the threads of its callers) go where the first one went.
using DialerWrapper =
    std::function<std::shared_ptr<tds::Dialer>(std::shared_ptr<tds::Dialer> inner)>;

// Where the agent's connections to the server are dialed. The start-up
// settings fill both when `binding` names a container (the server lives in
// that container's network namespace); empty members mean the current
// namespace and the plain socket dialer.
struct DialSetup {
  NamespaceRunner run_inside;
  DialerWrapper wrap_dialer;
  // The agent's query comment for the session setup; empty: the comment of
  // the default tag delimiters.
  std::string query_comment;
};

// Run once on every pooled connection (after the agent's query comment) and
// again after each session reset: the agent's own statements lose any
// deadlock and wait at most 5 s for a lock, so they never stand in the way
// of the server's workload.
inline constexpr std::string_view kSessionSetup =
    "SET DEADLOCK_PRIORITY LOW; SET LOCK_TIMEOUT 5000;";

// Opens a pooled handle for the connection string as `dial` says and pings
// it. Debug lines "can't connect:" (a bad string) and "can't ping:" (login
// or network failure); a failed ping closes the handle.
base::Result<std::shared_ptr<tds::DB>> DBConnect(const std::string& conn_str,
                                                 const DialSetup& dial = {});

// Logs "trying credentials: %#v" (password masked) at debug level, builds
// the connection string and calls DBConnect.
base::Result<std::shared_ptr<tds::DB>> GetDB(const Creds& creds, bool read_only,
                                             const DialSetup& dial = {});

// The agent's only metricagent::Connector.
class Driver final : public metricagent::Connector {
 public:
  explicit Driver(DialSetup dial = {}) : dial_(std::move(dial)) {}
  std::string HostType() const override { return "mssql"; }
  // Always "SetupUser unsupported".
  base::Result<Creds> SetupUser(const Creds& creds, std::string_view bindings) override;
  // Tries the prioritised variations; see metricagent::Connector.
  metricagent::Attempt TryConnecting(const Creds& creds, std::string_view bindings) override;

  // Replaces GetDB (tests count and steer the attempts).
  using Opener =
      std::function<base::Result<std::shared_ptr<tds::DB>>(const Creds& creds, bool read_only)>;
  void SetOpener(Opener opener) { opener_ = std::move(opener); }

 private:
  DialSetup dial_;
  Opener opener_;
};

// ConnectToDB with a driver dialing as `dial` says and no base credentials,
// then the main handle's pool limits (3 open, 3 idle). Returns no handle
// only when `cancel` fired.
metricagent::Connected ConnectMain(const metricagent::ConnectEnv& env, const DialSetup& dial,
                                   base::Signal& cancel);

// The query-statistics poller's own handle: GetDB with read-only intent and
// its pool limits (2 open, 2 idle).
base::Result<std::shared_ptr<tds::DB>> OpenQueryStatsDB(const Creds& creds,
                                                        const DialSetup& dial = {});

}  // namespace zi::mssql
