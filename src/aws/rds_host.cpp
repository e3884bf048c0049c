#include "aws/rds_host.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "aws/credentials.h"
#include "base/ascii.h"
#include "base/format.h"
#include "log/log.h"

namespace zi::aws::host {
namespace {

std::string_view DropTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether DNS can carry `name` at all: at most 253 bytes, labels of 1 to 63
// bytes, no bytes that libresolv would misread as escapes or separators.
bool CarriableName(std::string_view name) {
  name = DropTrailingDot(name);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == '\\') return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

std::expected<std::string, ResolveError> LookupCNAME(const std::string& name,
                                                     const std::optional<sockaddr_in>& server) {
  if (!CarriableName(name)) {
    return std::unexpected(ResolveError{std::string(kInvalidDomainName), true, false});
  }
  // A private resolver state per lookup: no shared state between threads.
  struct __res_state state;
  std::memset(&state, 0, sizeof state);
  if (res_ninit(&state) != 0) {
    return std::unexpected(ResolveError{"cannot initialise the resolver", false, true});
  }
  if (server) {
    state.nscount = 1;
    state.nsaddr_list[0] = *server;
  }
  std::vector<unsigned char> answer(NS_MAXMSG);
  int n = res_nquery(&state, name.c_str(), ns_c_in, ns_t_cname, answer.data(),
                     static_cast<int>(answer.size()));
  int herr = state.res_h_errno;
  res_nclose(&state);
  if (n < 0) {
    switch (herr) {
      case HOST_NOT_FOUND:
        return std::unexpected(ResolveError{std::string(kNoSuchHost), true, false});
      case NO_DATA:
        return name;  // the name exists and is no alias
      case TRY_AGAIN:
        return std::unexpected(ResolveError{"server misbehaving", true, true});
      case NO_RECOVERY:
        return std::unexpected(ResolveError{"server misbehaving", true, false});
      default:
        return std::unexpected(
            ResolveError{base::Sprintf("resolver failure (h_errno %d)", herr), true, true});
    }
  }
  ns_msg msg;
  if (ns_initparse(answer.data(), n, &msg) < 0) {
    return std::unexpected(ResolveError{"cannot parse DNS response", true, false});
  }
  // A recursive server may send the whole alias chain; take only the record
  // owned by `name`, so that the caller sees every name of the chain (an RDS
  // endpoint is itself an alias of an internal host name).
  int count = ns_msg_count(msg, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) < 0) {
      return std::unexpected(ResolveError{"cannot parse DNS response", true, false});
    }
    if (ns_rr_type(rr) != ns_t_cname ||
        !EqualFoldASCII(DropTrailingDot(ns_rr_name(rr)), DropTrailingDot(name))) {
      continue;
    }
    char target[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), target, sizeof target) < 0) {
      return std::unexpected(ResolveError{"cannot parse DNS response", true, false});
    }
    return std::string(target) + ".";
  }
  return name;  // no alias record in the answer
}

}  // namespace

CNAMEResolver SystemCNAMEResolver(std::optional<sockaddr_in> server) {
  return [server](const std::string& name) { return LookupCNAME(name, server); };
}

bool WarnOnResolveError(const ResolveError& err) {
  if (!err.dns) return true;
  if (err.text == kNoSuchHost || err.text == kInvalidDomainName) return false;
  if (err.text.find("dnsquery:") != std::string::npos && !err.temporary) return false;
  return true;
}

// Names that cannot be aliases of an RDS endpoint: IP address literals have
// no CNAME records, and localhost names never leave the machine. Asking DNS
// about them would only send the monitored server's address to the name
// servers (and, on hosts without DNS, wait for a time-out).
static bool NeverAnAlias(std::string_view name) {
  std::string text(name);
  if (text.size() > 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1)
    return true;
  const std::string lower = base::AsciiLower(text);
  return lower == "localhost" || lower.ends_with(".localhost");
}

std::string HostInDomain(std::string_view domain, std::string_view host,
                         const CNAMEResolver& resolve) {
  const std::string suffix = "." + std::string(domain);
  std::string name(host);
  // Names already visited: an alias loop (a -> b -> a) ends the walk just as
  // a name that is its own canonical name does.
  std::set<std::string> seen;
  for (int hop = 0;; ++hop) {
    name = std::string(DropTrailingDot(name));
    if (name.ends_with(suffix)) return name.substr(0, name.size() - suffix.size());
    if (name.empty() || NeverAnAlias(name) || hop >= kMaxCNAMEHops || !seen.insert(name).second)
      return "";
    auto canonical = resolve(name);
    if (!canonical) {
      if (WarnOnResolveError(canonical.error())) {
        log::Warnln("error resolving CNAME:", "lookup " + name + ": " + canonical.error().text);
      }
      return "";
    }
    // Resolvers report canonical names fully qualified; "a." is "a".
    if (DropTrailingDot(*canonical) == name) return "";
    name = std::move(*canonical);
  }
}

