/*
 * Finds out what the login may read and queues one warning event when that is not enough.
 * CheckPrivileges asks for the roles first and stops there for a sysadmin; otherwise it fetches
 * the server and database permissions and lets MissingPrivileges judge them. Roles and permissions
 * are looked up by binary search, so the functions that fetch them sort them in byte order before
 * returning. A failed query is logged and leads to no event.
 */
#include "mssql/privileges.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "log/log.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace zi::mssql {

namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

}  // namespace

// Column i answers for kServerRoles[i]; GetRoles matches flags to names by that position alone.
std::string RolesSql() {
  std::string out = "SELECT ";
  for (size_t i = 0; i < kServerRoles.size(); ++i) {
    if (i > 0) out += ", ";
    out += "IS_SRVROLEMEMBER('" + std::string(kServerRoles[i]) + "')";
  }
  return out;
}

// The NULL securable stands for the server itself or the connection's current database, so
// "DATABASE" says nothing about other databases. `scope` is placed between the quotes as it is and
// must be a plain word.
std::string PermissionsSql(std::string_view scope) {
  return "SELECT DISTINCT permission_name FROM sys.fn_my_permissions(NULL, '" + std::string(scope) +
         "') ORDER BY permission_name ASC";
}

base::Result<std::vector<std::string>> GetRoles(tds::DB& db, std::string_view query_comment) {
  // Optional values keep a NULL answer apart from 0. `dests` points into this vector, so it must
  // keep its size until the scan is done.
  std::vector<std::optional<double>> flags(kServerRoles.size());
  std::vector<tds::Dest> dests;
  for (auto& f : flags) dests.push_back(&f);
  auto fail = [](const base::Error& e) {
    return base::Fail("cannot determine conn roles: " + e.message());
  };
  auto rows = db.Query(std::string(query_comment) + RolesSql());
  if (!rows) return fail(rows.error());
  tds::RowIter& it = *rows;
  bool got_row = false;
  auto walked = RowsLoop(it, nullptr, nullptr, [&]() -> base::Result<void> {
    if (got_row) return {};  // a single-row statement; anything more is ignored
    got_row = true;
    return it.Scan(dests);
  });
  if (!walked) return fail(walked.error());
  // Without this check an empty result would leave every flag unset and pass for a login that
  // holds no roles, which could then raise a false warning.
  if (!got_row) return fail(base::Error(std::string(tds::kNoRows)));
  std::vector<std::string> roles;
  for (size_t i = 0; i < kServerRoles.size(); ++i) {
    // IS_SRVROLEMEMBER answers 1, 0, or NULL for a role it does not know.
    if (flags[i] && *flags[i] == 1) roles.emplace_back(kServerRoles[i]);
  }
  // kServerRoles is not in alphabetical order, and IsPresentInSortedSlice needs a sorted list.
  std::sort(roles.begin(), roles.end());
  return roles;
}

