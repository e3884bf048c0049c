// zi-digest: digests statements read from standard input and prints one JSON
// object per statement, so that operators can find a query's identifier.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "digest/settings.h"

namespace zi::digest::cli {

struct Options {
  StartupOptions digest;
  bool nul_separated = false;  // -0
  bool comments = false;       // --comments
  bool help = false;
};

// Parses the tool's arguments (without the program name). Value errors read
// like the agent's option parser: invalid value "x" for flag -name: <why>.
base::Result<Options> ParseArgs(const std::vector<std::string>& args);

// The whole tool: returns the process exit code (0 ok, 1 refused settings,
// 2 bad arguments).
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err);

}  // namespace zi::digest::cli
