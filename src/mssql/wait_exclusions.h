// The wait types to leave out when wait time is attributed to queries, as
// the monitoring service lists them for the monitored product and version.
//
// The fetcher task ("getWaitTypeExclusions") waits for the server's
// properties, names the product from its edition, then asks the service API
// once a minute (the first time on the next tick) and replaces the whole
// list after each request. IsWaitTypeExcluded answers from the list: until
// the first request has been made every wait type counts as excluded, so
// that nothing is attributed on a guess; after a failed request the list is
// empty and nothing is excluded until the next one succeeds.
//
// Thread-safety: WaitTypeExclusions may be used from any thread; its mutex
// is a leaf, held only to replace the list or for one lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/mutex.h"
#include "log/log.h"
#include "mssql/showall.h"
#include "polytick/polytick.h"

namespace zi::mssql {

inline constexpr std::string_view kWaitTypeExclusionsName = "getWaitTypeExclusions";
// Ticks between two requests.
inline constexpr int64_t kWaitTypeExclusionsPeriod = 60;
// The host type the service files the list under.
inline constexpr std::string_view kWaitTypeExclusionsHostType = "mssql";

class WaitTypeExclusions {
 public:
  // Replaces the list by `names` and marks it loaded.
  void Replace(const std::vector<std::string>& names);
  // True when `name` equals a listed name exactly; otherwise false once the
  // list was loaded and true before.
  bool IsExcluded(std::string_view name) const;
  bool Loaded() const;
  std::vector<std::string> Names() const;

 private:
  mutable base::Mutex mu_;  // a leaf
  std::set<std::string, std::less<>> names_ ZI_GUARDED_BY(mu_);
  bool loaded_ ZI_GUARDED_BY(mu_) = false;
};

// The list of the process.
WaitTypeExclusions& CurWaitTypeExclusions();

// CurWaitTypeExclusions().IsExcluded(name).
bool IsWaitTypeExcluded(std::string_view name);

// The product name the service knows the server's edition by: "SQL Server"
// for the on-premises editions (looked for first), "Azure SQL Database" for
// the Azure ones; empty for an edition in neither table. The edition names
// are looked for as case-sensitive substrings.
std::string_view DbProductName(std::string_view edition);

// One request for the list: names into `exclusions`, the refresh interval
// the service asks for into `refresh` (0 when the request failed).
using WaitTypeExclusionsRequest = std::function<api::Outcome(
    std::string_view host_type, std::string_view db_name, std::string_view db_version,
    std::vector<std::string>* exclusions, std::chrono::seconds* refresh)>;

// The request through the service API client; `client` must outlive it.
WaitTypeExclusionsRequest WaitTypeExclusionsFromApi(api::Client& client);

struct WaitTypeExclusionsEnv {
  // How the list is asked for; required.
  WaitTypeExclusionsRequest request;
  // Where the server's properties come from (the process store when null).
  showall::Store* vars = nullptr;
  // The list to fill (the process list when null).
  WaitTypeExclusions* list = nullptr;
  // Ticks between two requests.
  int64_t period = kWaitTypeExclusionsPeriod;
  // The debug logger (the process logger's debug level when empty).
  log::LineFunc log_debugln;
};

// The fetcher task's work: returns when the subscription's tick queue
// closes, or at once when the server's product cannot be named. Sets the
// subscription's period itself.
void GetWaitTypeExclusions(polytick::Subscriber& subscriber, const WaitTypeExclusionsEnv& env);

// The same with the process store and list, asking through `client`.
void GetWaitTypeExclusions(polytick::Subscriber& subscriber, api::Client& client);

}  // namespace zi::mssql
