/*
 * Performs HTTP requests with libcurl while opening the sockets through the agent's own dialers. A
 * client turns its timeout into a deadline and calls the transport, which picks a proxy, borrows a
 * slot of libcurl handles, drives the transfer in a polling loop and gives the slot back so that
 * its connections can be reused. Callbacks that run inside that loop dial, feed the body and
 * collect the answer in one per-request state on the caller's stack. The loop enforces the
 * overall, TLS and response-header time limits itself. Set-up code builds a transport from a proxy
 * setting and installs it, with a client, as the mutex-guarded process-wide default.
 */
#include "net/http.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/ascii.h"
#include "log/log.h"
#include "net/addr.h"

namespace zi::net {

std::string_view BuiltinRootsData();  // generated at build time

namespace {

using Clock = std::chrono::steady_clock;

bool IEquals(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many bytes of `b` as `a` has. The casts
  // matter since tolower is undefined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

using base::TrimSpace;

// Supplies the reason phrase that HTTP/2 and HTTP/3 do not send; OnHeader uses it for those
// protocols. An unlisted code gives an empty phrase.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// host:port of a URL, with the scheme's default port.
std::string CanonicalAddr(const URL& u) {
  // An https URL for "Example.COM" without a port gives "example.com:443".
  std::string port = u.Port();
  if (port.empty()) port = DefaultPort(u.scheme);
  return JoinHostPort(base::AsciiLower(u.Hostname()), port);
}

void GlobalInit() {
  // curl_global_init must finish before other libcurl use, and transports may be built on several
  // threads at once, so call_once makes the later ones wait.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Everything one request needs inside libcurl's callbacks.
struct RequestState {
  const HttpRequest* request = nullptr;
  proxy::Dialer* dialer = nullptr;
  std::string connect_addr;  // host:port the socket goes to (the target, or the HTTP proxy)
  std::optional<SteadyTime> deadline;
  std::optional<base::Error> dial_error;
  std::optional<SteadyTime> dialed_at;
  size_t body_offset = 0;
  // Once true, the wait for response headers can begin; the loop in RoundTrip starts that timer.
  bool body_sent = false;
  bool headers_done = false;
  HttpResponse response;
  bool final_status = false;
  size_t header_bytes = 0;  // every header line of every status block so far
  std::optional<base::Error> limit_error;
};

// "8 MiB", "256 KiB": the caps are whole units.
std::string SizeText(size_t bytes) {
  // 8388608 is 8 x 2^20 and gives "8 MiB"; 262144 is no multiple of 2^20 and gives "256 KiB".
  if (bytes % (size_t{1} << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  return std::to_string(bytes >> 10) + " KiB";
}

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  (void)address;  // we dial by name ourselves; libcurl's address is a placeholder
  auto* st = static_cast<RequestState*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  // The dial blocks inside curl_multi_perform, where the loop's own checks cannot run, so the
  // request's deadline has to go along with it.
  Context ctx{st->deadline};
  auto conn = st->dialer->DialContext(&ctx, "tcp", st->connect_addr);
  if (!conn) {
    // libcurl would report just a generic connect failure; RoundTrip returns this saved error
    // instead.
    st->dial_error = conn.error();
    return CURL_SOCKET_BAD;
  }
  // Starts the TLS handshake limit. A request on a reused connection does not come through here,
  // so it leaves this unset.
  st->dialed_at = Clock::now();
  // Ownership passes to libcurl, which closes the socket; without Release the Conn would close it
  // on return.
  return conn->Release();
}

// Tells libcurl the socket is connected, so it skips its own connect() to the placeholder address.
int SockOpt(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

size_t ReadBody(char* buf, size_t size, size_t nitems, void* userdata) {
  auto* st = static_cast<RequestState*>(userdata);
  const std::string& body = *st->request->body;
  // The offset stays within the body, so the subtraction cannot wrap. At the end it gives 0, which
  // libcurl takes as end of body.
  size_t n = std::min(size * nitems, body.size() - st->body_offset);
  std::memcpy(buf, body.data() + st->body_offset, n);
  st->body_offset += n;
  if (st->body_offset == body.size()) st->body_sent = true;
  return n;
}

int SeekBody(void* userdata, curl_off_t offset, int origin) {
  auto* st = static_cast<RequestState*>(userdata);
  if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > st->request->body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  // libcurl rewinds when it must send the body again, for instance after a reused connection
  // turned out to be dead. The sent flag is recomputed, so a rewind to 0 of a non-empty body
  // clears it.
  st->body_offset = static_cast<size_t>(offset);
  st->body_sent = st->body_offset == st->request->body->size();
  return CURL_SEEKFUNC_OK;
}

// libcurl hands the body over already expanded, so this one check bounds a
// gzip bomb as well as a plain oversized answer. Returning short makes
// libcurl abort the transfer.
size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* st = static_cast<RequestState*>(userdata);
  const size_t n = size * nmemb;
  // Comparing with the room left avoids overflow in a sum, and the stored body does not exceed the
  // cap, so the subtraction cannot wrap either.
  if (n > kMaxResponseBody - st->response.body.size()) {
    st->limit_error =
        base::Error("net/http: response body larger than " + SizeText(kMaxResponseBody),
                    base::ErrorKind::kProtocol);
    return 0;
  }
  st->response.body.append(ptr, n);
  return n;
}

size_t OnHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto* st = static_cast<RequestState*>(userdata);
  std::string_view line(buffer, size * nitems);
  // The count is not reset by a new status line, so a long run of interim answers also meets the
  // cap.
  st->header_bytes += line.size();
  if (st->header_bytes > kMaxResponseHeaders) {
    st->limit_error =
        base::Error("net/http: response headers larger than " + SizeText(kMaxResponseHeaders),
                    base::ErrorKind::kProtocol);
    return 0;
  }
  HttpResponse& r = st->response;
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer is replaced by the next.
    std::string_view rest = TrimSpace(line);
    size_t sp = rest.find(' ');
    // Drops the headers of the previous block, so those of an interim answer do not mix with the
    // final ones.
    r = HttpResponse();
    // For "HTTP/1.1 404 Not Found" the protocol is "HTTP/1.1", the status "404 Not Found" and the
    // code 404. With no space in the line the whole text is the protocol and the code stays 0.
    r.proto = std::string(rest.substr(0, sp));
    std::string_view status = sp == std::string_view::npos ? "" : TrimSpace(rest.substr(sp + 1));
    int code = 0;
    for (size_t i = 0;
         i < status.size() && i < 3 && std::isdigit(static_cast<unsigned char>(status[i])); i++) {
      code = code * 10 + (status[i] - '0');
    }
    r.status_code = code;
    if (r.proto.starts_with("HTTP/2") || r.proto.starts_with("HTTP/3")) {
      r.status = std::to_string(code) + " " + std::string(StatusText(code));
    } else {
      r.status = std::string(status);
    }
    // An interim 1xx block leaves this false, so the blank line that ends it does not count as the
    // end of the headers.
    st->final_status = code >= 200;
    return size * nitems;
  }
  std::string_view t = TrimSpace(line);
  if (t.empty()) {
    if (st->final_status) st->headers_done = true;
    return size * nitems;
  }
  size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    // Splits at the first colon, so a value may contain more of them. Repeated names are kept as
    // separate entries in arrival order.
    r.headers.push_back(
        {std::string(TrimSpace(t.substr(0, colon))), std::string(TrimSpace(t.substr(colon + 1)))});
  }
  return size * nitems;
}

}  // namespace

// Ignores case and returns the first match; "" stands both for a missing header and for an empty
// value.
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (IEquals(h.name, name)) return h.value;
  }
  return "";
}

