// The agent's HTTP transport over libcurl, the HTTP client on top of it, and
// the process-wide network set-up (NetSetup).
//
// Every connection is opened by our own dialer (the direct dialer or a proxy
// dialer) and handed to libcurl already connected, so SOCKS5 bytes on the
// wire and connect time-outs are ours. HTTP(S) proxies are spoken by libcurl.
//
// Time-outs (Timeouts) are values, so tests use milliseconds where the agent
// uses its fixed defaults: connect 30 s, keep-alive 22.5 s, TLS handshake
// 15 s, response headers 30 s (after the request is written), idle
// connections 180 s, whole request 60 s (the client's).
//
// When a request's deadline passes the transport cancels it and logs the
// warnings "Cancelling request with uri %q" and "Request with uri %q
// successfully cancelled after %v".
//
// Thread-safety: Transport and HttpClient may be used from any number of
// threads at once; each request runs on its caller's thread over a pooled
// libcurl handle. NetSetup runs once, before any task uses the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/conn.h"
#include "net/proxy.h"
#include "net/url.h"

namespace zi::net {

struct Timeouts {
  std::chrono::nanoseconds connect = kConnectTimeout;
  std::chrono::nanoseconds keep_alive = kKeepAlive;
  std::chrono::nanoseconds tls_handshake = kTLSHandshakeTimeout;
  std::chrono::nanoseconds response_header = kResponseHeaderTimeout;
  std::chrono::nanoseconds idle_conn = kIdleConnTimeout;
  std::chrono::nanoseconds request = kRequestTimeout;  // used by HttpClient
};

// The most an answer may carry, whatever its peer: the body after any gzip
// expansion, and the status line with all header lines. Beyond either the
// request fails ("net/http: response body larger than 8 MiB", "net/http:
// response headers larger than 256 KiB") instead of growing without bound.
// The header cap sits below libcurl's own (300 KB in patched builds, none in
// older ones) so the same error shows whichever libcurl is linked.
inline constexpr size_t kMaxResponseBody = size_t{8} << 20;
inline constexpr size_t kMaxResponseHeaders = size_t{256} << 10;

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;
// The first value of `name` (case-insensitive), or "".
std::string HeaderValue(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // nullopt: no body at all
};

struct HttpResponse {
  int status_code = 0;
  std::string status;  // "404 Not Found", as the server wrote it
  std::string proto;   // "HTTP/1.1"
  Headers headers;
  std::string body;
  // From Content-Length; -1 when unknown (none sent, or the body came
  // gzip-compressed and was expanded).
  int64_t content_length = -1;
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

// Which HTTP(S) proxy a request goes through; nullopt for none.
using ProxyFunc = std::function<std::optional<URL>(const URL& request_url)>;

// The standard proxy rules of the environment: HTTP_PROXY/http_proxy for
// http URLs, HTTPS_PROXY/https_proxy for https URLs, NO_PROXY/no_proxy to
// exempt hosts ("*" for all; "example.com" covers its subdomains; addresses,
// CIDR networks and ":port" suffixes too); localhost and loopback addresses
// are never proxied. A value without a scheme is read as http://value.
// The variables are read once, here.
ProxyFunc EnvironmentProxy(const proxy::Getenv& getenv = proxy::ProcessGetenv);

struct TransportConfig {
  Timeouts timeouts;
  ProxyFunc proxy;  // HTTP(S) proxy per request; empty for none
  std::shared_ptr<proxy::Dialer>
      dialer;                // opens every connection; null: direct with timeouts.connect
  bool skip_verify = false;  // accept any certificate and host name
  std::optional<std::string> roots_pem;  // when set, the only trusted roots
};

class Transport {
 public:
  explicit Transport(TransportConfig config);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends one request and reads the whole answer. Redirects are not
  // followed. When `deadline` passes first the request is cancelled (with
  // the two warnings) and the error is "net/http: request canceled". Other
  // errors: the dialer's, "net/http: TLS handshake timeout", "net/http:
  // timeout awaiting response headers", "EOF" (closed without an answer),
  // the two size limits above, or libcurl's description of a TLS or
  // protocol failure.
  base::Result<HttpResponse> RoundTrip(const HttpRequest& request,
                                       std::optional<SteadyTime> deadline);

  // Closes every pooled connection that is not in use.
  void CloseIdleConnections();

  const TransportConfig& config() const { return config_; }

 private:
  struct Slot;
  std::unique_ptr<Slot> Acquire();
  void Return(std::unique_ptr<Slot> slot);

  TransportConfig config_;
  std::shared_ptr<proxy::Dialer> dialer_;
  base::Mutex mu_;  // guards idle_; innermost, taken for pool bookkeeping only
  std::vector<std::unique_ptr<Slot>> idle_ ZI_GUARDED_BY(mu_);
};

// What an HTTP exchange produced: a response, an error, or both (a refused
// redirect keeps its response).
struct HttpResult {
  std::optional<HttpResponse> response;
  std::optional<base::Error> error;
};

// A client with a whole-request time-out over a transport. Errors are
// wrapped the familiar way: `Post "https://host/path": <cause>`; a time-out
// reads `... net/http: request canceled (Client.Timeout exceeded while
// awaiting headers)`.
class HttpClient {
 public:
  // `refuse_redirects`, when not empty, turns a redirect answer (301, 302,
  // 303, 307, 308 with a Location) into an error with that text; otherwise
  // the redirect answer is returned as it is.
  HttpClient(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout,
             std::string refuse_redirects = "")
      : transport_(std::move(transport)),
        timeout_(timeout),
        refuse_redirects_(std::move(refuse_redirects)) {}

  HttpResult Do(const HttpRequest& request) const;
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  std::chrono::nanoseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::chrono::nanoseconds timeout_;
  std::string refuse_redirects_;
};

// The transport configuration for a `proxy-uri` value: "" (no proxy),
// "auto" (SOCKS from the environment, else the environment's HTTP proxy
// rules), an http/https proxy URL (every request except to hosts starting
// with "169.254."), a socks5/socks URL (every connection through our SOCKS5
// client). Errors: the URL parse error, the SOCKS5 set-up error, or
// "unknown scheme <scheme>".
base::Result<TransportConfig> ProxyConfig(std::string_view proxy_uri, const Timeouts& timeouts,
                                          const proxy::Getenv& getenv = proxy::ProcessGetenv);

// The network set-up of the process: builds the transport for `proxy_uri`
// with the fixed time-outs, the built-in CA roots as the only roots when
// `use_builtin_roots`, no certificate checks when `skip_certs`; installs it
// as the default transport and a default client with the 60 s time-out.
base::Result<void> NetSetup(std::string_view proxy_uri, bool use_builtin_roots, bool skip_certs);
// The same with injected time-outs and environment (tests).
base::Result<void> NetSetupWith(std::string_view proxy_uri, bool use_builtin_roots, bool skip_certs,
                                const Timeouts& timeouts, const proxy::Getenv& getenv);

// The defaults installed by NetSetup (before it: a direct transport with the
// fixed time-outs and the system's roots).
std::shared_ptr<Transport> DefaultTransport();
std::shared_ptr<HttpClient> DefaultClient();

// The CA roots compiled into the program (PEM). The first call checks that
// they parse; a bundle that does not is a programming error (base::Fault
// "invalid PEM").
const std::string& BuiltinRoots();
// Number of certificates in a PEM text; Fault "invalid PEM" when none.
size_t CheckPEM(std::string_view pem);

}  // namespace zi::net
