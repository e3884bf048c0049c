// Endpoint variations: from one credentials map and the host's bindings
// (the addresses the server listens on here), the host/port/user/password
// combinations worth trying, ranked best first; the pruning of hopeless
// candidates after a failure; and the log lines of a connection attempt.
//
// Thread-safety: everything here is pure apart from the log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mssql/creds.h"

namespace zi::mssql {

// Host names that stand for this machine or for every interface.
bool IsAnyOrLocalHostName(std::string_view host);
// Host names that stand for the loopback interface.
bool IsLoopbackHostName(std::string_view host);

// One parsed binding.
struct hostport {
  std::string host;
  std::string port;
  bool operator==(const hostport&) const = default;
};

// The comma-separated bindings; an item is split by "(.*):(\d+)" (no
// trimming) and items without a match are dropped.
std::vector<hostport> ParseBindings(std::string_view bindings);

// Copies of creds with host and/or port replaced by the local and bound
// alternatives, in creation order (creds itself first when it has both a
// host and a port).
std::vector<Creds> EndpointVariations(const Creds& creds, std::string_view bindings);

// One copy of v per (user, password) pair of v's own user and password and
// the extra ones; nothing when v has neither a user nor a password.
std::vector<Creds> CredentialVariations(const Creds& v, const std::vector<std::string>& users,
                                        const std::vector<std::string>& passwords);

// How closely a variation keeps what the credentials asked for.
uint32_t EndpointScoreAPI(const Creds& v, const Creds& creds);
// How well a variation fits the host's bindings.
uint32_t EndpointScoreBinding(const Creds& v, std::string_view bindings);

// The variations, best first (a stable sort, so equal scores keep their
// creation order; no sort at all when creds has no host, port, user or
// password).
std::vector<Creds> PrioritizedEndpointVariations(const Creds& creds, std::string_view bindings,
                                                 const std::vector<std::string>& users,
                                                 const std::vector<std::string>& passwords);

// A list whose entries can be cleared; cleared entries are skipped.
using EndpointList = std::vector<std::optional<Creds>>;

// True for a failed name lookup ("lookup <host>: ..."), which no other
// port or login can mend.
bool IsDNSError(const base::Error& err);
// True for a refused TCP connection.
bool IsConnectionRefused(const base::Error& err);

// After entry `failed` failed with `err`: a DNS error clears every later
// entry with the same host, a refused connection every later entry with the
// same host and port; other errors clear nothing.
void PruneEndpoints(EndpointList& list, size_t failed, const base::Error& err);

// "user:pass@host:port/db"; with `mask` the password shows as "****" (or
// "***" when empty).
std::string LoggingDSN(const Creds& creds, bool mask);

// The name of an error's kind as the connection log lines show it.
std::string ErrorTypeName(const base::Error& err);

// "(variation %d) authenticated with creds %s" (info), without the
// variation part for variation 0.
void LogConnSuccess(const Creds& creds, size_t variation);
// "<prefix><masked creds> with <kind>: <error><suffix>" (warning).
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& creds,
                    const base::Error& err);

}  // namespace zi::mssql
