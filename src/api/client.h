// The service API client: one request routine for every endpoint of the
// monitoring service, with its headers, gzip bodies, read-only (dry-run)
// mode, redirect refusal, status and decoding rules, and traffic statistics.
//
// A request goes to base URI + "/v2" + path + query, with the headers
// Accept "application/json", Cache-Control "no-cache, no-store", Pragma
// "no-cache", Authorization "Bearer <token>", User-Agent
// "api-client/v0.2.4", the body's Content-Type and, when compressed,
// Content-Encoding "gzip". Errors callers see:
//   - a redirect: `<Op> "<url>": api-client does not follow HTTP redirects`
//   - status above 299: "HTTP Status Code: <status text> [sending <n> bytes]"
//     (the response is still returned)
//   - a time-out (60 s): `<Op> "<url>": net/http: request canceled (...)`
//   - connection and TLS failures as the transport words them
//   - encoding, compression and decoding failures.
// Nothing is retried here.
//
// Thread-safety: a Client is shared by all tasks; requests run concurrently.
// The statistics are guarded by the client's own mutex; the namespace-level
// GetStats also takes the process-wide registry mutex (registry first, then
// each client's; both are leaves apart from that).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "base/mutex.h"
#include "net/http.h"

namespace zi::api {

inline constexpr std::string_view kAPIVersion = "v2";
inline constexpr std::string_view kUserAgent = "api-client/v0.2.4";
inline constexpr std::string_view kRedirectError = "api-client does not follow HTTP redirects";
inline constexpr std::string_view kWaitExclusionRefreshHeader = "X-KX-Wait-Exclusion-Refresh";

using ApiResponse = net::HttpResponse;

// What a request produced: a response, an error, or both (a status above 299
// or a refused redirect keeps its response).
struct Outcome {
  std::optional<ApiResponse> response;
  std::optional<base::Error> error;
  bool ok() const { return !error.has_value(); }
};

// A request body.
struct Body {
  enum class Kind { kNone, kJson, kStream };
  Kind kind = Kind::kNone;
  std::string data;
  std::string content_type;
  std::string content_encoding;
  bool compressible = false;

  static Body None() { return {}; }
  // Encoded JSON; always sent gzip-compressed as "application/json".
  static Body Json(std::string json) {
    return {Kind::kJson, std::move(json), "application/json", "", true};
  }
  static Body Stream(std::string bytes, std::string content_type, std::string content_encoding = "",
                     bool compressible = false) {
    return {Kind::kStream, std::move(bytes), std::move(content_type), std::move(content_encoding),
            compressible};
  }
};

// Where the answer goes.
struct Sink {
  enum class Kind { kNone, kJson, kStream };
  Kind kind = Kind::kNone;
  // kJson: decodes the body (only the first JSON value counts).
  std::function<base::Result<void>(std::string_view body)> decode;
  // kStream: receives the raw body; Accept / Accept-Encoding ask for these.
  std::string* out = nullptr;
  std::string accept;
  std::string accept_encoding;

  static Sink None() { return {}; }
  static Sink Json(std::function<base::Result<void>(std::string_view body)> decode) {
    Sink s;
    s.kind = Kind::kJson;
    s.decode = std::move(decode);
    return s;
  }
  static Sink Stream(std::string* out, std::string accept, std::string accept_encoding = "") {
    Sink s;
    s.kind = Kind::kStream;
    s.out = out;
    s.accept = std::move(accept);
    s.accept_encoding = std::move(accept_encoding);
    return s;
  }
};

struct Stats {
  uint64_t requests = 0;
  uint64_t bytes_total = 0;
  std::map<std::string, uint64_t> bytes_by_segment;  // first path segment ("_" when none)
};

class Client;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : c_(c) {}
  Outcome CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status);
  Outcome PublishFeatures(uint64_t host, std::string_view agent,
                          const std::vector<AgentFeature>& features);
  // The agent's stored configuration (option name -> value) into `out`.
  Outcome GetConfig(uint64_t host, std::string_view agent, std::map<std::string, std::string>* out);
  // Reports the current configuration. Options whose names begin with
  // "secret-" and have a value go as "secret"; options marked sensitive
  // (api-token, proxy-uri) with a value go as "<sensitive>", never in the
  // clear.
  Outcome ReportConfig(uint64_t host, std::string_view agent,
                       const std::map<std::string, ConfigElem>& config);
  Outcome SendProfile(uint64_t host, std::string_view agent, std::string_view name,
                      std::string_view profile);
  // The stored bytes exactly as received (on error, whatever arrived).
  Outcome GetStorageValue(uint64_t host, std::string_view agent, std::string_view key,
                          std::string* out);
  // `expires` (Unix seconds) goes as the query parameter "expires" unless 0.
  Outcome SetStorageValue(uint64_t host, std::string_view agent, std::string_view key,
                          std::string_view value, uint32_t expires);

 private:
  Client* c_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : c_(c) {}
  // Sets event.group to "system" when empty (on the caller's record).
  Outcome Create(Event& event);

 private:
  Client* c_;
};

