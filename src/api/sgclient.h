// The security gateway client: sends sample texts and plans to a customer's
// own gateway, which answers with one opaque identifier per record.
//
// It follows the service API client's request routine (JSON body, gzip,
// headers, time-out, decoding) with these differences: version segment
// "v1"; User-Agent "sg-client/v0.1"; redirects refused with "sg-client does
// not follow HTTP redirects"; a status above 299 gives "HTTP Status Code:
// <status text>" with no byte count; no statistics and no warning logger (an
// unexpected answer body is discarded).
//
// Thread-safety: a Client may be used from any thread; it holds no mutable
// state after construction.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "base/error.h"
#include "net/http.h"

namespace zi::api::sgclient {

inline constexpr std::string_view kVersion = "v1";
inline constexpr std::string_view kUserAgent = "sg-client/v0.1";
inline constexpr std::string_view kRedirectError = "sg-client does not follow HTTP redirects";

// Text that is already JSON: written as it is (compacted, with "<", ">" and
// "&" inside strings escaped) and as null when empty. Text that is not valid
// JSON makes the encoding of the whole body fail.
struct RawJsonString {
  std::string raw;
  bool operator==(const RawJsonString&) const = default;
};

// The compact form of a JSON text, or an error naming why it is not JSON.
base::Result<std::string> CompactJson(std::string_view json);

struct QuerySample {
  std::string Text;
  RawJsonString Plan;
  std::string PlanErrMsg;
  std::string KxSgID;  // omitted when empty
};

// [{"text":...,"plan":...,"planErrMsg":...[,"kxsgId":...]},...]
base::Result<std::string> EncodeSamples(const std::vector<QuerySample>& samples);

struct SaveSamplesResponse {
  std::vector<std::string> SampleIds;  // "hashes"
  int64_t Known = 0;
  int64_t Queued = 0;
  int64_t Overload = 0;
};
base::Result<SaveSamplesResponse> DecodeSaveSamplesResponse(std::string_view body);

struct SaveSamplesResult {
  std::vector<std::string> ids;
  int64_t known = 0;
  int64_t queued = 0;
  int64_t overload = 0;
  std::optional<net::HttpResponse> response;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

class Client;

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  // POST /queries/samples with the records; the identifiers come back in
  // the order of the records.
  SaveSamplesResult SaveSamples(const std::vector<QuerySample>& samples);

 private:
  Client* c_;
};

class Client {
 public:
  // `base_uri` is the security-gateway option value. With no transport the
  // process default of the moment is used, with the 60 s time-out.
  Client(std::string token, std::string base_uri,
         std::shared_ptr<net::Transport> transport = nullptr);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `json_body` is sent gzip-compressed as application/json when present;
  // `decode` receives the answer body (only when there is one).
  api::Outcome Do(std::string_view method, std::string_view path,
                  const std::map<std::string, std::string>& query,
                  const std::optional<std::string>& json_body,
                  const std::function<base::Result<void>(std::string_view)>& decode);

  void SetTimeout(std::chrono::nanoseconds timeout) { timeout_ = timeout; }
  const std::map<std::string, std::string>& headers() const { return headers_; }
  QueriesService& Queries() { return queries_; }

 private:
  std::string base_uri_;
  std::shared_ptr<net::Transport> transport_;
  std::chrono::nanoseconds timeout_;
  std::map<std::string, std::string> headers_;
  QueriesService queries_{this};
};

// The agent passes an empty token: the gateway is inside the customer's
// network and takes no bearer token.
std::unique_ptr<Client> NewClient(std::string token, std::string base_uri,
                                  std::shared_ptr<net::Transport> transport = nullptr);

}  // namespace zi::api::sgclient
