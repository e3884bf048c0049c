// Whether the monitored server is an Amazon RDS instance, decided from the
// connection credentials, and a one-line diagnosis of the AWS credential
// environment for CloudWatch error messages.
//
// Recognition (namespace zi::aws::host): the "host" credential is an RDS endpoint
// name ("<id>.<label>.<region>.rds.amazonaws.com", a trailing dot allowed),
// or a DNS alias whose CNAME chain ends at one; failing that, the
// "awsRDSInstanceId" credential names the instance (with "awsRegion").
//
// Name resolution goes through an injectable CNAME resolver so that tests
// never query real DNS; SystemCNAMEResolver() asks the system resolver
// (libresolv, /etc/resolv.conf) for CNAME records.
#pragma once

#include <netinet/in.h>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zi::aws::host {

// The public DNS domain under which Amazon RDS publishes its endpoints.
inline constexpr std::string_view kDefaultRDSDomain = "rds.amazonaws.com";

struct AWSHostInfo {
  std::string AccountID;     // not filled by recognition
  std::string Region;        // may be empty
  std::string Instance;      // the RDS instance or cluster identifier
  std::string InstanceType;  // not filled by recognition
  std::string CwNamespace;   // "AWS/RDS"
  bool Cluster = false;      // the endpoint is a cluster endpoint
};

// Why a CNAME lookup failed. `dns` marks failures reported by DNS itself
// (as opposed to a local error); `temporary` marks failures worth retrying.
struct ResolveError {
  std::string text;
  bool dns = true;
  bool temporary = false;
};

// The canonical name of `name`: its CNAME target, or `name` itself when it
// has no CNAME record. The result may carry a trailing dot.
using CNAMEResolver =
    std::function<std::expected<std::string, ResolveError>(const std::string& name)>;

// Standard DNS error texts.
inline constexpr std::string_view kNoSuchHost = "no such host";
inline constexpr std::string_view kInvalidDomainName = "invalid domain name";

// The system resolver: a CNAME query through libresolv. Errors: "no such
// host" (NXDOMAIN), "invalid domain name" (a name DNS cannot carry),
// "server misbehaving" (SERVFAIL and the like, temporary) and others.
// `server` (an IPv4 address and port) replaces the configured name servers;
// tests point it at a loopback responder.
CNAMEResolver SystemCNAMEResolver(std::optional<sockaddr_in> server = std::nullopt);

// Whether a failed lookup deserves the "error resolving CNAME:" warning: not
// for names that do not exist or cannot exist, nor for permanent failures of
// the Windows resolver ("dnsquery:").
bool WarnOnResolveError(const ResolveError& err);

// Longest alias chain followed; longer chains (and loops) end unrecognised.
inline constexpr int kMaxCNAMEHops = 16;

// The part of `host` before "." + domain, following CNAME aliases through
// `resolve`; empty when the host (or the end of its alias chain) is not in
// the domain, when a name is its own canonical name, when the chain loops or
// is longer than kMaxCNAMEHops, or when a lookup fails (logged as a warning
// unless WarnOnResolveError says otherwise). IP address literals and
// localhost names are never looked up.
std::string HostInDomain(std::string_view domain, std::string_view host,
                         const CNAMEResolver& resolve);

// Empty when `text` is a valid RDS instance identifier, else why not.
base::Result<void> ValidInstanceIdentifier(std::string_view text);

// Where recognition looks; tests inject the resolver.
struct RDSSettings {
  std::string Domain{kDefaultRDSDomain};
  CNAMEResolver Resolve;  // unset: SystemCNAMEResolver()
};

using Credentials = std::map<std::string, std::string>;

base::Result<AWSHostInfo> GetRDSHostInfo(const Credentials& creds,
                                         const RDSSettings& settings = {});

}  // namespace zi::aws::host

namespace zi::aws {

// What ExamineEnvVars reads and changes; tests pass their own.
struct EnvProbe {
  // nullopt when unset.
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  std::function<bool(const std::string& path)> exists;
  std::function<base::Result<void>(const std::string& name, const std::string& value)> setenv;

  static EnvProbe Process();
};

// The file tried last when no home directory is known.
inline constexpr std::string_view kRootCredentialsFile = "/root/.aws/credentials";

// One line describing where AWS credentials would come from: names and paths
// only, never secret values. When nothing else points at a credentials file
// but /root/.aws/credentials exists, AWS_SHARED_CREDENTIALS_FILE is set to it
// for the AWS settings (EnvProbe::Process() sets an override, never the
// process environment, so this is safe with other threads running; sessions
// opened afterwards use the file). A variable set to the empty text counts
// as unset.
std::string ExamineEnvVars(const EnvProbe& env = EnvProbe::Process());

}  // namespace zi::aws
