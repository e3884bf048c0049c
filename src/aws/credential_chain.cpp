/*
 * Picks the source of AWS credentials and wires it into a Config. LoadConfigChain walks the
 * sources in order of precedence and stores either fixed keys or a CachingProvider around a fetch
 * function; that function runs on the first Retrieve and again near expiry. RoleResolver builds
 * nested providers for assume-role profiles, where each role signs its STS call with what the
 * provider beneath it retrieves. The fetch functions outlive the load, so they own copies of what
 * they need, except the clock, which must outlive the Config.
 */
#include "aws/credential_chain.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "aws/client.h"
#include "aws/container_credentials.h"
#include "aws/process_credentials.h"
#include "aws/query.h"
#include "base/ascii.h"

namespace zi::aws {

namespace {

std::string Get(const Environment& env, const std::string& name) {
  if (!env.getenv) return "";
  return env.getenv(name).value_or("");
}

std::string StripSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// "<where>: HTTP <status>" plus the AWS code and message when there are.
std::string StatusText(const net::HttpResponse& resp) {
  std::string text = "HTTP " + std::to_string(resp.status_code);
  ErrorDetail d = ParseErrorDetail(resp);
  if (!d.code.empty()) text += ": " + d.code;
  if (!d.message.empty()) text += ": " + d.message;
  return text;
}

// Six hours. The token is not kept between calls: FetchInstanceCredentials and FetchInstanceRegion
// each ask for a new one.
constexpr const char* kTokenTtlSeconds = "21600";

// The Credentials element of an STS answer (AssumeRole and
// AssumeRoleWithWebIdentity share it). Errors start with `prefix`.
base::Result<TemporaryCredentials> StsCredentials(const XmlNode& c, const std::string& prefix) {
  // A missing element reads as "", so the key check below catches absent and empty keys alike. An
  // absent SessionToken is let through.
  TemporaryCredentials out;
  out.Creds.AccessKeyId = c.ChildText("AccessKeyId").value_or("");
  out.Creds.SecretAccessKey = c.ChildText("SecretAccessKey").value_or("");
  out.Creds.SessionToken = c.ChildText("SessionToken").value_or("");
  if (!out.Creds.HasKeys()) {
    return base::Fail(prefix + "answer without AccessKeyId or SecretAccessKey",
                      base::ErrorKind::kProtocol);
  }
  // An answer without Expiration leaves Expires unset, and CachingProvider then never refreshes
  // it; a date that does not parse is an error instead.
  if (auto exp = c.ChildText("Expiration")) {
    auto t = ParseIso8601(*exp);
    if (!t)
      return base::Fail(prefix + "Expiration: " + t.error().message(), base::ErrorKind::kProtocol);
    out.Expires = *t;
  }
  return out;
}

// Ends in the clock's seconds since the epoch. The callers build the name once, while the
// configuration loads, so every refresh of a provider sends the same session name.
std::string GeneratedSessionName(base::Clock& clock) {
  return "zi-zadez-ovurevo-" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                  clock.Now().time_since_epoch())
                                                  .count());
}

// Only wraps the command in a provider; the program first runs when Retrieve is called. The lambda
// holds copies of the command, profile and limits because it outlives this call, and it adds the
// profile's name to errors while keeping their kind and number.
std::shared_ptr<CredentialsProvider> ProcessProvider(const std::string& command,
                                                     const std::string& profile,
                                                     const ProcessLimits& limits,
                                                     base::Clock& clock) {
  return std::make_shared<CachingProvider>(
      [command, profile, limits]() -> base::Result<TemporaryCredentials> {
        auto got = RunCredentialProcess(command, limits);
        if (!got) {
          return base::Fail(
              "credential_process of AWS profile \"" + profile + "\": " + got.error().message(),
              got.error().kind(), got.error().number());
        }
        return got;
      },
      clock, "credential_process");
}

