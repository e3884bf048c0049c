// The agent's start-up chain over the option catalogue.
//
// Three routines call each other: the SQL Server agent's routine registers its
// group and calls the common routine; the common routine registers its group
// and calls the query-agent routine; the query-agent routine registers its
// group and parses. Each then applies its part of the start-up settings on the
// way back: query agent first, common second, SQL Server agent last.
//
// The query-agent routine's settings so far:
//   1. a parse error is written as a fatal log line; exit code 1
//   2. help-secret prints usage with hidden options; exit code 0
//   3. license prints the licence terms; exit code 0
//   4. the log level from log-level
//   5. host-id 0 is the fatal log line "host-id flag required."; exit code 1
//
// The common and SQL Server agent routines' settings need the service API,
// the network and the health reporters, so they live apart from the
// registry: see config/startup_settings.h, which runs them after this chain.
#pragma once

#include <string_view>

#include "config/catalogue.h"
#include "config/config.h"

namespace zi::config {

// The licence terms printed by the license option.
extern const std::string_view kLicenseText;

// Runs the chain. `cfg` must hold the agent's record and the process
// arguments; `opts` must outlive every task that reads it.
void MssqlAgentStartup(Config& cfg, AgentOptions& opts);
void CommonStartup(Config& cfg, AgentOptions& opts);
void QueryAgentStartup(Config& cfg, QueryAgentOptions& opts);

}  // namespace zi::config
