/*
 * Turns one credentials map and a text of server bindings into a ranked list of connection
 * attempts, and thins that list as attempts fail. PrioritizedEndpointVariations drives the
 * ranking: EndpointVariations makes the host and port alternatives, CredentialVariations combines
 * them with logins, and two scores set the order. PruneEndpoints later uses the error classifiers
 * to clear entries that share a failure. Nothing here keeps state between calls, and the
 * connection log lines mask the password.
 */
#include "mssql/endpoints.h"

#include <algorithm>
#include <array>
#include <set>

#include "log/log.h"
#include "net/addr.h"

namespace zi::mssql {

namespace {

constexpr std::array<std::string_view, 10> kAnyOrLocalHostNames = {
    "localhost", "127.0.0.1", "0.0.0.0", "%", "'%'", "[::]", "::1", "[::1]", "::", "0"};
// Each name here must also be in kAnyOrLocalHostNames: CandidateHosts asks for that wider set
// first and would otherwise treat a loopback name as a remote host.
constexpr std::array<std::string_view, 3> kLoopbackHostNames = {"localhost", "127.0.0.1", "::1"};
constexpr std::array<std::string_view, 3> kLocalHostCandidates = {"127.0.0.1", "::1", "localhost"};

// The hosts to try for a host name: itself, or the local candidates when it
// stands for this machine.
std::vector<std::string> CandidateHosts(const std::string& h) {
  std::vector<std::string> out;
  if (h.empty()) return out;
  if (!IsAnyOrLocalHostName(h)) {
    out.push_back(h);
  } else if (IsLoopbackHostName(h)) {
    out.push_back(h);
    for (auto c : kLocalHostCandidates) {
      if (c != h) out.emplace_back(c);
    }
  } else {
    out.assign(kLocalHostCandidates.begin(), kLocalHostCandidates.end());
  }
  return out;
}

std::optional<uint16_t> ValidPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

// The 16-bit value of a port text as a plain conversion gives it (0 when it
// is not a number).
uint16_t PortNumber(std::string_view text) {
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Stopping above 32 bits keeps n from overflowing on long input. Smaller values are cut to
    // their low 16 bits: "66969" gives 66969 - 65536 = 1433.
    if (n > 0xffffffffULL) return 0;
  }
  return static_cast<uint16_t>(n);
}

}  // namespace

bool IsAnyOrLocalHostName(std::string_view host) {
  return std::find(kAnyOrLocalHostNames.begin(), kAnyOrLocalHostNames.end(), host) !=
         kAnyOrLocalHostNames.end();
}

