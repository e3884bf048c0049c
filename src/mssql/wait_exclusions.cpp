/*
 * Keeps the set of excluded wait types and the task that refreshes it. The task waits for the
 * server's properties, turns the edition into a product name, and then makes one request per
 * received tick, handing the result to Replace. Readers query the same set under its mutex, and
 * loaded_ tells a list not yet fetched from one that is merely empty.
 */
#include "mssql/wait_exclusions.h"

#include <array>

#include "base/format.h"

namespace zi::mssql {

namespace {

struct Product {
  std::string_view name;
  std::vector<std::string_view> editions;
};

// In the order they are tried.
const std::array<Product, 2> kProducts = {{
    {"SQL Server", {"Business", "Developer", "Enterprise", "Express", "Standard", "Web"}},
    {"Azure SQL Database", {"Azure SQL Edge", "SQL Azure"}},
}};

}  // namespace

void WaitTypeExclusions::Replace(const std::vector<std::string>& names) {
  // The set is built before the lock is taken, and after the swap it holds the old names, which
  // are freed only once the lock, declared later, has been released. Readers thus wait for no more
  // than the swap. Duplicate names collapse.
  std::set<std::string, std::less<>> fresh(names.begin(), names.end());
  base::MutexLock lock(mu_);
  names_.swap(fresh);
  loaded_ = true;
}

bool WaitTypeExclusions::IsExcluded(std::string_view name) const {
  base::MutexLock lock(mu_);
  if (names_.find(name) != names_.end()) return true;
  // An unlisted name is excluded only while nothing has been loaded; an empty list that was loaded
  // excludes nothing.
  return !loaded_;
}

bool WaitTypeExclusions::Loaded() const {
  base::MutexLock lock(mu_);
  return loaded_;
}

std::vector<std::string> WaitTypeExclusions::Names() const {
  base::MutexLock lock(mu_);
  return {names_.begin(), names_.end()};
}

WaitTypeExclusions& CurWaitTypeExclusions() {
  // Never destroyed: detached tasks read it until the process exits.
  static auto* list = new WaitTypeExclusions;
  return *list;
}

bool IsWaitTypeExcluded(std::string_view name) { return CurWaitTypeExclusions().IsExcluded(name); }

std::string_view DbProductName(std::string_view edition) {
  for (const Product& p : kProducts) {
    for (std::string_view e : p.editions) {
      // "Enterprise Edition (64-bit)" contains "Enterprise" and gives "SQL Server"; "SQL Azure"
      // matches nothing in the first product and gives "Azure SQL Database". The returned view
      // points at a string literal, so it outlives the edition passed in.
      if (edition.find(e) != std::string_view::npos) return p.name;
    }
  }
  return {};
}

WaitTypeExclusionsRequest WaitTypeExclusionsFromApi(api::Client& client) {
  return
      [&client](std::string_view host_type, std::string_view db_name, std::string_view db_version,
                std::vector<std::string>* exclusions, std::chrono::seconds* refresh) {
        return client.Queries().GetWaitTypeExclusions(host_type, db_name, db_version, exclusions,
                                                      refresh);
      };
}

void GetWaitTypeExclusions(polytick::Subscriber& subscriber, const WaitTypeExclusionsEnv& env) {
  if (!env.request) throw base::Fault("getWaitTypeExclusions: no request");
  showall::Store& store = env.vars ? *env.vars : showall::CurVars();
  WaitTypeExclusions& list = env.list ? *env.list : CurWaitTypeExclusions();
  log::LineFunc debugln = env.log_debugln ? env.log_debugln : log::LineAt(log::LogLevel::kDebug);

  base::Chan<base::Time>& ticks = subscriber.C();
  // This wait uses up ticks from the same channel that later paces the requests. A channel closed
  // before publication ends the task without any request.
  auto vars = store.GetVarsUnlessClosed(ticks);
  if (!vars) return;
  const std::string edition = showall::Get(*vars, "Edition");
  const std::string version = showall::Get(*vars, "ProductMajorVersion");
  const std::string_view product = DbProductName(edition);
  if (product.empty() || version.empty()) {
    debugln(
        "skipping requesting the exclusion list of wait types since 'Edition' and/or "
        "'ProductMajorVersion' variables are empty");
    return;
  }

  // No offset: the first request goes out on the next tick.
  subscriber.SetPeriod(env.period, -1);
  while (ticks.Recv()) {
    // Both outputs start afresh on every turn, so neither names nor an interval from an earlier
    // answer can carry over.
    std::vector<std::string> names;
    std::chrono::seconds refresh{0};
    api::Outcome out = env.request(kWaitTypeExclusionsHostType, product, version, &names, &refresh);
    if (!out.ok()) {
      debugln(base::Sprintf("can't get the exclusion list of wait types from API: %v", *out.error));
      // Drops whatever a failed request may have written, so that Replace below installs an empty
      // list and still marks it loaded.
      names.clear();
    } else if (int status = out.response ? out.response->status_code : 0; status != 200) {
      debugln(base::Sprintf(
          "can't get the exclusion list of wait types from API for the given paramaters: %v",
          status));
    }
    // The list is asked for every period whatever interval the service
    // names; only an interval that says the answer is unusable is noted.
    if (refresh.count() == 0)
      debugln(
          "wrong exclusion request interval received from the API; using default (86400 "
          "seconds)");
    list.Replace(names);
  }
}

void GetWaitTypeExclusions(polytick::Subscriber& subscriber, api::Client& client) {
  GetWaitTypeExclusions(subscriber, {.request = WaitTypeExclusionsFromApi(client)});
}

}  // namespace zi::mssql
