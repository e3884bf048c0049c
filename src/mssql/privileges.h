// The start-up check of what the monitoring login may read: its fixed
// server roles and its server and database permissions. A login that can
// see neither the server state nor the database state (nor, with deadlock
// capture on, manage event sessions) gets one "MsSQL User Lacks Privileges"
// warning event; the agent runs on regardless.
//
// Thread-safety: the functions keep no state; the database handle, the
// store and the event queue are thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "mssql/collector.h"
#include "mssql/showall.h"
#include "tds/db.h"

namespace zi::mssql {

// The fixed server roles asked for, in the order of the statement's columns.
inline constexpr std::array<std::string_view, 9> kServerRoles = {
    "sysadmin",      "serveradmin", "dbcreator", "setupadmin",  "bulkadmin",
    "securityadmin", "diskadmin",   "public",    "processadmin"};

// "SELECT IS_SRVROLEMEMBER('sysadmin'), ..." without AgentQueryComment.
std::string RolesSql();
// The permissions statement for `scope` ("SERVER" or "DATABASE").
std::string PermissionsSql(std::string_view scope);

// The roles the login holds, sorted; the error "cannot determine conn
// roles: <error>" when the query fails.
base::Result<std::vector<std::string>> GetRoles(tds::DB& db, std::string_view query_comment);

struct Permissions {
  std::vector<std::string> server;    // sorted
  std::vector<std::string> database;  // sorted
};

// The login's server and database permissions. Errors name the scope:
// `cannot query "SERVER" permissions: ...` (the query failed), `cannot
// parse ...` (a row could not be read), `cannot fetch ...` (the result set
// ended with an error).
base::Result<Permissions> GetPermissions(tds::DB& db, std::string_view query_comment);

// Whether `name` is in `sorted` (byte order), by binary search.
bool IsPresentInSortedSlice(const std::vector<std::string>& sorted, std::string_view name);

// The verdict on what the login holds: empty when it may read what the
// collectors need (a sysadmin always may), otherwise the warning text that
// names what is missing. `deadlocks_enabled` also asks for the right to
// manage event sessions.
std::string MissingPrivileges(const std::vector<std::string>& roles, const Permissions& perms,
                              bool deadlocks_enabled);

// Waits until `store` is published, then checks the login's privileges,
// logging what it found (info) and what it could not read (warnings), and
// puts the warning event on `event_queue` (waiting while it is full) when a
// permission is missing. `deadlocks_enabled`: deadlock capture is on, which
// also needs the right to manage event sessions. The event's Start is
// `clock`'s now; its Host is env.host.
void CheckPrivileges(base::Chan<api::Event>& event_queue, tds::DB& db, bool deadlocks_enabled,
                     const CollectorEnv& env, showall::Store& store = showall::CurVars(),
                     base::Clock& clock = base::Clock::Real());

}  // namespace zi::mssql
