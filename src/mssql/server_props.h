// What the agent reads once about the monitored server: its static
// properties (SERVERPROPERTY and whether the rdsadmin database exists), and
// whether a catalog object exists, which decides the shape of some
// statements.
//
// Thread-safety: the functions keep no state; the database handle is
// thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mssql/showall.h"
#include "tds/db.h"

namespace zi::mssql {

// The static property names, in the order the statement reads them; the
// last is computed from DB_ID('rdsadmin') rather than SERVERPROPERTY.
extern const std::array<std::string_view, 45> kStaticPropertyNames;

// The static-properties statement, without AgentQueryComment: one SELECT per
// property joined by "\nUNION ALL\n", ended by "\n".
const std::string& StaticVarsSql();

// The static properties: property name -> value as text. A property the
// server has no value for (NULL) is left out. Without a ProductMajorVersion
// but with a ProductVersion, ProductMajorVersion is the part of
// ProductVersion before its first ".". A query or row error is returned.
base::Result<showall::Vars> GetStaticVars(tds::DB& db, std::string_view query_comment);

// "SELECT 1 WHERE OBJECT_ID(N'[<schema>].[<name>]') IS NOT NULL", with "]"
// doubled inside the brackets and "'" doubled inside the literal, so any
// name stays one quoted identifier.
std::string TableOrViewExistsSql(std::string_view schema, std::string_view name);

// True when the object exists; false when it does not or when the query
// fails (the caller then takes the form of a statement that does not need
// the object).
bool TableOrViewExists(tds::DB& db, std::string_view query_comment, std::string_view schema,
                       std::string_view name);

}  // namespace zi::mssql
