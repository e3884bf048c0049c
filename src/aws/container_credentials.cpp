/*
 * Finds the endpoint that serves a container's role credentials and fetches them from it.
 * ContainerEndpointFromEnv makes no request: it reads the variables, checks a full URL and yields
 * a ContainerEndpoint. FetchContainerCredentials turns that endpoint into one GET and the JSON
 * answer into TemporaryCredentials. What passes from the first to the second is the endpoint value
 * alone, so an endpoint can be resolved once and fetched from again at every refresh.
 */
#include "aws/container_credentials.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "aws/client.h"
#include "aws/query.h"
#include "base/ascii.h"
#include "net/url.h"

namespace zi::aws {

namespace {

// An unset variable and an empty one both give "", so the callers treat them alike.
std::string Get(const Environment& env, const std::string& name) {
  if (!env.getenv) return "";
  return env.getenv(name).value_or("");
}

// Plain http is only safe where the traffic never leaves the host or goes
// only to the container agent on the link-local network.
bool PlainHttpAllowed(const std::string& host) {
  const std::string h = base::AsciiLower(host);
  if (h == "localhost" || h == "169.254.170.2" || h == "169.254.170.23") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  // IPv6 addresses are compared in binary form, so another spelling such as 0:0:0:0:0:0:0:1
  // matches ::1 as well.
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    in6_addr eks{};
    inet_pton(AF_INET6, "fd00:ec2::23", &eks);
    return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_ARE_ADDR_EQUAL(&v6, &eks);
  }
  return false;
}

}  // namespace

base::Result<std::optional<ContainerEndpoint>> ContainerEndpointFromEnv(
    const Environment& env, const std::string& relative_host) {
  ContainerEndpoint ep;
  ep.TokenFile = Get(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
  ep.Token = Get(env, "AWS_CONTAINER_AUTHORIZATION_TOKEN");
  // The relative variable wins: when it is set, the full one is not even read, and the host check
  // below does not apply.
  if (std::string rel = Get(env, "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    std::string base = relative_host;
    while (!base.empty() && base.back() == '/') base.pop_back();
    ep.Url = base + (rel.front() == '/' ? "" : "/") + rel;
    ep.Variable = "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI";
    auto u = net::URL::Parse(ep.Url);
    ep.Host = u ? u->host : base;
    return ep;
  }
  const std::string full = Get(env, "AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (full.empty()) return std::nullopt;
  ep.Variable = "AWS_CONTAINER_CREDENTIALS_FULL_URI";
  auto u = net::URL::Parse(full);
  if (!u || u->Hostname().empty() || (u->scheme != "http" && u->scheme != "https")) {
    return base::Fail(ep.Variable + " is not an http or https URL",
                      base::ErrorKind::kInvalidArgument);
  }
  // Only http is held to the host list; an https URL may name any host.
  if (u->scheme == "http" && !PlainHttpAllowed(u->Hostname())) {
    return base::Fail(ep.Variable + " host " + u->Hostname() +
                          " is refused: plain http is accepted only for loopback hosts and the "
                          "ECS/EKS container agent addresses; use https",
                      base::ErrorKind::kInvalidArgument);
  }
  ep.Url = full;
  ep.Host = u->host;
  return ep;
}

base::Result<TemporaryCredentials> FetchContainerCredentials(const Environment& env,
                                                             net::HttpClient& http,
                                                             const ContainerEndpoint& ep) {
  const std::string prefix = "container credentials (" + ep.Variable + ", host " + ep.Host + "): ";
  // The file takes precedence: when one is named, the token variable is not a fallback, and an
  // unreadable or empty file is an error.
  std::string token = ep.Token;
  if (!ep.TokenFile.empty()) {
    auto text = env.read_file ? env.read_file(ep.TokenFile) : std::nullopt;
    if (!text) {
      return base::Fail(
          prefix + "cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE " + ep.TokenFile,
          base::ErrorKind::kNotFound);
    }
    token = std::string(base::TrimSpace(*text));
    if (token.empty()) {
      return base::Fail(
          prefix + "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE " + ep.TokenFile + " is empty",
          base::ErrorKind::kInvalidArgument);
    }
  }
  // A line break would end the Authorization header early. The token from the variable arrives
  // here untrimmed, so even a trailing newline in it is refused.
  if (token.find_first_of("\r\n") != std::string::npos) {
    return base::Fail(prefix + "the authorization token contains a line break",
                      base::ErrorKind::kInvalidArgument);
  }
  net::HttpRequest req;
  req.method = "GET";
  req.url = ep.Url;
  if (!token.empty()) req.headers = {{"Authorization", token}};
  net::HttpResult result = http.Do(req);
  if (result.error) return base::Fail(prefix + result.error->message(), result.error->kind());
  if (!result.response) return base::Fail(prefix + "no response", base::ErrorKind::kProtocol);
  const net::HttpResponse& resp = *result.response;
  if (resp.status_code != 200) {
    ErrorDetail d = ParseErrorDetail(resp);
    std::string text = prefix + "HTTP " + std::to_string(resp.status_code);
    if (!d.code.empty()) text += ": " + d.code;
    if (!d.message.empty()) text += ": " + d.message;
    return std::unexpected(
        base::Error(std::move(text), base::ErrorKind::kServer, resp.status_code).WithCode(d.code));
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // check turns into an error.
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return base::Fail(prefix + "the answer is not a JSON object", base::ErrorKind::kProtocol);
  // A missing key and a value that is not a string both read as "".
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  TemporaryCredentials out;
  out.Creds.AccessKeyId = str("AccessKeyId");
  out.Creds.SecretAccessKey = str("SecretAccessKey");
  out.Creds.SessionToken = str("Token");
  if (!out.Creds.HasKeys()) {
    return base::Fail(prefix + "the answer lacks AccessKeyId or SecretAccessKey",
                      base::ErrorKind::kProtocol);
  }
  // Without an Expiration, Expires stays unset, which CachingProvider takes as never expiring; a
  // date that does not parse fails the whole fetch.
  if (std::string exp = str("Expiration"); !exp.empty()) {
    auto t = ParseIso8601(exp);
    if (!t)
      return base::Fail(prefix + "Expiration: " + t.error().message(), base::ErrorKind::kProtocol);
    out.Expires = *t;
  }
  return out;
}

}  // namespace zi::aws
