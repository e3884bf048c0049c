// Credentials of a container's role: ECS task roles and EKS Pod Identity
// serve them over HTTP to the container.
//
// AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is a path below the ECS agent's
// fixed address (http://169.254.170.2); otherwise
// AWS_CONTAINER_CREDENTIALS_FULL_URI is the whole URL, accepted only for
// https, a loopback host, or the ECS and EKS link-local addresses
// (169.254.170.2, 169.254.170.23, fd00:ec2::23), so that the token and
// the credentials never travel in clear text off the host. The request
// carries the Authorization token of AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE
// (read afresh at each fetch: EKS rotates it) or of
// AWS_CONTAINER_AUTHORIZATION_TOKEN. Errors name the variable and the
// host, never the token or the path (the ECS path is the credentials'
// only guard).
#pragma once

#include <optional>
#include <string>

#include "aws/credentials.h"
#include "net/http.h"

namespace zi::aws {

inline constexpr const char* kDefaultContainerHost = "http://169.254.170.2";

struct ContainerEndpoint {
  std::string Url;
  std::string Variable;   // which of the two URI variables gave Url
  std::string Host;       // for messages
  std::string TokenFile;  // AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE
  std::string Token;      // AWS_CONTAINER_AUTHORIZATION_TOKEN, when no file
};

// The endpoint the environment names; nullopt when neither URI variable is
// set. `relative_host` is the base of a relative URI (kDefaultContainerHost
// unless a test points it elsewhere). Errors (kInvalidArgument): a full URI
// that does not parse or that is refused.
base::Result<std::optional<ContainerEndpoint>> ContainerEndpointFromEnv(
    const Environment& env, const std::string& relative_host);

// One GET of the endpoint; the answer is JSON with AccessKeyId,
// SecretAccessKey, Token and Expiration.
base::Result<TemporaryCredentials> FetchContainerCredentials(const Environment& env,
                                                             net::HttpClient& http,
                                                             const ContainerEndpoint& endpoint);

}  // namespace zi::aws