base::Result<void> ValidInstanceIdentifier(std::string_view text) {
  if (text.empty()) {
    return base::Fail("InstanceIdentifier is blank", base::ErrorKind::kInvalidArgument);
  }
  if (text.size() > 63) {
    return base::Fail(base::Sprintf("InstanceIdentifier=%q too long, len=%d>63", text, text.size()),
                      base::ErrorKind::kInvalidArgument);
  }
  auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!is_letter(text.front())) {
    return base::Fail(base::Sprintf("InstanceIdentifier=%q does not start with a letter", text),
                      base::ErrorKind::kInvalidArgument);
  }
  if (text.back() == '-') {
    return base::Fail(base::Sprintf("InstanceIdentifier=%q ends with a hyphen", text),
                      base::ErrorKind::kInvalidArgument);
  }
  if (text.find("--") != std::string_view::npos) {
    return base::Fail(base::Sprintf("InstanceIdentifier=%q contains two consecutive hyphens", text),
                      base::ErrorKind::kInvalidArgument);
  }
  for (char c : text) {
    if (!(is_letter(c) || (c >= '0' && c <= '9') || c == '-')) {
      return base::Fail(base::Sprintf("InstanceIdentifier=%q contains invalid characters", text),
                        base::ErrorKind::kInvalidArgument);
    }
  }
  return {};
}

base::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& creds, const RDSSettings& settings) {
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = creds.find(key);
    if (it == creds.end()) return std::nullopt;
    return it->second;
  };
  const std::string host = get("host").value_or("");
  const CNAMEResolver& resolve = settings.Resolve ? settings.Resolve : SystemCNAMEResolver();
  const std::string prefix = HostInDomain(settings.Domain, host, resolve);
  if (!prefix.empty()) {
    std::vector<std::string_view> parts;
    std::string_view rest = prefix;
    for (;;) {
      size_t dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    if (parts.size() != 3) {
      return base::Fail(base::Sprintf("unexpected RDS host name %q with prefix %q (%d parts)", host,
                                      prefix, parts.size()),
                        base::ErrorKind::kInvalidArgument);
    }
    AWSHostInfo info;
    info.Instance = std::string(parts[0]);
    info.Region = std::string(parts[2]);
    info.Cluster = parts[1].starts_with("cluster-");
    info.CwNamespace = "AWS/RDS";
    return info;
  }
  const std::optional<std::string> id = get("awsRDSInstanceId");
  auto valid = ValidInstanceIdentifier(id.value_or(""));
  if (id && valid) {
    AWSHostInfo info;
    info.Instance = *id;
    info.CwNamespace = "AWS/RDS";
    info.Region = get("awsRegion").value_or("");
    return info;
  }
  return base::Fail(
      base::Sprintf("host %q in unrecognized domain and creds[awsRDSInstanceId]=%q: %v", host,
                    id.value_or(""), valid.error()),
      base::ErrorKind::kInvalidArgument);
}

}  // namespace zi::aws::host

namespace zi::aws {

EnvProbe EnvProbe::Process() {
  EnvProbe p;
  // The AWS settings' own view of the environment, so a forced file is seen
  // both here and by every session opened afterwards.
  p.getenv = Environment::Process().getenv;
  // Anything but "not there" counts as existing: a file we may not stat is
  // still the one the SDK would try.
  p.exists = [](const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    return errno != ENOENT && errno != ENOTDIR;
  };
  p.setenv = SetProcessEnvOverride;
  return p;
}

std::string ExamineEnvVars(const EnvProbe& env) {
  auto set = [&](const char* name) -> std::optional<std::string> {
    auto v = env.getenv(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
  };
  std::string s;
  if (!set("AWS_ACCESS_KEY_ID") && !set("AWS_ACCESS_KEY")) {
    s = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (set("AWS_SECRET_ACCESS_KEY") || set("AWS_SECRET_KEY")) {
    s = "AWS_*_KEY set";
  } else {
    s = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  }
  if (auto file = set("AWS_SHARED_CREDENTIALS_FILE")) {
    if (!env.exists(*file))
      return base::Sprintf("%s; AWS_SHARED_CREDENTIALS_FILE %s does not exist", s, *file);
    return base::Sprintf("%s; using AWS_SHARED_CREDENTIALS_FILE = %s", s, *file);
  }
  if (set("AWS_WEB_IDENTITY_TOKEN_FILE") && set("AWS_ROLE_ARN"))
    s += "; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set";
  auto credentials_under = [](const std::string& dir) {
    return (dir.ends_with('/') ? dir : dir + "/") + ".aws/credentials";
  };
  for (const char* var : {"HOME", "USERPROFILE"}) {
    if (auto dir = set(var)) {
      std::string path = credentials_under(*dir);
      if (!env.exists(path))
        return base::Sprintf("%s; %s is %s but %s does not exist", s, var, *dir, path);
      return base::Sprintf("%s; using %s for %s", s, var, path);
    }
  }
  const std::string root_file(kRootCredentialsFile);
  if (!env.exists(root_file)) return s + "; creds file not found";
  if (auto r = env.setenv("AWS_SHARED_CREDENTIALS_FILE", root_file); !r) {
    return base::Sprintf("%s; could not set AWS_SHARED_CREDENTIALS_FILE to %s: %v", s, root_file,
                         r.error());
  }
  return base::Sprintf("%s; forced AWS_SHARED_CREDENTIALS_FILE to %s", s, root_file);
}

}  // namespace zi::aws