// ---------------------------------------------------------------------------
// Proxy selection from the environment.

namespace {

// Holds one kind of match: a network, an address or a domain. An empty port matches the target's
// port whatever it is.
struct NoProxyRule {
  std::optional<IPNet> net;
  std::optional<IP> ip;
  std::string domain;  // starts with "."
  bool match_host = false;
  std::string port;
};

struct EnvProxyConfig {
  std::optional<URL> http_proxy;
  std::optional<URL> https_proxy;
  bool all = false;  // NO_PROXY "*"
  std::vector<NoProxyRule> rules;
};

std::optional<URL> ParseEnvProxy(const std::string& value) {
  if (value.empty()) return std::nullopt;
  auto u = URL::Parse(value);
  if (!u || (u->scheme != "http" && u->scheme != "https" && u->scheme != "socks5") ||
      u->host.empty()) {
    // Handles values written without a scheme, such as "proxy:3128", by reading them again as an
    // http URL. If that fails too, a first parse that has a host is still used as it stands.
    auto retry = URL::Parse("http://" + value);
    if (retry && !retry->host.empty()) return *retry;
    if (!u) return std::nullopt;
  }
  if (u->host.empty()) return std::nullopt;
  return *u;
}

// Loopback targets go direct before the rules are read, so no setting can send them through a
// proxy. After that the first matching rule means direct, and no match means proxy.
bool UseProxy(const EnvProxyConfig& cfg, const URL& u) {
  std::string host = base::AsciiLower(u.Hostname());
  std::string port = u.Port().empty() ? DefaultPort(u.scheme) : u.Port();
  if (host == "localhost") return false;
  auto ip = IP::Parse(host);
  if (ip && ip->IsLoopback()) return false;
  if (cfg.all) return false;
  for (const auto& r : cfg.rules) {
    if (!r.port.empty() && r.port != port) continue;
    if (r.net && ip && r.net->Contains(*ip)) return false;
    if (r.ip && ip && r.ip->Equal(*ip)) return false;
    if (!r.domain.empty() &&
        (host.ends_with(r.domain) || (r.match_host && host == r.domain.substr(1))))
      return false;
  }
  return true;
}

}  // namespace

