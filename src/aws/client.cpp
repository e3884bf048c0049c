#include "aws/client.h"

#include <utility>

namespace zi::aws {

namespace {

// The text between <tag> and </tag>, "" when absent. Error documents are
// small and flat enough that a full XML parse buys nothing here.
std::string XmlText(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t a = xml.find(open);
  if (a == std::string_view::npos) return "";
  a += open.size();
  size_t b = xml.find(close, a);
  if (b == std::string_view::npos) return "";
  return std::string(xml.substr(a, b - a));
}

// "com.amazon.coral.service#ThrottlingException:http://..." -> "ThrottlingException"
std::string ShortCode(std::string code) {
  if (size_t colon = code.find(':'); colon != std::string::npos) code.resize(colon);
  if (size_t hash = code.rfind('#'); hash != std::string::npos) code.erase(0, hash + 1);
  return code;
}

}  // namespace

ErrorDetail ParseErrorDetail(const xnet::HttpResponse& response) {
  ErrorDetail d;
  d.request_id = response.Header("X-Amzn-RequestId");
  if (d.request_id.empty()) d.request_id = response.Header("X-Amz-Request-Id");
  auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (!body.is_discarded() && body.is_object()) {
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
  if (d.code.empty()) d.code = ShortCode(response.Header("X-Amzn-ErrorType"));
  return d;
}

Client::Client(Config config, std::shared_ptr<xnet::HttpClient> http, base::Clock& clock)
    : config_(std::move(config)), http_(std::move(http)), clock_(clock) {}

base::Result<xnet::HttpResponse> Client::Send(const Service& service, std::string_view operation,
                                              xnet::HttpRequest request) {
  const std::string prefix = service.id + " " + std::string(operation) + ": ";
  if (auto usable = config_.Check(); !usable) {
    return base::Fail(prefix + usable.error().message(), usable.error().kind());
  }
  std::string base = config_.EndpointFor(service.id, service.endpoint_prefix);
  while (!base.empty() && base.back() == '/') base.pop_back();
  request.url = base + (request.url.empty() || request.url.front() != '/' ? "/" : "") + request.url;

  if (auto signed_ok = Sign(request, config_.Creds, config_.Region, service.signing_name, clock_.Now());
      !signed_ok) {
    return base::Fail(prefix + signed_ok.error().message(), signed_ok.error().kind());
  }
  xnet::HttpResult result = http_->Do(request);
  if (result.error) return base::Fail(prefix + result.error->message(), result.error->kind());
  if (!result.response) return base::Fail(prefix + "no response", base::ErrorKind::kProtocol);
  xnet::HttpResponse& resp = *result.response;
  if (resp.status_code >= 200 && resp.status_code < 300) return std::move(resp);

  ErrorDetail d = ParseErrorDetail(resp);
  std::string text = prefix + (d.code.empty() ? std::string("error") : d.code);
  if (!d.message.empty()) text += ": " + d.message;
  text += " (HTTP " + std::to_string(resp.status_code);
  if (!d.request_id.empty()) text += ", request id " + d.request_id;
  text += ")";
  return std::unexpected(base::Error(std::move(text), base::ErrorKind::kServer, resp.status_code)
                             .WithCode(std::move(d.code)));
}

base::Result<nlohmann::json> Client::CallJson(const Service& service, std::string_view target_prefix,
                                              std::string_view operation, const nlohmann::json& input) {
  xnet::HttpRequest req;
  req.method = "POST";
  req.url = "/";
  req.headers = {{"Content-Type", "application/x-amz-json-1.1"},
                 {"X-Amz-Target", std::string(target_prefix) + "." + std::string(operation)}};
  req.body = input.dump();
  auto resp = Send(service, operation, std::move(req));
  if (!resp) return std::unexpected(resp.error());
  if (resp->body.empty()) return nlohmann::json();
  auto out = nlohmann::json::parse(resp->body, nullptr, false);
  if (out.is_discarded()) {
    return base::Fail(service.id + " " + std::string(operation) + ": reply is not JSON",
                      base::ErrorKind::kProtocol);
  }
  return out;
}

std::shared_ptr<xnet::HttpClient> EnvironmentHttpClient() {
  xnet::TransportConfig tc;
  tc.proxy = xnet::EnvironmentProxy();
  auto transport = std::make_shared<xnet::Transport>(std::move(tc));
  return std::make_shared<xnet::HttpClient>(std::move(transport), xnet::kRequestTimeout);
}

}  // namespace zi::aws
