// The whole credential chain: static keys, temporary credentials from
// STS (web identity, assume-role profiles), external programs, container
// endpoints and the EC2 instance metadata service, cached and refreshed ahead of their expiry.
//
// Order, first match wins:
//   1. AWS_ACCESS_KEY_ID + AWS_SECRET_ACCESS_KEY (+ AWS_SESSION_TOKEN);
//   2. AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN (+ AWS_ROLE_SESSION_NAME),
//      ahead of the files as in the Java, Kotlin, PHP and C++ SDKs (Go and
//      Python ask the profile first; the agent has always done it this
//      way, so deployments keep their credentials); but a profile with a
//      role_arn that AWS_PROFILE names comes before 1 and 2, as in the Go
//      SDK, so that its credential_source can be the environment's keys;
//   3. the profile (AWS_PROFILE, else "default") of the shared credentials
//      and config files:
//      a. role_arn: STS AssumeRole with the credentials of source_profile
//         (its static keys, else its own role or credential_process,
//         followed to any depth; a loop is an error) or of
//         credential_source (Environment, Ec2InstanceMetadata,
//         EcsContainer); role_session_name, external_id and
//         duration_seconds go with the call;
//      b. aws_access_key_id + aws_secret_access_key (+ aws_session_token);
//      c. credential_process (process_credentials.h);
//   4. container credentials (container_credentials.h);
//   5. the instance metadata service unless AWS_EC2_METADATA_DISABLED is
//      "true", at AWS_EC2_METADATA_SERVICE_ENDPOINT (default
//      http://169.254.169.254).
// A role_arn wins over keys of the same profile, as in the SDKs; a source
// profile's own keys end the chain there (so source_profile may name the
// profile itself). STS follows the endpoint overrides (AWS_ENDPOINT_URL_STS,
// AWS_ENDPOINT_URL). Secrets and tokens never appear in errors.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "aws/credentials.h"
#include "aws/process_credentials.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/http.h"

namespace zi::aws {

inline constexpr const char* kDefaultImdsEndpoint = "http://169.254.169.254";

using CredentialsFetch = std::function<base::Result<TemporaryCredentials>()>;

// Caches what `fetch` gives and fetches again once the clock reaches
// `refresh_ahead` before the expiry. When a refresh fails while the cached
// credentials are still valid they are kept; once they have expired the
// refresh's error is returned. Thread-safe; one fetch at a time.
class CachingProvider : public CredentialsProvider {
 public:
  CachingProvider(CredentialsFetch fetch, base::Clock& clock, std::string source,
                  base::Duration refresh_ahead = std::chrono::minutes(5));

  base::Result<Credentials> Retrieve() override;
  std::string Source() const override { return source_; }

 private:
  CredentialsFetch fetch_;
  base::Clock& clock_;
  std::string source_;
  base::Duration refresh_ahead_;
  // Guards cached_ and lets one fetch run at a time: held across fetch_, so
  // it comes before every lock the fetch takes.
  base::Mutex mu_;
  std::optional<TemporaryCredentials> cached_ ZI_GUARDED_BY(mu_);
};

struct WebIdentitySettings {
  std::string TokenFile;
  std::string RoleArn;
  std::string SessionName;
  std::string Endpoint;  // the STS base URL
};

// One AssumeRoleWithWebIdentity call: reads the token file afresh (the
// token is rotated by whoever writes it) and sends the unsigned query
// request. Errors name the role and the file, never the token.
base::Result<TemporaryCredentials> AssumeRoleWithWebIdentity(const Environment& env,
                                                             net::HttpClient& http,
                                                             const WebIdentitySettings& settings);

// IMDSv2: a session token (PUT /latest/api/token), the role name, then the
// role's credentials.
base::Result<TemporaryCredentials> FetchInstanceCredentials(net::HttpClient& http,
                                                            const std::string& endpoint);
// The instance's region (/latest/meta-data/placement/region).
base::Result<std::string> FetchInstanceRegion(net::HttpClient& http, const std::string& endpoint);

// An HTTP client for the metadata service: no proxy and short time-outs,
// so that a host outside EC2 is not held up for long.
std::shared_ptr<net::HttpClient> InstanceMetadataHttpClient();

struct AssumeRoleSettings {
  std::string RoleArn;
  std::string SessionName;
  std::string ExternalId;   // "": none
  int DurationSeconds = 0;  // 0: STS's default (one hour)
  std::string Endpoint;     // the STS base URL
  std::string Region;       // the signing region
};

// One AssumeRole call (query protocol, SigV4-signed with what `source`
// retrieves). Errors name the role, never a secret.
base::Result<TemporaryCredentials> AssumeRole(std::shared_ptr<net::HttpClient> http,
                                              base::Clock& clock,
                                              std::shared_ptr<CredentialsProvider> source,
                                              const AssumeRoleSettings& settings);

struct ChainClients {
  std::shared_ptr<net::HttpClient> sts;        // null: EnvironmentHttpClient()
  std::shared_ptr<net::HttpClient> imds;       // null: InstanceMetadataHttpClient()
  std::shared_ptr<net::HttpClient> container;  // null: InstanceMetadataHttpClient()
  // The base of AWS_CONTAINER_CREDENTIALS_RELATIVE_URI; "": the ECS agent's
  // kDefaultContainerHost.
  std::string container_host;
  ProcessLimits process;  // for credential_process
};

// LoadDefaultConfig completed with the sources above (as Config::Provider),
// and with the instance's region as the last region source when the
// metadata service is in use. Nothing is fetched or run here except that
// region; credentials are fetched on first use. Errors: those of
// LoadDefaultConfig, an assume-role profile that is incomplete or loops, a
// refused AWS_CONTAINER_CREDENTIALS_FULL_URI.
base::Result<Config> LoadConfigChain(const Environment& env, base::Clock& clock,
                                     ChainClients clients = {});

}  // namespace zi::aws