// STS's global endpoint when no region is known, else the regional one.
std::string StsEndpoint(const Config& cfg) {
  // An override under "STS" or under the empty key goes through EndpointFor even when the region
  // is unknown. Only with no region and neither override is the global address used.
  return cfg.Region.empty() && !cfg.EndpointOverrides.contains("STS") &&
                 !cfg.EndpointOverrides.contains("")
             ? "https://sts.amazonaws.com"
             : cfg.EndpointFor("STS", "sts");
}

}  // namespace

CachingProvider::CachingProvider(CredentialsFetch fetch, base::Clock& clock, std::string source,
                                 base::Duration refresh_ahead)
    : fetch_(std::move(fetch)),
      clock_(clock),
      source_(std::move(source)),
      refresh_ahead_(refresh_ahead) {}

// The lock covers the check and the fetch together, so callers that arrive during a refresh wait
// for it and then find its result in the cache instead of each starting their own.
base::Result<Credentials> CachingProvider::Retrieve() {
  base::MutexLock lock(mu_);
  const base::Time now = clock_.Now();
  // With an expiry of 12:00 and five minutes of refresh_ahead_, a call at 11:54 gets the cached
  // keys and one at 11:55 fetches. Credentials without an expiry are served from the cache for
  // good.
  if (cached_ && (!cached_->Expires || now < *cached_->Expires - refresh_ahead_))
    return cached_->Creds;
  auto fresh = fetch_();
  if (fresh) {
    // The fetch functions leave Source to this class, so it is stamped here before the credentials
    // are cached and handed out.
    fresh->Creds.Source = source_;
    cached_ = std::move(*fresh);
    return cached_->Creds;
  }
  // The refresh failed, but the old keys still have time left: the error is dropped and cached_
  // stays, so the next call tries the fetch again.
  if (cached_ && cached_->Expires && now < *cached_->Expires) return cached_->Creds;
  // Nothing usable is left. A failure is not cached, so the next Retrieve starts a new fetch.
  cached_.reset();
  return std::unexpected(fresh.error());
}

// Posts directly through `http` instead of a Client, since the call needs no AWS keys: the
// identity token in the form body is what authenticates it.
base::Result<TemporaryCredentials> AssumeRoleWithWebIdentity(const Environment& env,
                                                             net::HttpClient& http,
                                                             const WebIdentitySettings& s) {
  const std::string what = "web identity credentials for role " + s.RoleArn + ": ";
  // A missing read_file function is handled like a file that cannot be read.
  auto token = env.read_file ? env.read_file(s.TokenFile) : std::nullopt;
  if (!token) {
    return base::Fail(what + "cannot read AWS_WEB_IDENTITY_TOKEN_FILE " + s.TokenFile,
                      base::ErrorKind::kNotFound);
  }
  std::string tok(base::TrimSpace(*token));
  if (tok.empty()) {
    return base::Fail(what + "AWS_WEB_IDENTITY_TOKEN_FILE " + s.TokenFile + " is empty",
                      base::ErrorKind::kInvalidArgument);
  }
  net::HttpRequest req;
  req.method = "POST";
  req.url = StripSlash(s.Endpoint) + "/";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.body = FormEncode({{"Action", "AssumeRoleWithWebIdentity"},
                         {"Version", "2011-06-15"},
                         {"RoleArn", s.RoleArn},
                         {"RoleSessionName", s.SessionName},
                         {"WebIdentityToken", tok}});
  net::HttpResult result = http.Do(req);
  const std::string prefix = "STS AssumeRoleWithWebIdentity: " + what;
  if (result.error) return base::Fail(prefix + result.error->message(), result.error->kind());
  if (!result.response) return base::Fail(prefix + "no response", base::ErrorKind::kProtocol);
  const net::HttpResponse& resp = *result.response;
  // Any 2xx status is taken as success. Otherwise the AWS error code travels in the error next to
  // the text, so callers can test it without parsing the message.
  if (resp.status_code < 200 || resp.status_code >= 300) {
    ErrorDetail d = ParseErrorDetail(resp);
    return std::unexpected(
        base::Error(prefix + StatusText(resp), base::ErrorKind::kServer, resp.status_code)
            .WithCode(d.code));
  }
  auto tree = ParseXml(resp.body);
  if (!tree) return base::Fail(prefix + tree.error().message(), base::ErrorKind::kProtocol);
  const XmlNode* c = tree->Find({"AssumeRoleWithWebIdentityResult", "Credentials"});
  if (c == nullptr)
    return base::Fail(prefix + "answer without Credentials", base::ErrorKind::kProtocol);
  return StsCredentials(*c, prefix);
}

