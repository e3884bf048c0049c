// zi-check: a one-shot look at what the agent would see with the options,
// environment and credentials it would start with, without starting any of
// its tasks. Steps, in order:
//
//   options      the agent's option chain (command line, environment,
//                configuration files, parameter store)
//   service API  one read-only request: the agent's stored configuration,
//                which is applied like the agent applies it
//   login        the agent's credential gathering and endpoint variations,
//                once: the variation that logged in, why the others failed
//   collectors   every server collector's statement once, and the metrics it
//                would send (name, type letter, value)
//   privileges   the login's roles and permissions and the verdict on them
//   aggregator   one observation (the sender's own zero count, which leaves
//                every total unchanged) to the first usable aggregator address
//
// The service API client is read-only throughout: no check-in, event,
// assert or configuration report is sent. Passwords and tokens never show;
// endpoints show with the password masked and URLs redacted.
//
// Output: a line per step (and a metrics table per collector) on standard
// output, or one JSON document with --json; every failed step also gives one
// line "zi-check: <step>: <reason>" on standard error. Exit status 0 when
// every step passed, 1 otherwise, 2 for a usage error.
#pragma once

#include <string>
#include <vector>

namespace zi::agent::check {

// `text` with every non-empty secret, in its plain and its URL-escaped
// (percent-encoded, upper-case hex) form, shown as "****": peers' error
// texts may quote what they were given.
std::string MaskSecrets(std::string text, const std::vector<std::string>& secrets);

// The whole tool; `argv` includes the program name. The agent's options are
// everything but the tool's own flags (--json, --verbose, --login-timeout).
int Main(int argc, char** argv);

}  // namespace zi::agent::check