ProxyFunc EnvironmentProxy(const proxy::Getenv& getenv) {
  auto first = [&](const char* a, const char* b) {
    std::string v = getenv(a).value_or("");
    // An empty upper-case variable counts as unset, and the lower-case one is then read.
    return v.empty() ? getenv(b).value_or("") : v;
  };
  // Shared because the returned function outlives this call. The variables are read once here, so
  // later changes to them have no effect on it.
  auto cfg = std::make_shared<EnvProxyConfig>();
  cfg->http_proxy = ParseEnvProxy(first("HTTP_PROXY", "http_proxy"));
  cfg->https_proxy = ParseEnvProxy(first("HTTPS_PROXY", "https_proxy"));
  std::string no_proxy = first("NO_PROXY", "no_proxy");
  std::string_view list = no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string item = base::AsciiLower(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item == "*") {
      cfg->all = true;
      // The rest of the list no longer matters, since UseProxy tests this flag before the rules.
      break;
    }
    NoProxyRule rule;
    // Networks are tried first and carry no port, so such a rule covers the target on every port.
    if (auto net = IPNet::Parse(item)) {
      rule.net = net;
      cfg->rules.push_back(rule);
      continue;
    }
    std::string host = item;
    // When this fails there is no port, or the item is a bare IPv6 address with many colons, and
    // the whole item stays the host.
    if (auto hp = SplitHostPortStrict(item)) {
      if (hp->first.empty()) continue;
      host = hp->first;
      rule.port = hp->second;
    }
    if (auto ip = IP::Parse(host)) {
      rule.ip = ip;
      cfg->rules.push_back(rule);
      continue;
    }
    // "*.example.com" and ".example.com" both become ".example.com" and cover subdomains. Plain
    // "example.com" gets the dot added and match_host set, so it covers the host itself too.
    if (host.starts_with("*.")) host.erase(0, 1);
    if (!host.starts_with('.')) {
      rule.match_host = true;
      host.insert(host.begin(), '.');
    }
    rule.domain = host;
    cfg->rules.push_back(rule);
  }
  return [cfg](const URL& u) -> std::optional<URL> {
    const std::optional<URL>& p = u.scheme == "https" ? cfg->https_proxy : cfg->http_proxy;
    if (!p || !UseProxy(*cfg, u)) return std::nullopt;
    return p;
  };
}

// ---------------------------------------------------------------------------
// Transport.

struct Transport::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() {
    multi = curl_multi_init();
    easy = curl_easy_init();
  }
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

Transport::Transport(TransportConfig config) : config_(std::move(config)) {
  GlobalInit();
  // Without a configured dialer, connections are made directly with the configured connect
  // timeout.
  dialer_ =
      config_.dialer ? config_.dialer : std::make_shared<DirectDialer>(config_.timeouts.connect);
}