// Makes a Client for this one call and gives it `source` as its credentials provider. When
// `source` is itself an assumed role, signing this request may first trigger that role's own STS
// call, and so on down to the first keys.
base::Result<TemporaryCredentials> AssumeRole(std::shared_ptr<net::HttpClient> http,
                                              base::Clock& clock,
                                              std::shared_ptr<CredentialsProvider> source,
                                              const AssumeRoleSettings& s) {
  const std::string prefix = "assume role " + s.RoleArn + ": ";
  Config sts;
  // SigV4 needs some region even when none is configured; us-east-1 is the one that STS's global
  // endpoint expects.
  sts.Region = s.Region.empty() ? "us-east-1" : s.Region;
  sts.Provider = std::move(source);
  // Pins the client to the endpoint the caller chose, so that it does not derive one from the
  // region set above.
  sts.EndpointOverrides["STS"] = s.Endpoint;
  Client client(std::move(sts), std::move(http), clock);
  QueryParams params = {{"RoleArn", s.RoleArn}, {"RoleSessionName", s.SessionName}};
  // Optional parameters are left out rather than sent empty; a duration of 0 likewise leaves the
  // choice to STS.
  if (!s.ExternalId.empty()) params.emplace_back("ExternalId", s.ExternalId);
  if (s.DurationSeconds > 0)
    params.emplace_back("DurationSeconds", std::to_string(s.DurationSeconds));
  auto tree = client.CallQuery(Service{"STS", "sts", "sts"}, "AssumeRole", "2011-06-15", params);
  if (!tree) {
    // The error is rebuilt only to put the role in front of its text; kind, number and AWS code
    // are carried over.
    return std::unexpected(
        base::Error(prefix + tree.error().message(), tree.error().kind(), tree.error().number())
            .WithCode(tree.error().code()));
  }
  const XmlNode* c = tree->Find({"AssumeRoleResult", "Credentials"});
  if (c == nullptr)
    return base::Fail(prefix + "answer without Credentials", base::ErrorKind::kProtocol);
  return StsCredentials(*c, prefix);
}

namespace {

// First step of every metadata exchange: the token obtained here must accompany each ImdsGet that
// follows. A failure or an empty token ends the exchange, with no attempt to go on without one.
base::Result<std::string> ImdsToken(net::HttpClient& http, const std::string& endpoint) {
  net::HttpRequest req;
  req.method = "PUT";
  req.url = StripSlash(endpoint) + "/latest/api/token";
  req.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", kTokenTtlSeconds}};
  req.body = "";
  net::HttpResult result = http.Do(req);
  if (result.error)
    return base::Fail("metadata token: " + result.error->message(), result.error->kind());
  if (!result.response)
    return base::Fail("metadata token: no response", base::ErrorKind::kProtocol);
  if (result.response->status_code != 200) {
    return base::Fail("metadata token: " + StatusText(*result.response), base::ErrorKind::kServer,
                      result.response->status_code);
  }
  std::string token(base::TrimSpace(result.response->body));
  if (token.empty()) return base::Fail("metadata token: empty answer", base::ErrorKind::kProtocol);
  return token;
}

// Returns the body as received, so callers trim it themselves. Errors start with the path, and the
// callers put the endpoint in front.
base::Result<std::string> ImdsGet(net::HttpClient& http, const std::string& endpoint,
                                  const std::string& token, const std::string& path) {
  net::HttpRequest req;
  req.method = "GET";
  req.url = StripSlash(endpoint) + path;
  req.headers = {{"X-aws-ec2-metadata-token", token}};
  net::HttpResult result = http.Do(req);
  if (result.error) return base::Fail(path + ": " + result.error->message(), result.error->kind());
  if (!result.response) return base::Fail(path + ": no response", base::ErrorKind::kProtocol);
  if (result.response->status_code != 200) {
    // A 404 becomes kNotFound, so that a path the instance does not have can be told from a
    // failing service, which gives kServer.
    return base::Fail(
        path + ": " + StatusText(*result.response),
        result.response->status_code == 404 ? base::ErrorKind::kNotFound : base::ErrorKind::kServer,
        result.response->status_code);
  }
  return result.response->body;
}

}  // namespace

