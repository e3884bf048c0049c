/*
 * Turns AWS calls into signed HTTP exchanges and maps what comes back to a value or a base::Error
 * whose text starts with the service id and operation. CallJson and CallQuery only shape the
 * request and parse the reply; both go through Send, which builds the URL and owns the retry loop.
 * Send hands each attempt to SendOnce, which picks credentials, signs, performs the exchange and
 * reports through its retryable flag whether another try makes sense. The retry policy is read
 * without a lock, so it has to be set before threads share the client.
 */
#include "aws/client.h"

#include <array>
#include <random>
#include <utility>

#include "base/mutex.h"

namespace zi::aws {

namespace {

// The text between <tag> and </tag>, "" when absent. Error documents are
// small and flat enough that a full XML parse buys nothing here.
std::string XmlText(std::string_view xml, std::string_view tag) {
  // The tag is matched literally: one written with attributes is not found, and entities in the
  // text stay undecoded.
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t a = xml.find(open);
  if (a == std::string_view::npos) return "";
  a += open.size();
  // Searching from the end of the opening tag keeps b >= a, so the length passed to substr cannot
  // wrap around.
  size_t b = xml.find(close, a);
  if (b == std::string_view::npos) return "";
  return std::string(xml.substr(a, b - a));
}

// "com.amazon.coral.service#ThrottlingException:http://..." -> "ThrottlingException"
std::string ShortCode(std::string code) {
  // The colon goes first because the URL after it may itself contain '#', which rfind would
  // otherwise take for the namespace separator.
  if (size_t colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

double ProcessRandom() {
  static base::Mutex mu;  // guards gen; a leaf
  // Seeded once, on the first call. The language makes this initialisation thread-safe, but
  // drawing numbers changes the generator's state and so needs the lock.
  static std::mt19937_64 gen ZI_GUARDED_BY(mu){std::random_device{}()};
  base::MutexLock lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

}  // namespace

// The comparison is exact and case-sensitive, so a code still carrying its namespace or URL suffix
// does not match; ParseErrorDetail strips both from JSON and header codes.
bool IsThrottlingCode(std::string_view code) {
  static constexpr std::array<std::string_view, 14> kCodes = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException"};
  for (std::string_view c : kCodes) {
    if (c == code) return true;
  }
  return false;
}

ErrorDetail ParseErrorDetail(const net::HttpResponse& response) {
  ErrorDetail d;
  d.request_id = response.Header("X-Amzn-RequestId");
  if (d.request_id.empty()) d.request_id = response.Header("X-Amz-Request-Id");
  // With exceptions turned off, a body that is not JSON yields a discarded value, which leads on
  // to the XML branch.
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (!body.is_discarded() && body.is_object()) {
    // The first key holding a string wins; a key with a value of another type is passed over and
    // the next one is tried.
    for (const char* key : {"__type", "code", "Code"}) {
      if (auto it = body.find(key); it != body.end() && it->is_string()) {
        d.code = ShortCode(it->get<std::string>());
        break;
      }
    }
    for (const char* key : {"message", "Message", "errorMessage"}) {
      if (auto it = body.find(key); it != body.end() && it->is_string()) {
        d.message = it->get<std::string>();
        break;
      }
    }
  } else if (response.body.find("<Error>") != std::string::npos) {
    d.code = XmlText(response.body, "Code");
    d.message = XmlText(response.body, "Message");
    if (d.request_id.empty()) d.request_id = XmlText(response.body, "RequestId");
  }
  // The header also serves a JSON body that has a message but no code; the message found there is
  // kept.
  if (d.code.empty()) d.code = ShortCode(response.Header("X-Amzn-ErrorType"));
  return d;
}

// The clock is kept by reference and must outlive the client.
Client::Client(Config config, std::shared_ptr<net::HttpClient> http, base::Clock& clock)
    : config_(std::move(config)), http_(std::move(http)), clock_(clock) {}

base::Result<net::HttpResponse> Client::Send(const Service& service, std::string_view operation,
                                             net::HttpRequest request) {
  std::string base = config_.EndpointFor(service.id, service.endpoint_prefix);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Base and path are joined with one slash: a base "b/" gives "b/" for an empty url and "b/x" for
  // both "x" and "/x".
  request.url = base + (request.url.empty() || request.url.front() != '/' ? "/" : "") + request.url;
  // A limit of zero or less still makes one attempt.
  const int attempts = retry_.max_attempts < 1 ? 1 : retry_.max_attempts;
  for (int attempt = 1;; ++attempt) {
    bool retryable = false;
    auto out = SendOnce(service, operation, request, retryable);
    if (out || !retryable || attempt >= attempts) return out;
    base::Duration cap = retry_.base_delay;
    // With the default delays the cap is 100 ms after attempt 1 and 400 ms after attempt 3. After
    // attempt 9 it doubles from 12.8 s to 25.6 s, and the next line cuts it to 20 s. Stopping at
    // max_delay keeps a high attempt number from doubling on towards overflow.
    for (int i = 1; i < attempt && cap < retry_.max_delay; ++i) cap *= 2;
    if (cap > retry_.max_delay) cap = retry_.max_delay;
    const double r = retry_.random ? retry_.random() : ProcessRandom();
    // The random factor covers the whole range from zero, so clients that failed together spread
    // out; the calling thread blocks for the sleep.
    clock_.Sleep(base::Duration(static_cast<int64_t>(static_cast<double>(cap.count()) * r)));
  }
}

base::Result<net::HttpResponse> Client::SendOnce(const Service& service, std::string_view operation,
                                                 const net::HttpRequest& unsigned_request,
                                                 bool& retryable) {
  // Cleared first, so that the early returns for configuration, credentials and signing end the
  // loop in Send.
  retryable = false;
  const std::string prefix = service.id + " " + std::string(operation) + ": ";
  if (auto usable = config_.Check(); !usable) {
    return base::Fail(prefix + usable.error().message(), usable.error().kind());
  }
  Credentials creds = config_.Creds;
  // A provider takes precedence over the fixed credentials and is asked again on each attempt.
  if (config_.Provider) {
    auto got = config_.Provider->Retrieve();
    if (!got) return base::Fail(prefix + got.error().message(), got.error().kind());
    creds = std::move(*got);
  }
  // Signed afresh on every attempt: the date and the credentials may have
  // moved on since the last one.
  net::HttpRequest request = unsigned_request;
  if (auto signed_ok = Sign(request, creds, config_.Region, service.signing_name, clock_.Now());
      !signed_ok) {
    return base::Fail(prefix + signed_ok.error().message(), signed_ok.error().kind());
  }
  net::HttpResult result = http_->Do(request);
  if (result.error) {
    // A request that never got an answer may go again; one that cannot be
    // made (a bad endpoint URL) never will.
    retryable = !result.response && result.error->kind() != base::ErrorKind::kInvalidArgument;
    return base::Fail(prefix + result.error->message(), result.error->kind());
  }
  if (!result.response) return base::Fail(prefix + "no response", base::ErrorKind::kProtocol);
  net::HttpResponse& resp = *result.response;
  if (resp.status_code >= 200 && resp.status_code < 300) return std::move(resp);

  ErrorDetail d = ParseErrorDetail(resp);
  // The code matters because throttling may arrive as a 4xx: HTTP 400 with ThrottlingException is
  // retried, HTTP 400 with ParameterNotFound is not.
  retryable = resp.status_code >= 500 || resp.status_code == 429 || IsThrottlingCode(d.code);
  std::string text = prefix + (d.code.empty() ? std::string("error") : d.code);
  if (!d.message.empty()) text += ": " + d.message;
  text += " (HTTP " + std::to_string(resp.status_code);
  if (!d.request_id.empty()) text += ", request id " + d.request_id;
  text += ")";
  // The code is moved out only here, after the text has taken its copy.
  return std::unexpected(base::Error(std::move(text), base::ErrorKind::kServer, resp.status_code)
                             .WithCode(std::move(d.code)));
}

base::Result<nlohmann::json> Client::CallJson(const Service& service,
                                              std::string_view target_prefix,
                                              std::string_view operation,
                                              const nlohmann::json& input) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = "/";
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", std::string(target_prefix) + "." + std::string(operation)}};
  // Strings in the input must be valid UTF-8, since dump() throws on others instead of giving a
  // Result.
  req.body = input.dump();
  auto resp = Send(service, operation, std::move(req));
  if (!resp) return std::unexpected(resp.error());
  // Empty text does not parse as JSON, so it has to be handled before the parser would reject it.
  if (resp->body.empty()) return nlohmann::json();
  auto out = nlohmann::json::parse(resp->body, nullptr, false);
  if (out.is_discarded()) {
    return base::Fail(service.id + " " + std::string(operation) + ": reply is not JSON",
                      base::ErrorKind::kProtocol);
  }
  return out;
}

base::Result<XmlNode> Client::CallQuery(const Service& service, std::string_view action,
                                        std::string_view version, const QueryParams& params) {
  QueryParams all;
  all.reserve(params.size() + 2);
  all.emplace_back("Action", std::string(action));
  all.emplace_back("Version", std::string(version));
  // The caller's parameters follow Action and Version in the order given.
  all.insert(all.end(), params.begin(), params.end());
  net::HttpRequest req;
  req.method = "POST";
  req.url = "/";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  req.body = FormEncode(all);
  auto resp = Send(service, action, std::move(req));
  if (!resp) return std::unexpected(resp.error());
  auto tree = ParseXml(resp->body);
  if (!tree) {
    return base::Fail(service.id + " " + std::string(action) + ": " + tree.error().message(),
                      base::ErrorKind::kProtocol);
  }
  return tree;
}

// Each call builds a new transport and client; nothing is cached here.
std::shared_ptr<net::HttpClient> EnvironmentHttpClient() {
  net::TransportConfig tc;
  tc.proxy = net::EnvironmentProxy();
  auto transport = std::make_shared<net::Transport>(std::move(tc));
  return std::make_shared<net::HttpClient>(std::move(transport), net::kRequestTimeout);
}

}  // namespace zi::aws
