// Signed requests to AWS services over the agent's HTTP transport.
//
// Every request is signed with Signature Version 4 at the time of the
// injected clock and sent through a net::HttpClient, so proxy settings
// and time-outs are the transport's. A non-2xx answer becomes an error whose
// code() is the AWS error code ("ThrottlingException", "ParameterNotFound")
// and whose number() is the HTTP status; the text reads
// "<service> <operation>: <code>: <message> (HTTP <status>, request id <id>)".
// Retries are off unless a RetryPolicy says otherwise (sessions turn them
// on the way the AWS SDKs do: throttling, 5xx and connection failures, up to
// three attempts with jittered exponential back-off on the injected clock).
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "aws/credentials.h"
#include "aws/query.h"
#include "base/clock.h"
#include "base/error.h"
#include "net/http.h"

namespace zi::aws {

struct Service {
  std::string id;               // "SSM": for messages and AWS_ENDPOINT_URL_<ID>
  std::string endpoint_prefix;  // "ssm": the host name's first label
  std::string signing_name;     // "ssm": the credential scope's service
};

// The AWS error code and message of an error answer (JSON or XML body,
// else the X-Amzn-ErrorType header); empty code when none can be found.
struct ErrorDetail {
  std::string code;
  std::string message;
  std::string request_id;
};
ErrorDetail ParseErrorDetail(const net::HttpResponse& response);

// Whether an AWS error code means "slow down" (Throttling,
// ThrottlingException, RequestLimitExceeded, ...).
bool IsThrottlingCode(std::string_view code);

struct RetryPolicy {
  // Attempts in all, the first included; 1 turns retries off.
  int max_attempts = 1;
  // Before retry n (1, 2, ...) the client sleeps a random time in
  // [0, min(max_delay, base_delay * 2^(n-1))).
  base::Duration base_delay = std::chrono::milliseconds(100);
  base::Duration max_delay = std::chrono::seconds(20);
  // Uniform in [0, 1); null: a process-wide generator.
  std::function<double()> random;

  // Three attempts, as the AWS SDKs make by default.
  static RetryPolicy Standard() {
    RetryPolicy p;
    p.max_attempts = 3;
    return p;
  }
};

class Client {
 public:
  Client(Config config, std::shared_ptr<net::HttpClient> http, base::Clock& clock);

  // Signs and sends `request` (its url is the path and query below the
  // service's endpoint, "/" for most calls) and returns a 2xx answer.
  base::Result<net::HttpResponse> Send(const Service& service, std::string_view operation,
                                       net::HttpRequest request);

  // A call of the JSON protocol (version 1.1): POST / with X-Amz-Target
  // "<target_prefix>.<operation>". An empty 2xx body gives a null JSON
  // value; a body that is not JSON is an error.
  base::Result<nlohmann::json> CallJson(const Service& service, std::string_view target_prefix,
                                        std::string_view operation, const nlohmann::json& input);

  // A call of the query protocol: POST / with the form-encoded body
  // "Action=<action>&Version=<version>&<params>", signed; the 2xx answer's
  // XML as a tree. A body that is not XML is an error.
  base::Result<XmlNode> CallQuery(const Service& service, std::string_view action,
                                  std::string_view version, const QueryParams& params);

  // Set before the client is shared between threads.
  void SetRetryPolicy(RetryPolicy policy) { retry_ = std::move(policy); }

  const Config& config() const { return config_; }

 private:
  base::Result<net::HttpResponse> SendOnce(const Service& service, std::string_view operation,
                                           const net::HttpRequest& request, bool& retryable);

  Config config_;
  RetryPolicy retry_;
  std::shared_ptr<net::HttpClient> http_;
  base::Clock& clock_;
};

// An HTTP client for AWS calls made before the agent's network set-up: the
// environment's proxy rules (HTTPS_PROXY, NO_PROXY, ...), the system's CA
// roots and the usual whole-request time-out.
std::shared_ptr<net::HttpClient> EnvironmentHttpClient();

}  // namespace zi::aws
