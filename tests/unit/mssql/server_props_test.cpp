// Static server properties and the object test: the statement texts byte
// for byte, and their answers from the test SQL Server (NULL properties left
// out, the major version taken from ProductVersion on old servers, errors).
#include "mssql/server_props.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mssql/collector.h"
#include "unit/tds/fakeserver.h"

namespace zi::mssql {
namespace {

using tds::testing::FakeServer;

// Compares the SQL built for the static properties and for the object test with literal texts,
// then runs both statements over a real connection to a FakeServer. PropsResult shapes the
// property rows, Scenario pairs them with the statement texts and a login, and Open connects a
// tds::DB to the running server. The text below serves both as the expected value of StaticVarsSql
// and as the server's lookup key, so a changed statement shows up in the text test and in the
// server tests. Only the first SELECT names the columns, because a UNION ALL takes its column
// names from there.
const char kStaticVarsText[] =
    "SELECT 'BuildClrVersion' AS Property, SERVERPROPERTY('BuildClrVersion') AS Value\n"
    "UNION ALL\n"
    "SELECT 'Collation', SERVERPROPERTY('Collation')\n"
    "UNION ALL\n"
    "SELECT 'CollationID', SERVERPROPERTY('CollationID')\n"
    "UNION ALL\n"
    "SELECT 'ComparisonStyle', SERVERPROPERTY('ComparisonStyle')\n"
    "UNION ALL\n"
    "SELECT 'ComputerNamePhysicalNetBIOS', SERVERPROPERTY('ComputerNamePhysicalNetBIOS')\n"
    "UNION ALL\n"
    "SELECT 'Edition', SERVERPROPERTY('Edition')\n"
    "UNION ALL\n"
    "SELECT 'EditionID', SERVERPROPERTY('EditionID')\n"
    "UNION ALL\n"
    "SELECT 'EngineEdition', SERVERPROPERTY('EngineEdition')\n"
    "UNION ALL\n"
    "SELECT 'HadrManagerStatus', SERVERPROPERTY('HadrManagerStatus')\n"
    "UNION ALL\n"
    "SELECT 'InstanceDefaultDataPath', SERVERPROPERTY('InstanceDefaultDataPath')\n"
    "UNION ALL\n"
    "SELECT 'InstanceDefaultLogPath', SERVERPROPERTY('InstanceDefaultLogPath')\n"
    "UNION ALL\n"
    "SELECT 'InstanceName', SERVERPROPERTY('InstanceName')\n"
    "UNION ALL\n"
    "SELECT 'IsAdvancedAnalyticsInstalled', SERVERPROPERTY('IsAdvancedAnalyticsInstalled')\n"
    "UNION ALL\n"
    "SELECT 'IsClustered', SERVERPROPERTY('IsClustered')\n"
    "UNION ALL\n"
    "SELECT 'IsFullTextInstalled', SERVERPROPERTY('IsFullTextInstalled')\n"
    "UNION ALL\n"
    "SELECT 'IsHadrEnabled', SERVERPROPERTY('IsHadrEnabled')\n"
    "UNION ALL\n"
    "SELECT 'IsIntegratedSecurityOnly', SERVERPROPERTY('IsIntegratedSecurityOnly')\n"
    "UNION ALL\n"
    "SELECT 'IsLocalDB', SERVERPROPERTY('IsLocalDB')\n"
    "UNION ALL\n"
    "SELECT 'IsPolyBaseInstalled', SERVERPROPERTY('IsPolyBaseInstalled')\n"
    "UNION ALL\n"
    "SELECT 'IsSingleUser', SERVERPROPERTY('IsSingleUser')\n"
    "UNION ALL\n"
    "SELECT 'IsXTPSupported', SERVERPROPERTY('IsXTPSupported')\n"
    "UNION ALL\n"
    "SELECT 'LCID', SERVERPROPERTY('LCID')\n"
    "UNION ALL\n"
    "SELECT 'LicenseType', SERVERPROPERTY('LicenseType')\n"
    "UNION ALL\n"
    "SELECT 'MachineName', SERVERPROPERTY('MachineName')\n"
    "UNION ALL\n"
    "SELECT 'NumLicenses', SERVERPROPERTY('NumLicenses')\n"
    "UNION ALL\n"
    "SELECT 'ProcessID', SERVERPROPERTY('ProcessID')\n"
    "UNION ALL\n"
    "SELECT 'ProductBuild', SERVERPROPERTY('ProductBuild')\n"
    "UNION ALL\n"
    "SELECT 'ProductBuildType', SERVERPROPERTY('ProductBuildType')\n"
    "UNION ALL\n"
    "SELECT 'ProductLevel', SERVERPROPERTY('ProductLevel')\n"
    "UNION ALL\n"
    "SELECT 'ProductMajorVersion', SERVERPROPERTY('ProductMajorVersion')\n"
    "UNION ALL\n"
    "SELECT 'ProductMinorVersion', SERVERPROPERTY('ProductMinorVersion')\n"
    "UNION ALL\n"
    "SELECT 'ProductUpdateLevel', SERVERPROPERTY('ProductUpdateLevel')\n"
    "UNION ALL\n"
    "SELECT 'ProductUpdateReference', SERVERPROPERTY('ProductUpdateReference')\n"
    "UNION ALL\n"
    "SELECT 'ProductVersion', SERVERPROPERTY('ProductVersion')\n"
    "UNION ALL\n"
    "SELECT 'ResourceLastUpdateDateTime', SERVERPROPERTY('ResourceLastUpdateDateTime')\n"
    "UNION ALL\n"
    "SELECT 'ResourceVersion', SERVERPROPERTY('ResourceVersion')\n"
    "UNION ALL\n"
    "SELECT 'ServerName', SERVERPROPERTY('ServerName')\n"
    "UNION ALL\n"
    "SELECT 'SqlCharSet', SERVERPROPERTY('SqlCharSet')\n"
    "UNION ALL\n"
    "SELECT 'SqlCharSetName', SERVERPROPERTY('SqlCharSetName')\n"
    "UNION ALL\n"
    "SELECT 'SqlSortOrder', SERVERPROPERTY('SqlSortOrder')\n"
    "UNION ALL\n"
    "SELECT 'SqlSortOrderName', SERVERPROPERTY('SqlSortOrderName')\n"
    "UNION ALL\n"
    "SELECT 'FilestreamShareName', SERVERPROPERTY('FilestreamShareName')\n"
    "UNION ALL\n"
    "SELECT 'FilestreamConfiguredLevel', SERVERPROPERTY('FilestreamConfiguredLevel')\n"
    "UNION ALL\n"
    "SELECT 'FilestreamEffectiveLevel', SERVERPROPERTY('FilestreamEffectiveLevel')\n"
    "UNION ALL\n"
    "SELECT 'HasRdsadminDatabase', CASE WHEN DB_ID('rdsadmin') IS NULL THEN 0 ELSE 1 END\n";

// Both calls get this prefix while Scenario lists the statements without it, so the answers must
// be found with the comment in use.
const char kComment[] = "/*kxopts=sampleexplain*/ ";

// A new property has to be added to the expected text and to the count here. The 45 names are 44
// SERVERPROPERTY lookups plus HasRdsadminDatabase, which comes from DB_ID as 0 or 1.
TEST(StaticVarsSqlTest, ExactText) {
  EXPECT_EQ(StaticVarsSql(), kStaticVarsText);
  EXPECT_EQ(kStaticPropertyNames.size(), 45u);
  // The first and last names pin both ends of the list, since the order of the names has to follow
  // the order of the SELECTs.
  EXPECT_EQ(kStaticPropertyNames.front(), "BuildClrVersion");
  EXPECT_EQ(kStaticPropertyNames.back(), "HasRdsadminDatabase");
}

// Names are quoted at two levels: a closing bracket is doubled inside the [..] identifier, and a
// single quote is doubled inside the N'..' literal. So a]b becomes [a]]b], and the quote in the
// third name becomes two quotes, which keeps the rest of that name inside the literal.
TEST(TableOrViewExistsSqlTest, Table) {
  struct Case {
    std::string schema, name, want;
  } cases[] = {
      {"sys", "database_scoped_configurations",
       "SELECT 1 WHERE OBJECT_ID(N'[sys].[database_scoped_configurations]') IS NOT NULL"},
      {"dbo", "a]b", "SELECT 1 WHERE OBJECT_ID(N'[dbo].[a]]b]') IS NOT NULL"},
      {"dbo", "x') IS NULL --", "SELECT 1 WHERE OBJECT_ID(N'[dbo].[x'') IS NULL --]') IS NOT NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TableOrViewExistsSql(c.schema, c.name), c.want);
  }
}

// A result of the static-properties statement: (Property, Value) with the
// value as sql_variant; a null value is NULL.
nlohmann::json PropsResult(const std::vector<std::pair<std::string, nlohmann::json>>& props) {
  // Starts as an array rather than null, so an empty props list still gives "rows" as an empty
  // array. It also makes push_back({name, v}) add a two-element row; on an object nlohmann::json
  // would take the same braces as a key and its value.
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& [name, value] : props) {
    // The JSON kind of the value picks the base type inside the sql_variant: 3 becomes an int,
    // "16" becomes an nvarchar(128), and null stays a bare null without a type. The null test
    // comes first because null has no value to wrap.
    nlohmann::json v = value.is_null() ? nlohmann::json(nullptr)
                       : value.is_number()
                           ? nlohmann::json{{"type", "int"}, {"value", value}}
                           : nlohmann::json{{"type", "nvarchar(128)"}, {"value", value}};
    rows.push_back({name, v});
  }
  // The column names repeat the aliases of the first SELECT, Property and Value.
  return {{"columns",
           {{{"name", "Property"}, {"type", "varchar(40)"}},
            {{"name", "Value"}, {"type", "sql_variant"}}}},
          {"rows", rows}};
}

// Builds the whole server script: one login and two known statements. static_answer may be a
// result set from PropsResult or an error object such as kDenied, because it is passed on
// unchanged.
std::string Scenario(const nlohmann::json& static_answer, bool object_exists) {
  nlohmann::json object_answer = {{"columns", {{{"name", "c"}, {"type", "int"}}}},
                                  {"rows", nlohmann::json::array()}};
  // One row or no row mimics SELECT 1 with its WHERE clause: the row itself means that the object
  // exists, and its value carries nothing more.
  if (object_exists) object_answer["rows"].push_back({1});
  // The user and password here have to agree with what srv.ConnString puts into the connection
  // string, or no query is reached.
  nlohmann::json s = {
      {"logins", {{{"user", "sa"}, {"password", "Passw0rd!"}}}},
      {"queries",
       {{{"text", kStaticVarsText}, {"results", {static_answer}}},
        {{"text",
          "SELECT 1 WHERE OBJECT_ID(N'[sys].[database_scoped_configurations]') IS NOT NULL"},
         {"results", {object_answer}}}}}};
  return s.dump();
}

// Returns null when the connection string gives no connector, so callers must check the pointer
// before they dereference it.
std::unique_ptr<tds::DB> Open(const FakeServer& srv) {
  auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
  if (!conn) return nullptr;
  return std::make_unique<tds::DB>(*conn);
}

// Each case sends one answer through server, connection and GetStaticVars, and compares the
// complete map, so an extra key fails as surely as a missing one.
TEST(GetStaticVarsTest, AgainstTheServer) {
  // InstanceName is NULL here and must be absent from the result, not present as an empty string.
  // EngineEdition and HasRdsadminDatabase are ints and come back as the texts "3" and "1".
  const auto kModern = PropsResult({{"BuildClrVersion", "v4.0.30319"},
                                    {"Edition", "Developer Edition (64-bit)"},
                                    {"EngineEdition", 3},
                                    {"InstanceName", nullptr},
                                    {"ProductMajorVersion", "16"},
                                    {"ProductVersion", "16.0.1000.6"},
                                    {"ServerName", "EC2AMAZ-ABC123"},
                                    {"HasRdsadminDatabase", 1}});
  // With ProductMajorVersion NULL, the value is taken from the part of ProductVersion before the
  // first dot: "11.0.7001.0" gives "11". The 0 of HasRdsadminDatabase must survive as "0", since
  // only NULL is left out.
  const auto kOld = PropsResult({{"ProductVersion", "11.0.7001.0"},
                                 {"ProductMajorVersion", nullptr},
                                 {"HasRdsadminDatabase", 0}});
  // With neither version property there is nothing to derive from: the call still succeeds and
  // ProductMajorVersion stays absent.
  const auto kNoVersion = PropsResult({{"Edition", "Express Edition"}});
  // An error in place of a result set makes the statement itself fail, with its number and message
  // passed on to the client.
  const nlohmann::json kDenied = {
      {"error", {{"number", 300}, {"message", "VIEW SERVER STATE permission was denied."}}}};
  struct Case {
    std::string what;
    nlohmann::json answer;
    std::optional<showall::Vars> want;  // nullopt: an error
    std::string want_error;
  } cases[] = {
      {"NULL left out", kModern,
       showall::Vars{{"BuildClrVersion", "v4.0.30319"},
                     {"Edition", "Developer Edition (64-bit)"},
                     {"EngineEdition", "3"},
                     {"ProductMajorVersion", "16"},
                     {"ProductVersion", "16.0.1000.6"},
                     {"ServerName", "EC2AMAZ-ABC123"},
                     {"HasRdsadminDatabase", "1"}},
       ""},
      {"major version from ProductVersion", kOld,
       showall::Vars{{"ProductVersion", "11.0.7001.0"},
                     {"ProductMajorVersion", "11"},
                     {"HasRdsadminDatabase", "0"}},
       ""},
      {"no version at all", kNoVersion, showall::Vars{{"Edition", "Express Edition"}}, ""},
      {"query error", kDenied, std::nullopt, "mssql: VIEW SERVER STATE permission was denied."},
  };
  // A failed ASSERT leaves the whole test function, so the cases after it do not run; a failed
  // EXPECT goes on to the next check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server per case, because the script is fixed at construction. The object answer plays
    // no part here, hence false.
    FakeServer srv(Scenario(c.answer, false));
    ASSERT_NE(srv.port(), 0);
    auto db = Open(srv);
    ASSERT_TRUE(db);
    auto got = GetStaticVars(*db, kComment);
    if (c.want) {
      // Checked before *got is read, and prints the error text when the call failed unexpectedly.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // The message gains the prefix "mssql: " on its way from the server, while the number
      // arrives unchanged. The literal 300 suffices because kDenied is the only error case.
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_EQ(got.error().number(), 300);
    }
  }
}

// TableOrViewExists answers with a plain bool, so a missing object and a failed statement look the
// same to its caller.
TEST(TableOrViewExistsTest, RowOrNoRowOrError) {
  // Filler for the static-properties statement, which this test does not send.
  const auto props = PropsResult({{"Edition", "x"}});
  for (bool exists : {true, false}) {
    SCOPED_TRACE(exists);
    FakeServer srv(Scenario(props, exists));
    auto db = Open(srv);
    ASSERT_TRUE(db);
    EXPECT_EQ(TableOrViewExists(*db, kComment, "sys", "database_scoped_configurations"), exists);
    // Anything the server does not know is an error: false.
    EXPECT_FALSE(TableOrViewExists(*db, kComment, "sys", "no_such_view"));
  }
}

}  // namespace
}  // namespace zi::mssql