base::Result<TemporaryCredentials> FetchInstanceCredentials(net::HttpClient& http,
                                                            const std::string& endpoint) {
  const std::string prefix = "EC2 instance metadata at " + endpoint + ": ";
  // Three requests in strict order: the token, the role name, then the credentials document, whose
  // path ends in that name. Any failure stops the sequence and keeps its kind and number.
  auto token = ImdsToken(http, endpoint);
  if (!token)
    return base::Fail(prefix + token.error().message(), token.error().kind(),
                      token.error().number());
  const std::string base_path = "/latest/meta-data/iam/security-credentials/";
  auto roles = ImdsGet(http, endpoint, *token, base_path);
  if (!roles)
    return base::Fail(prefix + roles.error().message(), roles.error().kind(),
                      roles.error().number());
  std::string role(base::TrimSpace(*roles));
  // Only the first line names the role: an answer of "role-a\nrole-b" gives "role-a". Without the
  // cut, the line break would end up in the next request's path.
  if (size_t nl = role.find('\n'); nl != std::string::npos)
    role = std::string(base::TrimSpace(std::string_view(role).substr(0, nl)));
  if (role.empty())
    return base::Fail(prefix + "no IAM role attached to the instance", base::ErrorKind::kNotFound);
  auto doc = ImdsGet(http, endpoint, *token, base_path + role);
  if (!doc)
    return base::Fail(prefix + doc.error().message(), doc.error().kind(), doc.error().number());
  auto j = nlohmann::json::parse(*doc, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return base::Fail(prefix + "credentials of role " + role + " are not a JSON object",
                      base::ErrorKind::kProtocol);
  }
  // Reads a missing key or a value that is not a string as "", so the checks below need to test
  // only for emptiness.
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // The service can report a failure inside a 200 answer, so Code is checked before the keys. A
  // document without Code is accepted and judged by its keys alone.
  if (std::string code = str("Code"); !code.empty() && code != "Success") {
    return base::Fail(prefix + "credentials of role " + role + ": Code " + code,
                      base::ErrorKind::kServer);
  }
  TemporaryCredentials out;
  out.Creds.AccessKeyId = str("AccessKeyId");
  out.Creds.SecretAccessKey = str("SecretAccessKey");
  out.Creds.SessionToken = str("Token");
  if (!out.Creds.HasKeys()) {
    return base::Fail(
        prefix + "credentials of role " + role + " lack AccessKeyId or SecretAccessKey",
        base::ErrorKind::kProtocol);
  }
  // The expiry drives the refresh in CachingProvider; when the field is absent, the credentials
  // count as never expiring.
  if (std::string exp = str("Expiration"); !exp.empty()) {
    auto t = ParseIso8601(exp);
    if (!t)
      return base::Fail(prefix + "Expiration: " + t.error().message(), base::ErrorKind::kProtocol);
    out.Expires = *t;
  }
  return out;
}

