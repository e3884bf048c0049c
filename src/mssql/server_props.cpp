/*
 * Reads the server's fixed properties with a single query and tells whether a named table or view
 * exists. StaticVarsSql turns the name table into one UNION ALL statement, and GetStaticVars runs
 * it and keeps the non-NULL answers in a map, filling in the major version when the server gives
 * none. TableOrViewExists is separate: it quotes the schema and name into an OBJECT_ID test and
 * looks for a single row.
 */
#include "mssql/server_props.h"

#include <optional>

#include "mssql/collector.h"

namespace zi::mssql {

// The position matters: StaticVarsSql treats the last entry as the rdsadmin test and not as a
// server property, so new names go before it.
const std::array<std::string_view, 45> kStaticPropertyNames = {
    "BuildClrVersion",
    "Collation",
    "CollationID",
    "ComparisonStyle",
    "ComputerNamePhysicalNetBIOS",
    "Edition",
    "EditionID",
    "EngineEdition",
    "HadrManagerStatus",
    "InstanceDefaultDataPath",
    "InstanceDefaultLogPath",
    "InstanceName",
    "IsAdvancedAnalyticsInstalled",
    "IsClustered",
    "IsFullTextInstalled",
    "IsHadrEnabled",
    "IsIntegratedSecurityOnly",
    "IsLocalDB",
    "IsPolyBaseInstalled",
    "IsSingleUser",
    "IsXTPSupported",
    "LCID",
    "LicenseType",
    "MachineName",
    "NumLicenses",
    "ProcessID",
    "ProductBuild",
    "ProductBuildType",
    "ProductLevel",
    "ProductMajorVersion",
    "ProductMinorVersion",
    "ProductUpdateLevel",
    "ProductUpdateReference",
    "ProductVersion",
    "ResourceLastUpdateDateTime",
    "ResourceVersion",
    "ServerName",
    "SqlCharSet",
    "SqlCharSetName",
    "SqlSortOrder",
    "SqlSortOrderName",
    "FilestreamShareName",
    "FilestreamConfiguredLevel",
    "FilestreamEffectiveLevel",
    "HasRdsadminDatabase",
};

// Built on the first call, which C++ makes thread-safe, and valid until the process exits.
const std::string& StaticVarsSql() {
  static const std::string sql = [] {
    std::string out;
    for (size_t i = 0; i < kStaticPropertyNames.size(); ++i) {
      const std::string name(kStaticPropertyNames[i]);
      if (i > 0) out += "\nUNION ALL\n";
      if (i == 0) {
        // The first SELECT names the columns of the whole union.
        out += "SELECT '" + name + "' AS Property, SERVERPROPERTY('" + name + "') AS Value";
      } else if (i + 1 == kStaticPropertyNames.size()) {
        // RDS keeps its own administration database; no server property
        // tells the platform apart.
        out += "SELECT '" + name + "', CASE WHEN DB_ID('rdsadmin') IS NULL THEN 0 ELSE 1 END";
      } else {
        out += "SELECT '" + name + "', SERVERPROPERTY('" + name + "')";
      }
    }
    out += "\n";
    return out;
  }();
  return sql;
}

base::Result<showall::Vars> GetStaticVars(tds::DB& db, std::string_view query_comment) {
  auto rows = db.Query(std::string(query_comment) + StaticVarsSql());
  if (!rows) return std::unexpected(rows.error());
  showall::Vars vars;
  std::string name;
  std::optional<std::string> value;
  tds::RowIter& it = *rows;
  auto walked = RowsLoop(it, nullptr, nullptr, [&]() -> base::Result<void> {
    if (auto r = it.Scan({&name, &value}); !r) return r;
    // SERVERPROPERTY gives NULL for a property the server does not know, so such a name is absent
    // from the map instead of being empty.
    if (value) vars[name] = std::move(*value);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  // Servers before 2012 have no ProductMajorVersion; readers that compare
  // major versions still need one.
  if (!vars.contains("ProductMajorVersion")) {
    auto version = vars.find("ProductVersion");
    // "10.50.4000.0" gives "10". A text without a dot is kept whole, because substr accepts npos
    // as a length. With no ProductVersion either, the major version stays absent.
    if (version != vars.end())
      vars["ProductMajorVersion"] = version->second.substr(0, version->second.find('.'));
  }
  return vars;
}

namespace {

// `text` with every `c` doubled: the escape inside a bracketed identifier
// ("]") or a string literal ("'").
std::string Doubled(std::string_view text, char c) {
  std::string out;
  for (char ch : text) {
    out += ch;
    if (ch == c) out += ch;
  }
  return out;
}

}  // namespace

// Brackets are escaped for the identifier first, then quotes for the literal around it. Schema dbo
// and name a]b'c become [dbo].[a]]b'c] and finally N'[dbo].[a]]b''c]'.
std::string TableOrViewExistsSql(std::string_view schema, std::string_view name) {
  const std::string object = "[" + Doubled(schema, ']') + "].[" + Doubled(name, ']') + "]";
  return "SELECT 1 WHERE OBJECT_ID(N'" + Doubled(object, '\'') + "') IS NOT NULL";
}

bool TableOrViewExists(tds::DB& db, std::string_view query_comment, std::string_view schema,
                       std::string_view name) {
  int64_t one = 0;
  auto r = db.QueryRow(std::string(query_comment) + TableOrViewExistsSql(schema, name), {}, {&one});
  // A missing object gives no row, so a failed query and an absent object both come back as false.
  // OBJECT_ID is also NULL for an object whose metadata the login may not see.
  return r && one == 1;
}

}  // namespace zi::mssql
