// zi-query: runs one statement against a connection string and prints the
// columns and rows as JSON lines (or TSV).
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "tds/types.h"

namespace zi::tds::tool {

// "int:5", "bytes:0x0102", "time:2024-05-06T07:08:09Z", "text:abc",
// "float:1.5", "null:".
base::Result<Value> ParseArg(std::string_view spec);

// The whole tool: argv without the program name. Returns the exit status.
// The connection string is the first positional argument, or the
// ZI_QUERY_CONNECTION environment variable when only the statement is given
// (keeps the password out of the process list).
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace zi::tds::tool