base::Result<std::string> FetchInstanceRegion(net::HttpClient& http, const std::string& endpoint) {
  const std::string prefix = "EC2 instance metadata at " + endpoint + ": ";
  // Gets its own token, so it depends on no earlier FetchInstanceCredentials call and can run
  // before any credentials are fetched.
  auto token = ImdsToken(http, endpoint);
  if (!token)
    return base::Fail(prefix + token.error().message(), token.error().kind(),
                      token.error().number());
  auto region = ImdsGet(http, endpoint, *token, "/latest/meta-data/placement/region");
  if (!region)
    return base::Fail(prefix + region.error().message(), region.error().kind(),
                      region.error().number());
  std::string r(base::TrimSpace(*region));
  if (r.empty()) return base::Fail(prefix + "empty region", base::ErrorKind::kProtocol);
  return r;
}

// Allows one second to connect, two for the response headers and five for the request. Container
// endpoints use this client too when ChainClients supplies none.
std::shared_ptr<net::HttpClient> InstanceMetadataHttpClient() {
  net::TransportConfig tc;
  tc.timeouts.connect = std::chrono::seconds(1);
  tc.timeouts.response_header = std::chrono::seconds(2);
  tc.timeouts.request = std::chrono::seconds(5);
  auto transport = std::make_shared<net::Transport>(std::move(tc));
  return std::make_shared<net::HttpClient>(std::move(transport), std::chrono::seconds(5));
}

namespace {

// Serves fixed keys to code that expects a provider. The credentials are const and never
// refreshed, so Retrieve needs no lock.
class StaticProvider : public CredentialsProvider {
 public:
  explicit StaticProvider(Credentials creds) : creds_(std::move(creds)) {}
  base::Result<Credentials> Retrieve() override { return creds_; }
  std::string Source() const override { return creds_.Source; }

 private:
  const Credentials creds_;
};

using ProviderResult = base::Result<std::shared_ptr<CredentialsProvider>>;

// Turns assume-role profiles into providers, following source_profile
// from profile to profile.
class RoleResolver {
 public:
  // Keeps references to all its arguments but the endpoint string, so a resolver must not outlive
  // them. The providers it returns do, which is why their lambdas take copies instead of capturing
  // `this`.
  RoleResolver(const Environment& env, base::Clock& clock, const SharedFiles& files,
               const Config& cfg, const ChainClients& clients,
               const std::optional<ContainerEndpoint>& container, std::string imds_endpoint)
      : env_(env),
        clock_(clock),
        files_(files),
        cfg_(cfg),
        clients_(clients),
        container_(container),
        imds_endpoint_(std::move(imds_endpoint)) {}

  // The role of `profile`, which has a role_arn.
  ProviderResult Role(const std::string& profile) {
    // Each top-level call starts with an empty path; the recursion then shares this one vector to
    // spot loops.
    std::vector<std::string> path;
    return Role(profile, path);
  }

 private:
  static std::string Quoted(const std::string& profile) {
    return "AWS profile \"" + profile + "\"";
  }