bool IsLoopbackHostName(std::string_view host) {
  return std::find(kLoopbackHostNames.begin(), kLoopbackHostNames.end(), host) !=
         kLoopbackHostNames.end();
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leftmost match of "(.*):(\d+)" in `item` ("." stops at a line end):
// in the first line that has a ":" followed by a digit, the host is the
// text before the last such ":" and the port the digits after it.
std::optional<hostport> MatchBinding(std::string_view item) {
  size_t line_start = 0;
  while (line_start <= item.size()) {
    size_t line_end = item.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = item.size();
    // The test comes before the decrement, so the body runs down to line_start itself and never
    // sees a wrapped index. Going backwards finds the last fitting colon: "[::1]:1433" splits into
    // "[::1]" and "1433".
    for (size_t i = line_end; i-- > line_start;) {
      if (item[i] != ':' || i + 1 >= line_end || !IsDigit(item[i + 1])) continue;
      size_t end = i + 1;
      while (end < line_end && IsDigit(item[end])) end++;
      return hostport{std::string(item.substr(line_start, i - line_start)),
                      std::string(item.substr(i + 1, end - i - 1))};
    }
    line_start = line_end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::vector<hostport> ParseBindings(std::string_view bindings) {
  std::vector<hostport> out;
  size_t start = 0;
  while (start <= bindings.size()) {
    size_t comma = bindings.find(',', start);
    if (comma == std::string_view::npos) comma = bindings.size();
    if (auto m = MatchBinding(bindings.substr(start, comma - start))) out.push_back(std::move(*m));
    start = comma + 1;
  }
  return out;
}

std::vector<Creds> EndpointVariations(const Creds& creds, std::string_view bindings) {
  std::vector<Creds> out;
  std::set<std::string> used = {""};
  const std::string& host = Get(creds, "host");
  const std::string& port = Get(creds, "port");
  if (!host.empty() && !port.empty()) {
    out.push_back(creds);
    used.insert(host);
  }
  auto with = [&](const std::string& h, const std::string* p) {
    Creds v = creds;
    v["host"] = h;
    if (p != nullptr) v["port"] = *p;
    out.push_back(std::move(v));
  };
  const bool several = bindings.find(',') != std::string_view::npos;
  for (const hostport& b : ParseBindings(bindings)) {
    if (b.port == "4567" && several) continue;
    const bool new_port = !b.port.empty() && b.port != port;
    auto add_hosts = [&](const std::string& h) {
      for (const std::string& c : CandidateHosts(h)) {
        // The set spans all bindings, so a host enters with the port of the first binding that
        // brings it, and later bindings do not add it again.
        if (!used.insert(c).second) continue;
        if (!port.empty()) with(c, nullptr);
        if (new_port) with(c, &b.port);
      }
    };
    add_hosts(host);
    // When creds has a port, its host is already in the set and add_hosts skips it, yet it still
    // has to be paired with a differing bound port.
    if (new_port && !host.empty()) {
      Creds v = creds;
      v["port"] = b.port;
      out.push_back(std::move(v));
    }
    if (b.host != host) add_hosts(b.host);
  }
  return out;
}

// The own pair comes first, and extras equal to an own value are skipped: a/p with users a, b and
// password q gives a/p, a/q, b/p, b/q. When user and password are both empty, the lists hold just
// the non-empty extras, so the result is empty if either list is.
std::vector<Creds> CredentialVariations(const Creds& v, const std::vector<std::string>& users,
                                        const std::vector<std::string>& passwords) {
  const std::string& user = Get(v, "user");
  const std::string& pass = Get(v, "pass");
  const bool own = !user.empty() || !pass.empty();
  std::vector<std::string> user_list, pass_list;
  if (own) {
    user_list.push_back(user);
    pass_list.push_back(pass);
  }
  for (const auto& u : users) {
    if (u != user) user_list.push_back(u);
  }
  for (const auto& p : passwords) {
    if (p != pass) pass_list.push_back(p);
  }
  std::vector<Creds> out;
  for (const auto& u : user_list) {
    for (const auto& p : pass_list) {
      Creds c = v;
      c["user"] = u;
      c["pass"] = p;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// For a remote host an exact match (256) beats the best other score, 192 + 1 + 48 = 241, so the
// host decides before port and login. For a local host the host part is at most 8, so a fully
// matching login (48) outweighs it.
uint32_t EndpointScoreAPI(const Creds& v, const Creds& creds) {
  const std::string& vhost = Get(v, "host");
  const std::string& chost = Get(creds, "host");
  const bool local = IsAnyOrLocalHostName(chost);
  uint32_t score = 0;
  if (vhost == chost) {
    score = local ? 8 : 256;
  } else if (vhost.find(':') != std::string::npos) {
    score = 0;
  } else if (vhost.find('.') != std::string::npos) {
    score = local ? 2 : 64;
  } else {
    score = local ? 6 : 192;
  }
  if (Get(v, "port") == Get(creds, "port")) score += 1;
  const bool same_user = Get(v, "user") == Get(creds, "user");
  const bool same_pass = Get(v, "pass") == Get(creds, "pass");
  if (same_user) {
    score += same_pass ? 48 : 32;
  } else if (Get(v, "pass").empty()) {
    score += 16;
  }
  return score;
}

uint32_t EndpointScoreBinding(const Creds& v, std::string_view bindings) {
  std::string vhost = Get(v, "host");
  if (IsLoopbackHostName(vhost)) vhost = "127.0.0.1";
  const std::optional<uint16_t> valid = ValidPort(Get(v, "port"));
  const uint16_t vport = PortNumber(Get(v, "port"));
  bool host_match = false, port_match = false, both = false;
  size_t start = 0;
  while (start <= bindings.size()) {
    size_t comma = bindings.find(',', start);
    if (comma == std::string_view::npos) comma = bindings.size();
    std::string_view item = TrimSpace(bindings.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    auto [addr, port] = net::GetIPandPortStr(item);
    if (IsAnyOrLocalHostName(addr)) addr = "127.0.0.1";
    const bool h = addr == vhost;
    const bool p = port == vport;
    host_match = host_match || h;
    port_match = port_match || p;
    // One item that fits both is the best outcome: the other two flags are then set as well, so
    // further items cannot change the score.
    if (h && p) {
      both = true;
      break;
    }
  }
  // Requiring a valid port keeps port 0, or one that matches only after the cut to 16 bits, from
  // counting.
  const uint32_t port_bit = valid && port_match ? 1 : 0;
  if (!host_match) return port_bit;
  uint32_t score = port_bit;
  if (vhost == "127.0.0.1") {
    score += 16;
  } else if (vhost == "::1") {
    score += 8;
  } else if (vhost == "localhost") {
    score += 4;
  } else {
    score += 2;
  }
  // A loopback host and a valid port found in the same item give 1 + 16 + 32 = 49; found in
  // different items, 17.
  if (valid && both) score += 32;
  return score;
}

std::vector<Creds> PrioritizedEndpointVariations(const Creds& creds, std::string_view bindings,
                                                 const std::vector<std::string>& users,
                                                 const std::vector<std::string>& passwords) {
  struct Endpoint {
    Creds creds;
    uint32_t score;
  };
  std::vector<Endpoint> eps;
  const std::string& source = Get(creds, "source");
  for (Creds& v : EndpointVariations(creds, bindings)) {
    if (source == "file") {
      // An API score is at most 256 + 1 + 48 = 305, so the factor 65536 lets the binding score
      // decide first and the API score only break ties. The largest sum, 49 * 65536 + 305, fits
      // uint32_t. It has to be computed before v is moved from.
      uint32_t score = EndpointScoreAPI(v, creds) + EndpointScoreBinding(v, bindings) * 65536;
      eps.push_back({std::move(v), score});
      continue;
    }
    const bool with_bindings = source == "environment" && !bindings.empty();
    for (Creds& cv : CredentialVariations(v, users, passwords)) {
      uint32_t score = EndpointScoreAPI(cv, creds);
      if (with_bindings) score += EndpointScoreBinding(cv, bindings) * 65536;
      eps.push_back({std::move(cv), score});
    }
  }
  if (!Get(creds, "host").empty() || !Get(creds, "port").empty() || !Get(creds, "user").empty() ||
      !Get(creds, "pass").empty()) {
    std::stable_sort(eps.begin(), eps.end(),
                     [](const Endpoint& a, const Endpoint& b) { return a.score > b.score; });
  }
  std::vector<Creds> out;
  out.reserve(eps.size());
  for (Endpoint& e : eps) out.push_back(std::move(e.creds));
  return out;
}

bool IsDNSError(const base::Error& err) {
  const std::string& m = err.message();
  return err.kind() == base::ErrorKind::kNotFound &&
         (m.starts_with("lookup ") || m.find(": lookup ") != std::string::npos);
}

bool IsConnectionRefused(const base::Error& err) {
  return err.kind() == base::ErrorKind::kIo &&
         err.message().find("connection refused") != std::string::npos;
}

void PruneEndpoints(EndpointList& list, size_t failed, const base::Error& err) {
  if (failed >= list.size() || !list[failed]) return;
  const std::string host = Get(*list[failed], "host");
  const std::string port = Get(*list[failed], "port");
  bool same_port = false;
  if (IsDNSError(err)) {
    log::Debugf("DNS error trying to connect to %s", host);
  } else if (IsConnectionRefused(err)) {
    log::Debugf("Connection refused trying to connect to %s:%s", host, port);
    same_port = true;
  } else {
    return;
  }
  // Entries are cleared in place, not erased, so indices held by a caller stay valid. If db1:1433
  // is refused, a later db1:1433 with another user is cleared while db1:1500 stays; a DNS error
  // clears both.
  for (size_t i = failed + 1; i < list.size(); i++) {
    if (!list[i] || Get(*list[i], "host") != host) continue;
    if (same_port && Get(*list[i], "port") != port) continue;
    list[i].reset();
  }
}

std::string LoggingDSN(const Creds& creds, bool mask) {
  std::string pass = Get(creds, "pass");
  // The mask does not follow the password's length, so a log line tells only whether there was
  // one.
  if (mask) pass = pass.empty() ? "***" : "****";
  return Get(creds, "user") + ":" + pass + "@" + Get(creds, "host") + ":" + Get(creds, "port") +
         "/" + Get(creds, "db");
}

std::string ErrorTypeName(const base::Error& err) {
  // Asked before the switch, since a lookup failure has kind kNotFound and would otherwise get the
  // general name at the end.
  if (IsDNSError(err)) return "*net.DNSError";
  switch (err.kind()) {
    case base::ErrorKind::kServer:
      return "mssql.Error";
    case base::ErrorKind::kProtocol:
      return "mssql.StreamError";
    case base::ErrorKind::kIo:
    case base::ErrorKind::kTimeout:
      return "*net.OpError";
    case base::ErrorKind::kCanceled:
      return "context.Canceled";
    case base::ErrorKind::kClosed:
      return "*errors.errorString";
    case base::ErrorKind::kInvalidArgument:
    case base::ErrorKind::kNotFound:
    case base::ErrorKind::kGeneric:
      break;
  }
  return "*errors.errorString";
}

void LogConnSuccess(const Creds& creds, size_t variation) {
  if (variation == 0) {
    log::Printf("authenticated with creds %s%s", LoggingDSN(creds, true), "");
  } else {
    log::Printf("(variation %d) authenticated with creds %s%s", variation, LoggingDSN(creds, true),
                "");
  }
}

void LogConnFailure(std::string_view prefix, std::string_view suffix, const Creds& creds,
                    const base::Error& err) {
  log::Warnf("%s%s with %s: %s%s", prefix, LoggingDSN(creds, true), ErrorTypeName(err),
             err.message(), suffix);
}

}  // namespace zi::mssql
