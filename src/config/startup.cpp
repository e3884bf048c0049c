#include "config/startup.h"

#include "base/clock.h"
#include "base/random.h"
#include "log/log.h"

namespace zi::config {

const std::string_view kLicenseText =
    "zi-zadez-ovurevo, Kestrova's MS SQL Server agent.\n"
    "Copyright (c) Kestrova. All rights reserved.\n"
    "\n"
    "This program is licensed, not sold. You may install and run it only to monitor\n"
    "database servers with a Kestrova account in good standing, under the terms of\n"
    "your Kestrova subscription agreement. You may not copy it for other purposes,\n"
    "modify it, reverse engineer it or redistribute it, except where the law allows\n"
    "this notwithstanding these terms.\n"
    "\n"
    "THE PROGRAM IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR\n"
    "IMPLIED. IN NO EVENT SHALL KESTROVA BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER\n"
    "LIABILITY ARISING FROM THE USE OF THE PROGRAM, EXCEPT AS THE SUBSCRIPTION\n"
    "AGREEMENT PROVIDES.";

void MssqlAgentStartup(Config& cfg, AgentOptions& opts) {
  RegisterMssqlAgentOptions(cfg, opts.mssql);
  CommonStartup(cfg, opts);
}

void CommonStartup(Config& cfg, AgentOptions& opts) {
  // Seeded here, once, before anything can draw jitter from it.
  base::SeedProcessRandom(
      static_cast<uint64_t>(base::Clock::Real().Now().time_since_epoch().count()));
  if (cfg.Name.empty()) throw base::Fault("Config not set");
  RegisterCommonOptions(cfg, opts.common);
  QueryAgentStartup(cfg, opts.query);
}

void QueryAgentStartup(Config& cfg, QueryAgentOptions& opts) {
  RegisterQueryAgentOptions(cfg, opts);
  if (auto parsed = cfg.Parse(); !parsed) log::Fatal(parsed.error());
  if (opts.help_secret) {
    cfg.Usage(true);
    cfg.Exit(0);
  }
  if (opts.license) {
    cfg.Stdout() << kLicenseText << "\n";
    cfg.Exit(0);
  }
  log::SetLevel(opts.log_level);
  if (opts.host_id == 0) log::Fatal("host-id flag required.");
}

}  // namespace zi::config
