// ConnectToDB: gathers database credentials from the credentials file and
// the service API, hands them to a Connector and repeats with back-off until
// a connection authenticates. Progress goes to the check-in state
// "connectToDB", the "DB Connection" feature and the service API's asserts.
//
// Thread-safety: ConnectToDB runs on one task; the only state shared between
// calls is an atomic call counter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "mssql/creds.h"

namespace zi::api {
class Client;
}
namespace zi::health::checkin {
class Table;
}
namespace zi::health::features {
class Feature;
}

namespace zi::tds {
class DB;
}

namespace zi::mssql::metricagent {

// Waits between credential requests to the service API: before the n-th
// request of a call (n >= 2) entry min(n - 2, 3).
inline constexpr std::array<std::chrono::seconds, 4> kCredentialFetchBackoff = {
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(30),
    std::chrono::seconds(61)};

// The wait before request number `n` (1-based) of one call.
base::Duration CredentialFetchWait(uint64_t n);

// What one TryConnecting gave: a handle on success (the error may still
// hold the first variation's failure), the error otherwise, and the
// credentials that worked.
struct Attempt {
  std::shared_ptr<tds::DB> db;
  std::optional<base::Error> error;
  Creds creds;
};

class Connector {
 public:
  virtual ~Connector() = default;
  // The host type named to the service API.
  virtual std::string HostType() const = 0;
  // Sets up a monitoring user from administrator credentials.
  virtual base::Result<Creds> SetupUser(const Creds& creds, std::string_view bindings) = 0;
  virtual Attempt TryConnecting(const Creds& creds, std::string_view bindings) = 0;
};

// Everything ConnectToDB reads from the process. The pointers must outlive
// the call; `api` may be null only with `fetch_config` off.
struct ConnectEnv {
  base::Clock* clock = nullptr;
  health::checkin::Table* checkins = nullptr;
  std::shared_ptr<health::features::Feature> db_feature;  // "DB Connection"; may be null
  api::Client* api = nullptr;
  std::string credentials_file;  // placeholders already replaced
  std::string binding;
  bool fetch_config = true;
  uint64_t host_id = 0;
  // The process uptime in seconds (asserts are held back during the first
  // 300 s); the process-wide counter when empty.
  std::function<uint32_t()> uptime;
  // Starts a background task (the first check-in); a detached thread when
  // empty.
  std::function<void(std::function<void()>)> spawn;
  // Ends the process after the fatal line (exit code 2); log::FatalExitf when
  // empty. Tests in a child process may replace it.
  std::function<void(int code, const std::string& text)> fatal;
};

struct Connected {
  std::shared_ptr<tds::DB> db;  // null when cancelled
  Creds creds;
};

// Repeats attempts until one connects or `cancel` fires during a back-off
// wait. `base` is used only when neither source yields credentials. With
// fetch_config off, a failed connection ends the process with exit code 2;
// root credentials that cannot be set up are retried on the same back-off.
Connected ConnectToDB(const ConnectEnv& env, Connector& connector, const Creds& base,
                      base::Signal& cancel);

// The number of ConnectToDB calls so far in this process.
uint64_t ConnectToDBCalls();

namespace internal {
// Makes the next call the "first" again (tests only).
void ResetConnectToDBCalls();
}  // namespace internal

}  // namespace zi::mssql::metricagent