class HostsService {
 public:
  explicit HostsService(Client* c) : c_(c) {}
  // Both refuse an empty host type with "empty host type" before sending.
  Outcome GetCredentials(uint64_t host, std::string_view host_type,
                         std::map<std::string, std::string>* out);
  Outcome SetCredentials(uint64_t host, std::string_view host_type,
                         const std::map<std::string, std::string>& creds);
  Outcome ReportVariables(uint64_t host, const std::map<std::string, std::string>& variables);
  Outcome ModifyTags(uint64_t host, const TagsPayload& tags);

 private:
  Client* c_;
};

class QueriesService {
 public:
  explicit QueriesService(Client* c) : c_(c) {}
  Outcome BulkCreate(const std::vector<Query>& queries);
  // On success `refresh` is the interval from "X-KX-Wait-Exclusion-Refresh:
  // max-age=N" (N >= 1), else 86400 s; on failure the list is empty and the
  // interval 0.
  Outcome GetWaitTypeExclusions(std::string_view host_type, std::string_view db_name,
                                std::string_view db_version, std::vector<std::string>* exclusions,
                                std::chrono::seconds* refresh);
  Outcome PostSamples(const std::vector<QuerySample>& samples);
  Outcome PutDeadlocks(const std::vector<Deadlock>& deadlocks);

 private:
  Client* c_;
};

class AssertsService {
 public:
  explicit AssertsService(Client* c) : c_(c) {}
  Outcome Report(const std::vector<Assert>& asserts);

 private:
  Client* c_;
};

class Client {
 public:
  // Use NewClient.
  Client(std::string token, std::string base_uri, std::shared_ptr<net::Transport> transport);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The request routine every endpoint uses. `path` starts with "/" and may
  // carry its own query; `query` entries are appended form-encoded (sorted).
  Outcome Do(std::string_view method, std::string_view path,
             const std::map<std::string, std::string>& query, const Body& body, const Sink& sink);

  Stats GetStats() const;
  void SetCompressionLevel(int level);
  void SetReadOnly(bool read_only);
  // The warning logger (nullptr: none). It receives finished lines.
  void SetLog(std::function<void(const std::string& line)> log);
  // The whole-request time-out (60 s unless changed; tests shorten it).
  void SetTimeout(std::chrono::nanoseconds timeout);

  // Sent with every request; canonical header names.
  const std::map<std::string, std::string>& headers() const { return headers_; }

  AgentsService& Agents() { return agents_; }
  EventsService& Events() { return events_; }
  HostsService& Hosts() { return hosts_; }
  QueriesService& Queries() { return queries_; }
  AssertsService& Asserts() { return asserts_; }

 private:
  std::string token_;
  std::string base_uri_;
  std::shared_ptr<net::Transport> transport_;  // null: the process default at request time
  std::map<std::string, std::string> headers_;
  std::atomic<int> compression_level_{-1};
  std::atomic<bool> read_only_{false};
  std::atomic<int64_t> timeout_ns_;

  mutable base::Mutex log_mu_;  // guards log_; leaf
  std::function<void(const std::string&)> log_ ZI_GUARDED_BY(log_mu_);

  mutable base::Mutex stats_mu_;  // guards the two statistics below; leaf
  std::map<std::string, uint64_t> bytes_sent_ ZI_GUARDED_BY(stats_mu_);
  uint64_t request_count_ ZI_GUARDED_BY(stats_mu_) = 0;

  AgentsService agents_{this};
  EventsService events_{this};
  HostsService hosts_{this};
  QueriesService queries_{this};
  AssertsService asserts_{this};
};

// Creates a client and adds it to the process-wide list that GetStats
// walks. With no transport, each request uses net::DefaultTransport() of
// that moment (so the client may be created before NetSetup).
std::shared_ptr<Client> NewClient(std::string token, std::string base_uri,
                                  std::shared_ptr<net::Transport> transport = nullptr);

// Sums over every client ever created.
Stats GetStats();

// gzip of `data` at `level` (-2 Huffman only, -1 default, 0..9);
// "gzip: invalid compression level: <n>" otherwise.
base::Result<std::string> Gzip(std::string_view data, int level);

}  // namespace zi::api