Transport::~Transport() = default;

std::unique_ptr<Transport::Slot> Transport::Acquire() {
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      // Takes the slot returned last, whose connections are the likeliest to be still open.
      auto slot = std::move(idle_.back());
      idle_.pop_back();
      return slot;
    }
  }
  return std::make_unique<Slot>();
}

void Transport::Return(std::unique_ptr<Slot> slot) {
  base::MutexLock lock(mu_);
  idle_.push_back(std::move(slot));
}

void Transport::CloseIdleConnections() {
  std::vector<std::unique_ptr<Slot>> closing;
  {
    base::MutexLock lock(mu_);
    // Slots are moved out under the lock and destroyed after it is released, so closing
    // connections does not hold up other requests. Slots in use at that moment are not affected.
    closing.swap(idle_);
  }
}

base::Result<HttpResponse> Transport::RoundTrip(const HttpRequest& request,
                                                std::optional<SteadyTime> deadline) {
  auto url = URL::Parse(request.url);
  if (!url) return std::unexpected(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return base::Fail("unsupported protocol scheme \"" + url->scheme + "\"",
                      base::ErrorKind::kInvalidArgument);
  }
  if (url->Hostname().empty())
    return base::Fail("http: no Host in request URL", base::ErrorKind::kInvalidArgument);

  RequestState st;
  st.request = &request;
  st.dialer = dialer_.get();
  st.deadline = deadline;
  std::optional<URL> via;
  if (config_.proxy) via = config_.proxy(*url);
  // Names the machine the socket goes to. With an HTTP proxy that is the proxy, not the target,
  // and both the dial address and the placeholder entry below must use it.
  const URL& first_hop = via ? *via : *url;
  st.connect_addr = CanonicalAddr(first_hop);

  std::unique_ptr<Slot> slot = Acquire();
  CURL* h = slot->easy;
  // Clears the previous request's options, including pointers to its stack variables. Open
  // connections survive because the multi handle owns them.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals, which would not suit a process with many threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects come back as ordinary responses, and HttpClient::Do decides what to do with them.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &st);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, SockOpt);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  // Keeps a proxy's answer to CONNECT out of OnHeader, where it would look like the final response
  // and end the header timer too early.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(
      h, CURLOPT_MAXAGE_CONN,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::seconds>(config_.timeouts.idle_conn).count()));
  // Our own deadlines govern; libcurl's connect phase only needs to outlast them.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 0L);

  // libcurl would resolve the first hop's name before calling OpenSocket;
  // a placeholder address spares that lookup (ours happens in the dialer,
  // or on the far side of a SOCKS proxy).
  curl_slist* resolve = nullptr;
  std::string hop_host = first_hop.Hostname();
  // A literal address needs no lookup, so the placeholder is added for names only. Host and port
  // must both match what libcurl looks up, hence the default port.
  if (!IP::Parse(hop_host)) {
    std::string port = first_hop.Port().empty() ? DefaultPort(first_hop.scheme) : first_hop.Port();
    std::string entry = hop_host + ":" + port + ":192.0.2.1";
    resolve = curl_slist_append(resolve, entry.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  }

  std::string proxy_text = via ? via->String() : std::string();
  curl_easy_setopt(h, CURLOPT_PROXY,
                   proxy_text.c_str());  // "" also ignores libcurl's own environment rules

  if (config_.skip_verify) {
    // Peer and host checks are separate options in libcurl, and the proxy pair covers the TLS
    // connection to an https proxy.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  curl_blob roots{};
  if (config_.roots_pem) {
    roots.data = const_cast<char*>(config_.roots_pem->data());
    roots.len = config_.roots_pem->size();
    // libcurl reads the PEM text in place, so config_ must keep it unchanged while transfers run.
    roots.flags = CURL_BLOB_NOCOPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  }

  curl_slist* headers = nullptr;
  bool caller_encoding = false;
  for (const auto& hd : request.headers) {
    if (IEquals(hd.name, "Accept-Encoding")) caller_encoding = true;
    // In libcurl's syntax "Name;" sends a header with an empty value, whereas "Name:" would remove
    // the header.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Removes the "Expect: 100-continue" that libcurl may add to larger bodies, and with it the
  // pause for an interim answer.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // Ask for gzip and expand it, unless the caller chose its own encoding.
  if (!caller_encoding && request.method != "HEAD")
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

  if (request.method == "HEAD") {
    // Tells libcurl to expect no body, whatever length the answer announces; changing the method
    // word alone would leave it waiting for one.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // A known size lets libcurl announce the length instead of sending the body in chunks.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &st);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, SeekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &st);
    // ReadBody may not be called for an empty body, so the flag that starts the header timer is
    // set here.
    if (request.body->empty()) st.body_sent = true;
    if (request.method != "POST")
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    // With nothing to send, the header timer can start as soon as libcurl is ready to transfer.
    st.body_sent = true;
    if (request.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const SteadyTime started = Clock::now();
  const bool tls = url->scheme == "https" || (via && via->scheme == "https");
  std::optional<SteadyTime> written_at;
  std::optional<base::Error> abort_error;
  CURLcode code = CURLE_OK;
  // One pass of the loop lets libcurl work, looks for completion, checks the time limits and then
  // sleeps until the nearest limit or socket activity. Completion is checked first, so a transfer
  // that finished just in time is not reported as timed out.
  curl_multi_add_handle(slot->multi, h);
  while (true) {
    int running = 0;
    curl_multi_perform(slot->multi, &running);
    int left = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done) break;

    const SteadyTime now = Clock::now();
    std::optional<SteadyTime> next;
    // Keeps the earliest of the limits that apply, which sets how long the poll below may sleep.
    auto consider = [&](SteadyTime t) {
      if (!next || t < *next) next = t;
    };
    if (deadline) {
      if (now >= *deadline) {
        const std::string shown = RedactedURL(request.url);
        log::Warnf("Cancelling request with uri %q", shown);
        // The handle leaves the multi handle before the loop ends, because the slot is returned
        // for reuse and `st` goes out of scope.
        curl_multi_remove_handle(slot->multi, h);
        log::Warnf("Request with uri %q successfully cancelled after %v", shown,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - now));
        abort_error = base::Error("net/http: request canceled", base::ErrorKind::kCanceled);
        break;
      }
      consider(*deadline);
    }
    curl_off_t appconnect = 0, pretransfer = 0;
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &appconnect);
    curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    // Both times stay 0 until the handshake is over. Without dialed_at the connection was reused
    // and there is no handshake to limit.
    if (tls && st.dialed_at && appconnect == 0 && pretransfer == 0) {
      SteadyTime limit = *st.dialed_at + std::chrono::duration_cast<Clock::duration>(
                                             config_.timeouts.tls_handshake);
      if (now >= limit) {
        abort_error = base::Error("net/http: TLS handshake timeout", base::ErrorKind::kTimeout);
        curl_multi_remove_handle(slot->multi, h);
        break;
      }
      consider(limit);
    }
    // A pretransfer time above 0 means the connection is ready; together with a fully read body it
    // marks the request as sent. The first such moment is kept.
    if (!written_at && pretransfer > 0 && st.body_sent) written_at = now;
    // Once the final headers are in, this limit ends and the body is bounded just by the overall
    // deadline.
    if (written_at && !st.headers_done) {
      SteadyTime limit = *written_at + std::chrono::duration_cast<Clock::duration>(
                                           config_.timeouts.response_header);
      if (now >= limit) {
        abort_error =
            base::Error("net/http: timeout awaiting response headers", base::ErrorKind::kTimeout);
        curl_multi_remove_handle(slot->multi, h);
        break;
      }
      consider(limit);
    }
    int wait_ms = 1000;
    if (next) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
      // 12.3 ms left gives 13 ms and 5 s gives 1000 ms; a limit that has passed meanwhile gives 0.
      wait_ms = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
    }
    // Until the request is on the wire the phase changes (dial done, TLS
    // done, body written) are only seen here, so look again soon.
    if (!written_at) wait_ms = std::min(wait_ms, 50);
    curl_multi_poll(slot->multi, nullptr, 0, wait_ms, nullptr);
  }
  // The abort paths above have already removed the handle.
  if (!abort_error) curl_multi_remove_handle(slot->multi, h);
  (void)started;
  // libcurl does not copy these lists, so they must last until the transfer is over.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  // A cancelled transfer may leave a half-used connection in the pool of
  // this slot; libcurl closes such connections itself on removal.
  Return(std::move(slot));

  // The saved errors come before libcurl's code because they hold the real cause; a callback that
  // stops a transfer shows up there merely as a generic failure.
  if (abort_error) return std::unexpected(*abort_error);
  if (st.dial_error) return std::unexpected(*st.dial_error);
  if (st.limit_error) return std::unexpected(*st.limit_error);
  if (code != CURLE_OK) {
    // errbuf was cleared before the transfer, so an empty one means libcurl gave no detail and its
    // general text is used.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    switch (code) {
      case CURLE_GOT_NOTHING:
        return base::Fail("EOF", base::ErrorKind::kClosed);
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CACERT_BADFILE:
        return base::Fail("tls: failed to verify certificate: " + detail,
                          base::ErrorKind::kProtocol);
      case CURLE_SSL_CONNECT_ERROR:
        return base::Fail("tls: " + detail, base::ErrorKind::kProtocol);
      default:
        return base::Fail(detail, base::ErrorKind::kIo, code);
    }
  }
  HttpResponse resp = std::move(st.response);
  std::string length = resp.Header("Content-Length");
  // At most 18 digits pass, and 18 nines fit in 64 bits, so stoll cannot throw. Other texts leave
  // content_length as it was.
  if (!length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
      length.size() < 19) {
    resp.content_length = std::stoll(length);
  }
  // A caller that set its own Accept-Encoding gets the body as it was sent, and its headers stay
  // unchanged.
  if (!caller_encoding && IEquals(resp.Header("Content-Encoding"), "gzip")) {
    // The body has been expanded: its size on the wire no longer applies.
    std::erase_if(resp.headers, [](const Header& hd) {
      return IEquals(hd.name, "Content-Encoding") || IEquals(hd.name, "Content-Length");
    });
    resp.content_length = -1;
  }
  return resp;
}

