/*
 * Sends API requests over a pluggable transport and keeps traffic counts for each client. Do
 * builds the body, URL and headers, runs the request, records the counts, then checks the status
 * and hands the payload to the caller's sink. NewClient also enters the client in a process-wide
 * list, which the free GetStats walks to add up the totals. Settings and counters belong to the
 * client, with separate mutexes for the counters and the log callback.
 */
#include "api/client.h"

#include <zlib.h>

#include <atomic>

namespace zi::api {

namespace {

base::Mutex g_clients_mu;  // guards Clients(); taken before any client's stats mutex
std::vector<std::shared_ptr<Client>>& Clients() ZI_REQUIRES(g_clients_mu) {
  // Allocated once and never deleted, so the list remains usable while other static objects are
  // being destroyed at exit.
  static auto* clients = new std::vector<std::shared_ptr<Client>>();
  return *clients;
}

// Groups traffic by the first path part: "/hosts/12" gives "hosts", while "/", "//x" and a path
// without a leading slash all give "_".
std::string PathSegment(std::string_view path) {
  if (!path.starts_with('/')) return "_";
  path.remove_prefix(1);
  std::string_view seg = path.substr(0, path.find('/'));
  return seg.empty() ? "_" : std::string(seg);
}

std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  // The map iterates in key order, so equal queries produce the same string.
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  return out;
}

// At most the first 50 bytes, with every byte outside 32..126 shown as ".",
// quoted: safe to log whatever the service sent.
std::string PayloadExcerpt(std::string_view body) {
  std::string out = "\"";
  for (unsigned char c : body.substr(0, 50)) {
    if (c < 32 || c > 126) {
      out += '.';
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

base::Result<std::string> Gzip(std::string_view data, int level) {
  if (level < -2 || level > 9) {
    return base::Fail("gzip: invalid compression level: " + std::to_string(level),
                      base::ErrorKind::kInvalidArgument);
  }
  z_stream zs{};
  // Level -2 selects Huffman coding without string matching, which zlib expresses as a strategy
  // and not as a level; -1 passes through as zlib's default level.
  int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
  int zlevel = level == -2 ? Z_DEFAULT_COMPRESSION : level;
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of the zlib
  // ones.
  if (deflateInit2(&zs, zlevel, Z_DEFLATED, 15 + 16, 8, strategy) != Z_OK) {
    return base::Fail("gzip: cannot start the compressor", base::ErrorKind::kIo);
  }
  std::string out;
  // Sized for the worst case so that one deflate call can finish the stream; the buffer is cut to
  // the produced length afterwards.
  out.resize(deflateBound(&zs, data.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return base::Fail("gzip: compression failed", base::ErrorKind::kIo);
  out.resize(produced);
  return out;
}

Client::Client(std::string token, std::string base_uri, std::shared_ptr<net::Transport> transport)
    : token_(std::move(token)),
      base_uri_(std::move(base_uri)),
      transport_(std::move(transport)),
      timeout_ns_(
          std::chrono::duration_cast<std::chrono::nanoseconds>(net::kRequestTimeout).count()) {
  headers_ = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token_},
      {"User-Agent", std::string(kUserAgent)},
  };
}

void Client::SetCompressionLevel(int level) { compression_level_ = level; }
void Client::SetReadOnly(bool read_only) { read_only_ = read_only; }
void Client::SetTimeout(std::chrono::nanoseconds timeout) { timeout_ns_ = timeout.count(); }
void Client::SetLog(std::function<void(const std::string&)> log) {
  base::MutexLock lock(log_mu_);
  log_ = std::move(log);
}

Stats Client::GetStats() const {
  base::MutexLock lock(stats_mu_);
  Stats s;
  s.requests = request_count_;
  s.bytes_by_segment = bytes_sent_;
  // Summed under the same lock as the copy, so the total agrees with the segments in the snapshot.
  for (const auto& [k, v] : bytes_sent_) s.bytes_total += v;
  return s;
}

Outcome Client::Do(std::string_view method, std::string_view path,
                   const std::map<std::string, std::string>& query, const Body& body,
                   const Sink& sink) {
  Outcome out;
  // In read-only mode a modifying request gets a made-up 200 answer with no error. It returns
  // before the transport and the counters, so it does not show up in the statistics.
  if (read_only_ && method != "GET" && method != "HEAD") {
    ApiResponse fake;
    fake.status_code = 200;
    fake.status = "200 OK";
    out.response = std::move(fake);
    return out;
  }

  net::HttpRequest req;
  req.method = std::string(method);
  std::string content_type = "application/json";
  std::string content_encoding;
  // JSON is always compressed, and a stream only when marked compressible. Any other stream goes
  // out unchanged under the encoding its caller declared, and without a body the request's body
  // stays unset.
  if (body.kind == Body::Kind::kJson || (body.kind == Body::Kind::kStream && body.compressible)) {
    auto gz = Gzip(body.data, compression_level_);
    if (!gz) {
      out.error = gz.error();
      return out;
    }
    req.body = std::move(*gz);
    content_encoding = "gzip";
    if (body.kind == Body::Kind::kStream) content_type = body.content_type;
  } else if (body.kind == Body::Kind::kStream) {
    req.body = body.data;
    content_type = body.content_type;
    content_encoding = body.content_encoding;
  }
  // Measured after compression, so the statistics and the status error give the bytes of the body
  // as sent.
  const size_t sent = req.body ? req.body->size() : 0;

  std::string q = EncodeQuery(query);
  req.url =
      base_uri_ + "/" + std::string(kAPIVersion) + std::string(path) + (q.empty() ? "" : "?" + q);

  for (const auto& [k, v] : headers_) req.headers.push_back({k, v});
  // Replaces a header of exactly this name or appends a new one, so a sink's Accept takes the
  // place of the default instead of being sent beside it. The comparison is case-sensitive.
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& h : req.headers) {
      if (h.name == name) {
        h.value = value;
        return;
      }
    }
    req.headers.push_back({name, value});
  };
  set("Content-Type", content_type);
  if (!content_encoding.empty()) set("Content-Encoding", content_encoding);
  if (sink.kind == Sink::Kind::kStream) {
    if (!sink.accept.empty()) set("Accept", sink.accept);
    if (!sink.accept_encoding.empty()) set("Accept-Encoding", sink.accept_encoding);
  }

  auto transport = transport_ ? transport_ : net::DefaultTransport();
  net::HttpClient http(transport, std::chrono::nanoseconds(timeout_ns_.load()),
                       std::string(kRedirectError));
  net::HttpResult result = http.Do(req);

  {
    base::MutexLock lock(stats_mu_);
    // Counted once the call has returned, whether or not it succeeded, and the lock is not held
    // during the network wait.
    request_count_++;
    if (sent > 0) bytes_sent_[PathSegment(path)] += sent;
  }

  if (!result.response && !result.error) {
    out.error = base::Error("HTTP nil response", base::ErrorKind::kProtocol);
    return out;
  }
  out.error = std::move(result.error);
  out.response = std::move(result.response);
  if (!out.response) return out;
  // An error that arrives together with a response is treated as a refused redirect: that error is
  // kept, the status is not turned into another one, and the sink is not fed.
  const bool redirected = out.error.has_value();
  ApiResponse& resp = *out.response;
  if (resp.status_code > 299 && !redirected) {
    out.error = base::Error(
        "HTTP Status Code: " + resp.status + " [sending " + std::to_string(sent) + " bytes]",
        base::ErrorKind::kServer, resp.status_code);
  }

  bool consumed = false;
  // Error statuses get here too, so a sink can receive the body of a 4xx answer. A content length
  // of 0 means there is nothing to read, while a negative one means the length is unknown.
  if (!redirected && sink.kind != Sink::Kind::kNone && resp.content_length != 0 &&
      method != "HEAD") {
    consumed = true;
    if (sink.kind == Sink::Kind::kStream) {
      if (sink.out != nullptr) *sink.out = resp.body;
    } else if (sink.decode) {
      auto decoded = sink.decode(resp.body);
      // With an unknown length, an empty body only becomes apparent when the decoder reports EOF,
      // so that is accepted. With a known length of, say, 20, EOF remains an error.
      bool eof_ok = !decoded && decoded.error().message() == "EOF" && resp.content_length < 0;
      // A status error set earlier takes precedence over a decoding error.
      if (!decoded && !eof_ok && !out.error) out.error = decoded.error();
    }
  }

  // Logs a payload nobody asked for, and only on success.
  if (!out.error && !consumed && !resp.body.empty()) {
    std::function<void(const std::string&)> log;
    {
      base::MutexLock lock(log_mu_);
      // Copied under the lock and called outside it, so the callback may itself call SetLog
      // without deadlocking.
      log = log_;
    }
    if (log) {
      log(std::string(method) + " " + std::string(path) + " unexpected payload[" +
          std::to_string(resp.body.size()) + "] " + PayloadExcerpt(resp.body));
    }
  }
  return out;
}

std::shared_ptr<Client> NewClient(std::string token, std::string base_uri,
                                  std::shared_ptr<net::Transport> transport) {
  auto c = std::make_shared<Client>(std::move(token), std::move(base_uri), std::move(transport));
  base::MutexLock lock(g_clients_mu);
  // The list shares ownership, so the client and its counts remain after the caller drops its
  // pointer.
  Clients().push_back(c);
  return c;
}

Stats GetStats() {
  base::MutexLock lock(g_clients_mu);
  Stats total;
  for (const auto& c : Clients()) {
    // Each snapshot is consistent in itself, but clients are read one after another, so the total
    // is not a single instant across them all.
    Stats s = c->GetStats();
    total.requests += s.requests;
    total.bytes_total += s.bytes_total;
    for (const auto& [k, v] : s.bytes_by_segment) total.bytes_by_segment[k] += v;
  }
  return total;
}

}  // namespace zi::api
