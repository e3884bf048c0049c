// The privilege check: the role and permission statements, their errors,
// the sorted-list search, and whole checks against the test SQL Server with
// the lines they log and the event a missing permission raises.
#include "mssql/privileges.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "log/log.h"
#include "support/logtext.h"
#include "unit/tds/fakeserver.h"

namespace zi::mssql {
namespace {

using tds::testing::FakeServer;

// The later tests build their scenarios from RolesSql() and PermissionsSql(), so a change in
// either text would go unnoticed there; here the texts are spelled out. The column order matters
// as much as the words: the answer has no column names, so a flag gets its role from its position
// alone, with sysadmin at index 0 and public at index 7.
TEST(PrivilegeSqlTest, ExactTexts) {
  EXPECT_EQ(RolesSql(),
            "SELECT IS_SRVROLEMEMBER('sysadmin'), IS_SRVROLEMEMBER('serveradmin'), "
            "IS_SRVROLEMEMBER('dbcreator'), IS_SRVROLEMEMBER('setupadmin'), "
            "IS_SRVROLEMEMBER('bulkadmin'), IS_SRVROLEMEMBER('securityadmin'), "
            "IS_SRVROLEMEMBER('diskadmin'), IS_SRVROLEMEMBER('public'), "
            "IS_SRVROLEMEMBER('processadmin')");
  EXPECT_EQ(PermissionsSql("SERVER"),
            "SELECT DISTINCT permission_name FROM sys.fn_my_permissions(NULL, 'SERVER') ORDER BY "
            "permission_name ASC");
  EXPECT_EQ(PermissionsSql("DATABASE"),
            "SELECT DISTINCT permission_name FROM sys.fn_my_permissions(NULL, 'DATABASE') ORDER BY "
            "permission_name ASC");
}

// The list must already be in ascending byte order. The misses cover each side of a search: "VIEW
// DATABASE STATE" falls between the two entries, "" sorts before both and the lower-case name
// sorts after both. The hits include the first and the last element, where a wrong bound would
// show.
TEST(IsPresentInSortedSliceTest, Table) {
  const std::vector<std::string> perms = {"ALTER ANY EVENT SESSION", "VIEW SERVER STATE"};
  struct Case {
    std::vector<std::string> list;
    std::string name;
    bool want;
  } cases[] = {
      {perms, "VIEW SERVER STATE", true},
      {perms, "ALTER ANY EVENT SESSION", true},
      {perms, "VIEW DATABASE STATE", false},
      {perms, "view server state", false},  // byte order, no case folding
      {perms, "", false},
      {{}, "VIEW SERVER STATE", false},
      {{"A", "B", "C", "D", "E"}, "E", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPresentInSortedSlice(c.list, c.name), c.want);
  }
}

// The answer of the roles statement: one row of nine nullable ints.
nlohmann::json RolesAnswer(const std::vector<nlohmann::json>& flags) {
  nlohmann::json cols = nlohmann::json::array();
  // One column per flag, so the header always has the width of the row. The columns are nullable
  // because a flag may be null as well as 0 or 1.
  for (size_t i = 0; i < flags.size(); ++i)
    cols.push_back({{"name", ""}, {"type", "int"}, {"nullable", true}});
  return {{"results", {{{"columns", cols}, {"rows", {flags}}}}}};
}

// Rows keep the order of `names`, so a test can script an unsorted answer and see whether the
// caller sorts it.
nlohmann::json PermsAnswer(const std::vector<std::string>& names) {
  // Starts as an explicit array so that an empty `names` gives "rows": [] and not null.
  nlohmann::json rows = nlohmann::json::array();
  // The braces make each row an array of one value, matching the single column.
  for (const auto& n : names) rows.push_back({n});
  return {{"results",
           {{{"columns", {{{"name", "permission_name"}, {"type", "nvarchar(128)"}}}},
             {"rows", rows}}}}};
}

// The message comes back in the expected texts after the prefix "mssql: "; the number does not
// appear in them.
nlohmann::json ErrorAnswer(int number, const std::string& message) {
  return {{"error", {{"number", number}, {"message", message}, {"class", 14}}}};
}

// Ties each answer to the statement it belongs to. The answers are taken by value, so adding
// "text" leaves the caller's table entries unchanged.
std::string Scenario(nlohmann::json roles, nlohmann::json server, nlohmann::json database) {
  roles["text"] = RolesSql();
  server["text"] = PermissionsSql("SERVER");
  database["text"] = PermissionsSql("DATABASE");
  nlohmann::json s = {{"logins", {{{"user", "sa"}, {"password", "Passw0rd!"}}}},
                      {"queries", {roles, server, database}}};
  return s.dump();
}

// Returns null when no connector can be made, since ASSERT macros work only in void functions;
// callers assert on the result instead. They also declare the server before the handle, so the
// handle is destroyed first.
std::unique_ptr<tds::DB> Open(const FakeServer& srv) {
  auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
  if (!conn) return nullptr;
  return std::make_unique<tds::DB>(*conn);
}

// Roles: sysadmin, then the others in kServerRoles order.
const std::vector<nlohmann::json> kPlainLogin = {0, 0, 0, 0, 0, 0, 0, 1, 0};
// Differs from kPlainLogin only at index 0, which makes the sorted roles [public, sysadmin]
// instead of [public].
const std::vector<nlohmann::json> kSysadmin = {1, 0, 0, 0, 0, 0, 0, 1, 0};

// Flags map to names by position and the names are then sorted. In the first case indexes 0, 2, 4,
// 7 and 8 are set: sysadmin, dbcreator, bulkadmin, public, processadmin, expected back in
// alphabetical order. A null counts like 0, so the second case leaves public alone.
TEST(GetRolesTest, Table) {
  struct Case {
    std::string what;
    nlohmann::json answer;
    std::vector<std::string> want;
    std::string want_error;
  } cases[] = {
      {"sorted members",
       RolesAnswer({1, 0, 1, 0, 1, 0, 0, 1, 1}),
       {"bulkadmin", "dbcreator", "processadmin", "public", "sysadmin"},
       ""},
      {"NULL is not membership",
       RolesAnswer({nullptr, 0, 0, 0, 0, 0, 0, 1, nullptr}),
       {"public"},
       ""},
      {"query error",
       ErrorAnswer(262, "permission denied"),
       {},
       "cannot determine conn roles: mssql: permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer srv(Scenario(c.answer, PermsAnswer({}), PermsAnswer({})));
    auto db = Open(srv);
    ASSERT_TRUE(db);
    auto got = GetRoles(*db, "/*kxopts=sampleexplain*/ ");
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

// Both lists are scripted out of order and must come back sorted, because IsPresentInSortedSlice
// depends on it. The two scopes stay in separate lists.
TEST(GetPermissionsTest, SortedPerScopeAndScopedErrors) {
  {
    FakeServer srv(Scenario(RolesAnswer(kPlainLogin),
                            PermsAnswer({"VIEW SERVER STATE", "CONNECT SQL", "ALTER ANY LOGIN"}),
                            PermsAnswer({"VIEW DATABASE STATE", "CONNECT"})));
    auto db = Open(srv);
    ASSERT_TRUE(db);
    auto got = GetPermissions(*db, "/*kxopts=sampleexplain*/ ");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->server,
              (std::vector<std::string>{"ALTER ANY LOGIN", "CONNECT SQL", "VIEW SERVER STATE"}));
    EXPECT_EQ(got->database, (std::vector<std::string>{"CONNECT", "VIEW DATABASE STATE"}));
  }
  // The wording tells the stage that failed: "query" when the statement itself is refused, "fetch"
  // when an error follows the rows, "parse" when a row cannot be read as a string. In the fetch
  // case "CONNECT" has already arrived, yet the whole call fails and no partial list is returned.
  struct Case {
    std::string what;
    nlohmann::json server, database;
    std::string want_error;
  } cases[] = {
      {"server query fails", ErrorAnswer(297, "no access"), PermsAnswer({}),
       "cannot query \"SERVER\" permissions: mssql: no access"},
      {"database query fails", PermsAnswer({"CONNECT SQL"}), ErrorAnswer(297, "no access"),
       "cannot query \"DATABASE\" permissions: mssql: no access"},
      {"database rows end in an error",
       PermsAnswer({"CONNECT SQL"}),
       {{"results",
         {{{"columns", {{{"name", "permission_name"}, {"type", "nvarchar(128)"}}}},
           {"rows", {{"CONNECT"}}}},
          {{"error", {{"number", 1205}, {"message", "deadlocked"}, {"class", 13}}}}}}},
       "cannot fetch \"DATABASE\" permissions: mssql: deadlocked"},
      {"unreadable row",
       {{"results",
         {{{"columns", {{{"name", "permission_name"}, {"type", "nvarchar(128)"}}}},
           {"rows", {{nullptr}}}}}}},
       PermsAnswer({}),
       "cannot parse \"SERVER\" permissions: sql: Scan error on column index 0, name "
       "\"permission_name\": converting NULL to string is unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer srv(Scenario(RolesAnswer(kPlainLogin), c.server, c.database));
    auto db = Open(srv);
    ASSERT_TRUE(db);
    auto got = GetPermissions(*db, "/*kxopts=sampleexplain*/ ");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want_error);
  }
}

// The captured lines without the pid part and the trailing newline.
std::vector<std::string> Lines(const log::ScopedCapture& capture) {
  return zi::testing::BareLines(capture.Lines());
}

// The part of the message common to both verdicts. When deadlocks are collected, the event session
// requirement is appended to it.
const char kLacks[] =
    "User requires the \"sysadmin\" role OR \"VIEW SERVER STATE\" server permission OR \"VIEW "
    "DATABASE STATE\" database permission";
// Expected for kPlainLogin. The three property values must match those the test puts into the
// store; Edition is the one printed in quotes.
const char kPropsLine[] =
    "[INFO] checkPrivileges: ProductVersion=16.0.1000.6 EditionID=-2117995310 "
    "Edition=\"Developer Edition (64-bit)\" isSysadmin=false roles=[public]";

// A sysadmin passes without further questions: its permission answers are errors, so asking would
// add a warning line and break the comparison. Others need VIEW SERVER STATE or VIEW DATABASE
// STATE, and with deadlocks also an event session permission from either list. A failed statement
// leads to a warning and no event.
TEST(CheckPrivilegesTest, Table) {
  // CONNECT SQL meets none of the requirements, but it shows in the log that the server list was
  // read.
  const nlohmann::json kNoPerms = PermsAnswer({"CONNECT SQL"});
  struct Case {
    std::string what;
    std::vector<nlohmann::json> roles;  // empty: the roles statement fails
    nlohmann::json server, database;
    bool deadlocks;
    std::vector<std::string> want_lines;
    std::string want_event;  // empty: none
  } cases[] = {
      {"sysadmin passes at once",
       kSysadmin,
       ErrorAnswer(50000, "not asked"),
       ErrorAnswer(50000, "not asked"),
       true,
       {"[INFO] checkPrivileges: ProductVersion=16.0.1000.6 EditionID=-2117995310 "
        "Edition=\"Developer Edition (64-bit)\" isSysadmin=true roles=[public, sysadmin]"},
       ""},
      {"database state alone passes without deadlocks",
       kPlainLogin,
       kNoPerms,
       PermsAnswer({"CONNECT", "VIEW DATABASE STATE"}),
       false,
       {kPropsLine,
        "[INFO] checkPrivileges: srvPerm=[CONNECT SQL] dbPerm=[CONNECT, VIEW DATABASE "
        "STATE]"},
       ""},
      {"database state alone lacks event sessions with deadlocks",
       kPlainLogin,
       kNoPerms,
       PermsAnswer({"CONNECT", "VIEW DATABASE STATE"}),
       true,
       {kPropsLine,
        "[INFO] checkPrivileges: srvPerm=[CONNECT SQL] dbPerm=[CONNECT, VIEW DATABASE "
        "STATE]"},
       std::string(kLacks) + " and ALTER ANY [DATABASE] EVENT SESSION permission"},
      {"server state and event sessions pass with deadlocks",
       kPlainLogin,
       PermsAnswer({"ALTER ANY EVENT SESSION", "VIEW SERVER STATE"}),
       PermsAnswer({}),
       true,
       {kPropsLine,
        "[INFO] checkPrivileges: srvPerm=[ALTER ANY EVENT SESSION, VIEW SERVER STATE] dbPerm=[]"},
       ""},
      {"database event sessions count in the database list",
       kPlainLogin,
       PermsAnswer({"VIEW SERVER STATE"}),
       PermsAnswer({"ALTER ANY DATABASE EVENT SESSION"}),
       true,
       {kPropsLine,
        "[INFO] checkPrivileges: srvPerm=[VIEW SERVER STATE] dbPerm=[ALTER ANY DATABASE EVENT "
        "SESSION]"},
       ""},
      {"nothing granted",
       kPlainLogin,
       kNoPerms,
       PermsAnswer({}),
       false,
       {kPropsLine, "[INFO] checkPrivileges: srvPerm=[CONNECT SQL] dbPerm=[]"},
       kLacks},
      {"roles unknown: permissions logged, no verdict",
       {},
       kNoPerms,
       PermsAnswer({}),
       false,
       {"[WARN] checkPrivileges: cannot determine conn roles: mssql: denied",
        "[INFO] checkPrivileges: srvPerm=[CONNECT SQL] dbPerm=[]"},
       ""},
      {"permissions unknown",
       kPlainLogin,
       ErrorAnswer(297, "no access"),
       PermsAnswer({}),
       false,
       {kPropsLine,
        "[WARN] checkPrivileges: cannot query \"SERVER\" permissions: mssql: no access"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty `roles` selects the error answer. The check then still reads and logs the
    // permissions, but raises no event, as sysadmin membership is unknown.
    FakeServer srv(Scenario(c.roles.empty() ? ErrorAnswer(229, "denied") : RolesAnswer(c.roles),
                            c.server, c.database));
    auto db = Open(srv);
    ASSERT_TRUE(db);
    showall::Store store;
    // Must come before the call: CheckPrivileges runs on this thread and waits for the first
    // publication, so nothing could fill the store later.
    store.SetVars({{"ProductVersion", "16.0.1000.6"},
                   {"EditionID", "-2117995310"},
                   {"Edition", "Developer Edition (64-bit)"}});
    // Fixes the time, so the event's start can be compared exactly with 1715000000.
    base::FakeClock clock(base::Time(std::chrono::seconds(1715000000)));
    CollectorEnv env;
    env.host = 77;
    // Room for one event, because nobody receives while the check runs on this same thread.
    base::Chan<api::Event> events(1);
    log::ScopedCapture capture;
    // The expected lines include INFO lines, so the level has to let them through.
    log::SetLevel(log::LogLevel::kInfo);
    CheckPrivileges(events, *db, c.deadlocks, env, store, clock);
    EXPECT_EQ(Lines(capture), c.want_lines);
    // Does not block, so a case that raises no event gets an empty result instead of hanging.
    auto event = events.TryRecv();
    if (c.want_event.empty()) {
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->message, c.want_event);
    EXPECT_EQ(event->type, "MsSQL User Lacks Privileges");
    EXPECT_EQ(event->level, "warn");
    EXPECT_EQ(event->host, 77u);
    EXPECT_EQ(event->start, 1715000000u);
    // The value is not known to the test, so its shape is checked: 32 lower-case hex digits
    // without dashes.
    EXPECT_EQ(event->uuid.size(), 32u);
    EXPECT_EQ(event->uuid.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(event->category.empty() && event->group.empty() && event->metric.empty() &&
                event->meta.empty() && event->action.empty());
    EXPECT_EQ(event->duration, 0);
    EXPECT_EQ(event->digest, 0u);
  }
}

// The check waits for the store's first publication.
TEST(CheckPrivilegesTest, WaitsForTheStore) {
  FakeServer srv(Scenario(RolesAnswer(kSysadmin), PermsAnswer({}), PermsAnswer({})));
  auto db = Open(srv);
  ASSERT_TRUE(db);
  showall::Store store;
  base::Chan<api::Event> events(1);
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kInfo);
  // The store is still empty when the thread starts. SetVars may run before or after the check
  // begins to wait, and both orders must give the same line; a missed publication would hang the
  // join.
  std::thread check([&] { CheckPrivileges(events, *db, false, CollectorEnv{}, store); });
  store.SetVars({{"ProductVersion", "15.0.2000.5"}});
  check.join();
  // Properties missing from the store are printed as empty text, not left out: `EditionID=` and
  // `Edition=""`.
  ASSERT_EQ(Lines(capture).size(), 1u);
  EXPECT_EQ(Lines(capture)[0],
            "[INFO] checkPrivileges: ProductVersion=15.0.2000.5 EditionID= Edition=\"\" "
            "isSysadmin=true roles=[public, sysadmin]");
}

}  // namespace
}  // namespace zi::mssql