// ---------------------------------------------------------------------------
// Client.

HttpResult HttpClient::Do(const HttpRequest& request) const {
  std::string op = base::AsciiLower(request.method);
  // "GET" becomes "Get", so errors read: Get "<url>": <reason>.
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  const std::string shown = RedactedURL(request.url);
  auto wrap = [&](const std::string& why, base::ErrorKind kind, int64_t number = 0) {
    return base::Error(op + " \"" + shown + "\": " + why, kind, number);
  };
  std::optional<SteadyTime> deadline;
  // A timeout of zero or less means no overall deadline; the transport's phase limits still apply.
  if (timeout_ > std::chrono::nanoseconds::zero()) {
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout_);
  }
  HttpResult out;
  auto resp = transport_->RoundTrip(request, deadline);
  if (!resp) {
    std::string why = resp.error().message();
    // RoundTrip uses this kind when the deadline passes, so callers of the client see it as a
    // timeout.
    if (resp.error().kind() == base::ErrorKind::kCanceled) {
      why += " (Client.Timeout exceeded while awaiting headers)";
      out.error = wrap(why, base::ErrorKind::kTimeout);
    } else {
      out.error = wrap(why, resp.error().kind(), resp.error().number());
    }
    return out;
  }
  out.response = std::move(*resp);
  int code = out.response->status_code;
  bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
  if (redirect && !refuse_redirects_.empty() && !out.response->Header("Location").empty()) {
    // The response stays in the result beside the error, and the error number carries the status
    // code. A redirect without a Location header is not refused.
    out.error = wrap(refuse_redirects_, base::ErrorKind::kProtocol, code);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Set-up.

base::Result<TransportConfig> ProxyConfig(std::string_view proxy_uri, const Timeouts& timeouts,
                                          const proxy::Getenv& getenv) {
  TransportConfig cfg;
  cfg.timeouts = timeouts;
  auto direct = std::make_shared<DirectDialer>(timeouts.connect);
  cfg.dialer = direct;
  // An empty setting means direct connections, and the proxy variables of the environment are not
  // read.
  if (proxy_uri.empty()) return cfg;
  if (proxy_uri == "auto") {
    auto from_env = proxy::FromEnvironment(getenv);
    // A dialer from the environment takes precedence. If there is none, the HTTP proxy variables
    // are applied per request.
    if (from_env->IsDirect()) {
      cfg.proxy = EnvironmentProxy(getenv);
    } else {
      cfg.dialer = from_env;
    }
    return cfg;
  }
  auto u = URL::Parse(proxy_uri);
  if (!u) return std::unexpected(u.error());
  if (u->scheme == "http" || u->scheme == "https") {
    URL proxy_url = *u;
    // Captures its own copy of the URL, since the parsed one ends with this call.
    cfg.proxy = [proxy_url](const URL& target) -> std::optional<URL> {
      // Link-local addresses (instance metadata) never go through the proxy.
      if (target.host.starts_with("169.254.")) return std::nullopt;
      return proxy_url;
    };
    return cfg;
  }
  if (u->scheme == "socks5" || u->scheme == "socks") {
    auto d = proxy::FromURL(&*u, direct);
    if (!d) return std::unexpected(d.error());
    // The proxy function stays empty here: libcurl sees no proxy, and the dialer gets the target's
    // host and port.
    cfg.dialer = *d;
    return cfg;
  }
  return base::Fail("unknown scheme " + u->scheme, base::ErrorKind::kInvalidArgument);
}

namespace {

base::Mutex g_default_mu;  // guards the two defaults below; taken only to swap or copy them
std::shared_ptr<Transport> g_transport ZI_GUARDED_BY(g_default_mu);
std::shared_ptr<HttpClient> g_client ZI_GUARDED_BY(g_default_mu);

}  // namespace

size_t CheckPEM(std::string_view pem) {
  // The BIO reads `pem` in place, so the text must stay valid until BIO_free.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    count++;
  }
  // The loop ends with a failed read that leaves an error in OpenSSL's per-thread queue; clearing
  // it stops later TLS calls on this thread from picking it up.
  ERR_clear_error();
  BIO_free(bio);
  if (count == 0) throw base::Fault("invalid PEM");
  return count;
}