  ProviderResult Role(const std::string& profile, std::vector<std::string>& path) {
    // Profiles "a" and "b" that name each other as source are caught on the third visit: the path
    // holds a and b, and the error reads "AWS profile loop: a -> b -> a".
    if (std::find(path.begin(), path.end(), profile) != path.end()) {
      std::string loop = "AWS profile loop: ";
      for (const auto& p : path) loop += p + " -> ";
      return base::Fail(loop + profile, base::ErrorKind::kInvalidArgument);
    }
    // Must come before the source is resolved: SourceProfile takes path.back() as the profile that
    // referred to it, and the loop check relies on it. Nothing is popped, as a profile has at most
    // one source and the path never branches.
    path.push_back(profile);
    const std::string source_profile = files_.Setting(profile, "source_profile");
    const std::string credential_source = files_.Setting(profile, "credential_source");
    if (!source_profile.empty() && !credential_source.empty()) {
      return base::Fail(Quoted(profile) + " has both source_profile and credential_source",
                        base::ErrorKind::kInvalidArgument);
    }
    if (source_profile.empty() && credential_source.empty()) {
      return base::Fail(Quoted(profile) + ": role_arn needs source_profile or credential_source",
                        base::ErrorKind::kInvalidArgument);
    }
    // Resolves the source before this role, recursing through SourceProfile for a chain of roles.
    // This only builds providers; no credentials are fetched yet.
    auto source = source_profile.empty() ? CredentialSource(profile, credential_source)
                                         : SourceProfile(source_profile, path);
    if (!source) return source;

    AssumeRoleSettings s;
    s.RoleArn = files_.Setting(profile, "role_arn");
    s.SessionName = files_.Setting(profile, "role_session_name");
    // Set outside the lambda below, so the name stays the same for the life of the provider.
    if (s.SessionName.empty()) s.SessionName = GeneratedSessionName(clock_);
    s.ExternalId = files_.Setting(profile, "external_id");
    if (std::string d = files_.Setting(profile, "duration_seconds"); !d.empty()) {
      // STS takes 15 minutes to 12 hours; the role's own maximum is its business.
      const bool digits = d.size() <= 5 && d.find_first_not_of("0123456789") == std::string::npos;
      // At most five digits keeps std::stoi from overflowing. Text that is not a number becomes 0,
      // which the range check then refuses: "3600" passes, while "1h" and "899" fail with the same
      // message.
      const int n = digits ? std::stoi(d) : 0;
      if (n < 900 || n > 43200) {
        return base::Fail(Quoted(profile) + ": duration_seconds \"" + d +
                              "\" is not a number of seconds from 900 to 43200",
                          base::ErrorKind::kInvalidArgument);
      }
      s.DurationSeconds = n;
    }
    s.Endpoint = StsEndpoint(cfg_);
    s.Region = cfg_.Region;
    auto http = clients_.sts ? clients_.sts : EnvironmentHttpClient();
    // The lambda gets a pointer to the clock itself, because capturing the member would capture
    // `this`, and the resolver is gone by the time the lambda runs.
    base::Clock* clock = &clock_;
    // Each role in a chain has its own cache, so an outer role can refresh while the inner one
    // still serves cached keys. The outer provider holds its lock while it calls the inner one;
    // since loops are refused above, no provider can wait on itself.
    return std::make_shared<CachingProvider>(
        [http, clock, from = std::move(*source), s] { return AssumeRole(http, *clock, from, s); },
        clock_, "assume role");
  }

  // A source profile's own keys end the chain there (so that a profile can
  // name itself); otherwise its role or its credential_process.
  ProviderResult SourceProfile(const std::string& profile, std::vector<std::string>& path) {
    // Checked first so that a misspelt name is reported as not found, together with the profile
    // that refers to it, rather than as a profile without credentials.
    if (!files_.HasProfile(profile)) {
      return base::Fail(
          "source_profile \"" + profile + "\" of " + Quoted(path.back()) + " not found",
          base::ErrorKind::kNotFound);
    }
    // Keys are looked at before role_arn. A profile "a" with keys, a role_arn and source_profile
    // "a" therefore yields its keys here and never reaches the loop check.
    if (auto keys = files_.StaticKeys(profile)) return std::make_shared<StaticProvider>(*keys);
    if (!files_.Setting(profile, "role_arn").empty()) return Role(profile, path);
    if (std::string command = files_.Setting(profile, "credential_process"); !command.empty())
      return ProcessProvider(command, profile, clients_.process, clock_);
    return base::Fail(
        Quoted(profile) + " (source_profile of \"" + path.back() + "\") has no credentials",
        base::ErrorKind::kNotFound);
  }