namespace {

base::Result<std::vector<std::string>> ScopePermissions(tds::DB& db, std::string_view query_comment,
                                                        std::string_view scope) {
  const std::string quoted = base::Sprintf("%q", std::string(scope));
  auto rows = db.Query(std::string(query_comment) + PermissionsSql(scope));
  if (!rows)
    return base::Fail("cannot query " + quoted + " permissions: " + rows.error().message());
  tds::RowIter& it = *rows;
  std::vector<std::string> out;
  std::string name;
  std::optional<std::string> parse_error;
  while (it.Next()) {
    // A row that cannot be read leaves the loop instead of the function, so that Close below still
    // runs.
    if (auto r = it.Scan({&name}); !r) {
      parse_error = r.error().message();
      break;
    }
    out.push_back(name);
  }
  // An error that ended the walk early counts as a failed fetch too: a cut
  // list would otherwise pass for the whole one.
  std::optional<base::Error> end_error = it.Err();
  // Err is taken before Close, so the error that ended the walk is kept and a close error counts
  // only when there was none.
  auto closed = it.Close();
  if (!end_error && !closed) end_error = closed.error();
  // The parse error is tested first, because it is what stopped the walk.
  if (parse_error) return base::Fail("cannot parse " + quoted + " permissions: " + *parse_error);
  if (end_error)
    return base::Fail("cannot fetch " + quoted + " permissions: " + end_error->message());
  // The statement sorts by the server's collation; the binary search needs
  // byte order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Both scopes must succeed: a failure in either one returns the error and no partial lists, so a
// missing entry really means a permission the server did not report.
base::Result<Permissions> GetPermissions(tds::DB& db, std::string_view query_comment) {
  Permissions p;
  auto server = ScopePermissions(db, query_comment, "SERVER");
  if (!server) return std::unexpected(server.error());
  p.server = std::move(*server);
  auto database = ScopePermissions(db, query_comment, "DATABASE");
  if (!database) return std::unexpected(database.error());
  p.database = std::move(*database);
  return p;
}

bool IsPresentInSortedSlice(const std::vector<std::string>& sorted, std::string_view name) {
  // The comparison works on views, so `name` needs no copy. On an unsorted list the answer is
  // meaningless.
  return std::binary_search(sorted.begin(), sorted.end(), name,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

// Example: with only VIEW DATABASE STATE in perms.database the result is empty while
// deadlocks_enabled is false. With it true, the missing event session permission turns the same
// login into a warning.
std::string MissingPrivileges(const std::vector<std::string>& roles, const Permissions& perms,
                              bool deadlocks_enabled) {
  if (IsPresentInSortedSlice(roles, "sysadmin")) return "";
  bool pass = IsPresentInSortedSlice(perms.server, "VIEW SERVER STATE") ||
              IsPresentInSortedSlice(perms.database, "VIEW DATABASE STATE");
  if (deadlocks_enabled) {
    // The event session right comes on top of the state permission and cannot replace it. Any one
    // of the three forms will do.
    pass = pass && (IsPresentInSortedSlice(perms.server, "ALTER ANY EVENT SESSION") ||
                    IsPresentInSortedSlice(perms.server, "ALTER ANY DATABASE EVENT SESSION") ||
                    IsPresentInSortedSlice(perms.database, "ALTER ANY DATABASE EVENT SESSION"));
  }
  if (pass) return "";
  // The text lists every accepted alternative, not just the one that failed: a login that has VIEW
  // SERVER STATE but no event session right gets the same first part.
  std::string message =
      base::Sprintf("User requires the %q role OR %q server permission OR %q database permission",
                    "sysadmin", "VIEW SERVER STATE", "VIEW DATABASE STATE");
  if (deadlocks_enabled) message += " and ALTER ANY [DATABASE] EVENT SESSION permission";
  return message;
}

void CheckPrivileges(base::Chan<api::Event>& event_queue, tds::DB& db, bool deadlocks_enabled,
                     const CollectorEnv& env, showall::Store& store, base::Clock& clock) {
  const showall::Vars vars = store.GetVars();

  auto roles = GetRoles(db, env.query_comment);
  // Failing to read the roles does not end the check yet: the permissions are still fetched and
  // logged for whoever reads the log.
  if (!roles) {
    log::Warnf("checkPrivileges: %s", roles.error());
  } else {
    const bool sysadmin = IsPresentInSortedSlice(*roles, "sysadmin");
    log::Printf(
        "checkPrivileges: ProductVersion=%s EditionID=%s Edition=%q isSysadmin=%v roles=[%s]",
        showall::Get(vars, "ProductVersion"), showall::Get(vars, "EditionID"),
        showall::Get(vars, "Edition"), sysadmin, Joined(*roles));
    // A sysadmin passes whatever the permission lists say, so they are neither queried nor logged.
    if (sysadmin) return;
  }

  auto perms = GetPermissions(db, env.query_comment);
  if (!perms) {
    log::Warnf("checkPrivileges: %s", perms.error());
    return;
  }
  log::Printf("checkPrivileges: srvPerm=[%s] dbPerm=[%s]", Joined(perms->server),
              Joined(perms->database));
  // Without the roles the check cannot tell a sysadmin (who needs no
  // explicit permission) from a login that lacks them.
  if (!roles) return;

  std::string message = MissingPrivileges(*roles, *perms, deadlocks_enabled);
  if (message.empty()) return;

  api::Event event;
  event.start = telemetry::ts::Now(clock);
  event.uuid = telemetry::uuid::Rand();
  event.host = env.host;
  event.type = "MsSQL User Lacks Privileges";
  event.level = "warn";
  event.message = std::move(message);
  event_queue.Send(std::move(event));
}

}  // namespace zi::mssql