const std::string& BuiltinRoots() {
  // The text is copied and checked on first use; C++ makes concurrent first callers wait for that.
  static const std::string* roots = [] {
    auto* s = new std::string(BuiltinRootsData());
    CheckPEM(*s);
    return s;
  }();
  return *roots;
}

base::Result<void> NetSetupWith(std::string_view proxy_uri, bool use_builtin_roots, bool skip_certs,
                                const Timeouts& timeouts, const proxy::Getenv& getenv) {
  auto cfg = ProxyConfig(proxy_uri, timeouts, getenv);
  // Nothing has been installed yet, so a bad setting leaves the previous defaults in place.
  if (!cfg) return std::unexpected(cfg.error());
  cfg->skip_verify = skip_certs;
  if (use_builtin_roots) cfg->roots_pem = BuiltinRoots();
  auto transport = std::make_shared<Transport>(std::move(*cfg));
  auto client = std::make_shared<HttpClient>(transport, timeouts.request);
  // Everything is built before the lock is taken, and both pointers change under it, so no caller
  // sees a new client with an old transport. Requests holding the old pair keep it alive until
  // they finish.
  base::MutexLock lock(g_default_mu);
  g_transport = transport;
  g_client = client;
  return {};
}

base::Result<void> NetSetup(std::string_view proxy_uri, bool use_builtin_roots, bool skip_certs) {
  return NetSetupWith(proxy_uri, use_builtin_roots, skip_certs, Timeouts{}, proxy::ProcessGetenv);
}

std::shared_ptr<Transport> DefaultTransport() {
  base::MutexLock lock(g_default_mu);
  // Used before any set-up, this default connects directly and ignores the proxy variables. A
  // later NetSetupWith replaces it.
  if (!g_transport) g_transport = std::make_shared<Transport>(TransportConfig{});
  return g_transport;
}

std::shared_ptr<HttpClient> DefaultClient() {
  base::MutexLock lock(g_default_mu);
  // Repeats the creation step because calling DefaultTransport here would take g_default_mu a
  // second time.
  if (!g_transport) g_transport = std::make_shared<Transport>(TransportConfig{});
  if (!g_client) g_client = std::make_shared<HttpClient>(g_transport, kRequestTimeout);
  return g_client;
}

}  // namespace zi::net