  ProviderResult CredentialSource(const std::string& profile, const std::string& name) {
    if (name == "Environment") {
      // The variables are read once, while the configuration loads; later changes to them do not
      // reach this provider.
      Credentials c{Get(env_, "AWS_ACCESS_KEY_ID"), Get(env_, "AWS_SECRET_ACCESS_KEY"),
                    Get(env_, "AWS_SESSION_TOKEN"), "environment"};
      if (!c.HasKeys()) {
        return base::Fail(Quoted(profile) +
                              ": credential_source Environment, but AWS_ACCESS_KEY_ID and "
                              "AWS_SECRET_ACCESS_KEY are not set",
                          base::ErrorKind::kNotFound);
      }
      return std::make_shared<StaticProvider>(std::move(c));
    }
    if (name == "Ec2InstanceMetadata") {
      auto http = clients_.imds ? clients_.imds : InstanceMetadataHttpClient();
      return std::make_shared<CachingProvider>(
          [http, endpoint = imds_endpoint_] { return FetchInstanceCredentials(*http, endpoint); },
          clock_, "EC2 instance metadata");
    }
    if (name == "EcsContainer") {
      // The endpoint was already resolved and checked by LoadConfigChain, so an empty optional
      // means that neither URI variable is set.
      if (!container_) {
        return base::Fail(Quoted(profile) +
                              ": credential_source EcsContainer, but neither "
                              "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor "
                              "AWS_CONTAINER_CREDENTIALS_FULL_URI is set",
                          base::ErrorKind::kNotFound);
      }
      auto http = clients_.container ? clients_.container : InstanceMetadataHttpClient();
      // Copies the environment and the endpoint into the lambda: each fetch reads the token file
      // through env, long after the resolver has gone.
      return std::make_shared<CachingProvider>(
          [env = env_, http, ep = *container_] {
            return FetchContainerCredentials(env, *http, ep);
          },
          clock_, "container credentials");
    }
    return base::Fail(Quoted(profile) + ": unknown credential_source \"" + name +
                          "\" (Environment, Ec2InstanceMetadata or EcsContainer)",
                      base::ErrorKind::kInvalidArgument);
  }

  const Environment& env_;
  base::Clock& clock_;
  const SharedFiles& files_;
  const Config& cfg_;
  const ChainClients& clients_;
  const std::optional<ContainerEndpoint>& container_;
  const std::string imds_endpoint_;
};

}  // namespace

base::Result<Config> LoadConfigChain(const Environment& env, base::Clock& clock,
                                     ChainClients clients) {
  auto files = LoadSharedFiles(env);
  if (!files) return std::unexpected(files.error());
  auto loaded = LoadDefaultConfig(env, *files);
  if (!loaded) return loaded;
  Config cfg = std::move(*loaded);
  // Recorded now because cfg.Creds may hold keys from the environment or from the profile, and the
  // two rank differently below: web identity and a role_arn come between them.
  const bool from_env = cfg.Creds.HasKeys() && cfg.Creds.Source == "environment";

  const std::string token_file = Get(env, "AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string role_arn = Get(env, "AWS_ROLE_ARN");
  const bool imds_disabled = base::AsciiLower(Get(env, "AWS_EC2_METADATA_DISABLED")) == "true";
  std::string imds_endpoint = Get(env, "AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (imds_endpoint.empty()) imds_endpoint = kDefaultImdsEndpoint;
  // Resolved ahead of the branches because a role's credential_source may need it. As a result, a
  // refused full URI fails the load even when another source would have won.
  auto container = ContainerEndpointFromEnv(
      env, clients.container_host.empty() ? kDefaultContainerHost : clients.container_host);
  if (!container) return std::unexpected(container.error());
  bool use_imds = false;
  // A role profile named by AWS_PROFILE comes first: the operator chose it,
  // and its credential_source may be the environment's keys.
  const bool role_profile = !files->Setting(cfg.Profile, "role_arn").empty();
  // A role_arn in the profile jumps ahead of the environment's keys only when AWS_PROFILE is set.
  // If the profile was reached by default, its role waits for the later role_profile branch.
  const bool named_role = role_profile && !Get(env, "AWS_PROFILE").empty();
  // Shared by the two role branches. cfg.Creds is cleared only after the role resolves, so the
  // finished config carries the provider and no leftover keys, such as those the profile itself
  // holds.
  auto assume = [&]() -> base::Result<void> {
    RoleResolver roles(env, clock, *files, cfg, clients, *container, imds_endpoint);
    auto provider = roles.Role(cfg.Profile);
    if (!provider) return std::unexpected(provider.error());
    cfg.Creds = Credentials{};
    cfg.Provider = std::move(*provider);
    return {};
  };

  // The order of these branches is the precedence of the sources: moving one changes which
  // credentials a deployment gets. A branch that matches is final, and a later failure of its
  // fetch does not fall through to the next.
  if (named_role) {
    if (auto ok = assume(); !ok) return std::unexpected(ok.error());
  } else if (from_env) {
    // the keys of the environment, already in cfg.Creds
  } else if (!token_file.empty() && !role_arn.empty()) {
    // Both variables are needed; with only one of them set, this branch is skipped without an
    // error.
    WebIdentitySettings s;
    s.TokenFile = token_file;
    s.RoleArn = role_arn;
    s.SessionName = Get(env, "AWS_ROLE_SESSION_NAME");
    if (s.SessionName.empty()) s.SessionName = GeneratedSessionName(clock);
    s.Endpoint = StsEndpoint(cfg);
    auto http = clients.sts ? clients.sts : EnvironmentHttpClient();
    cfg.Creds = Credentials{};
    // env is copied because every refresh reads the token file through it again.
    cfg.Provider = std::make_shared<CachingProvider>(
        [env, http, s] { return AssumeRoleWithWebIdentity(env, *http, s); }, clock, "web identity");
  } else if (role_profile) {
    if (auto ok = assume(); !ok) return std::unexpected(ok.error());
  } else if (cfg.Creds.HasKeys()) {
    // the profile's keys, already in cfg.Creds
  } else if (std::string command = files->Setting(cfg.Profile, "credential_process");
             !command.empty()) {
    cfg.Provider = ProcessProvider(command, cfg.Profile, clients.process, clock);
  } else if (*container) {
    auto http = clients.container ? clients.container : InstanceMetadataHttpClient();
    cfg.Provider = std::make_shared<CachingProvider>(
        [env, http, ep = **container] { return FetchContainerCredentials(env, *http, ep); }, clock,
        "container credentials");
  } else if (!imds_disabled) {
    // Last resort, chosen without asking whether the service exists; off EC2 that shows only at
    // the first Retrieve. With the service disabled, the config is returned without keys or
    // provider, and that is not an error here.
    use_imds = true;
    auto http = clients.imds ? clients.imds : InstanceMetadataHttpClient();
    cfg.Provider = std::make_shared<CachingProvider>(
        [http, imds_endpoint]() -> base::Result<TemporaryCredentials> {
          auto got = FetchInstanceCredentials(*http, imds_endpoint);
          if (!got) {
            // As the last source in the chain, this one's failure means that nothing before it
            // matched, so the message says so as well as giving the metadata error.
            return base::Fail(
                "no AWS credentials found in the environment, web identity or shared files, nor "
                "from " +
                    got.error().message(),
                got.error().kind(), got.error().number());
          }
          return got;
        },
        clock, "EC2 instance metadata");
  }
  // A configured region always wins, and this lookup is the only request made during loading.
  if (cfg.Region.empty() && use_imds) {
    auto http = clients.imds ? clients.imds : InstanceMetadataHttpClient();
    // A failed lookup is dropped and Region stays empty, so loading still succeeds on a host
    // without the metadata service.
    if (auto region = FetchInstanceRegion(*http, imds_endpoint)) cfg.Region = std::move(*region);
  }
  return cfg;
}

}  // namespace zi::aws
