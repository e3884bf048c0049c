/*
 * Sends query samples to the gateway and turns its answer into plain result values. SaveSamples
 * encodes the samples to JSON, Client::Do compresses and sends that body, and a decode callback
 * that Do runs before it returns fills in the identifiers and counters. Failures travel as values:
 * an encoding or compression error returns before any request is made, while later errors can
 * stand beside a response. Callers must therefore check the error first, even when a response is
 * present.
 */
#include "api/sgclient.h"

#include <nlohmann/json.hpp>

#include "api/json_writer.h"

namespace zi::api::sgclient {

namespace {

// Pairs come out in key order because the map is sorted: {b:2, a:1} gives "a=1&b=2". An empty map
// gives an empty string, which Do uses to leave out the "?".
std::string EncodeQuery(const std::map<std::string, std::string>& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  return out;
}

// The text matters as well as the kind: Do compares the message with "EOF" to recognise a blank
// answer.
base::Error DecodeError(std::string what) {
  return base::Error(std::move(what), base::ErrorKind::kProtocol);
}

}  // namespace

base::Result<std::string> CompactJson(std::string_view json) {
  try {
    nlohmann::json parsed = nlohmann::json::parse(json.begin(), json.end());
    (void)parsed;
  } catch (const nlohmann::json::parse_error& e) {
    return base::Fail(std::string("json: invalid raw JSON value: ") + e.what(),
                      base::ErrorKind::kInvalidArgument);
  }
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < json.size(); i++) {
    const char c = json[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    // The character after a backslash is copied unexamined, so \" does not end the string, while
    // in \\" the second backslash is used up and the quote does end it.
    if (escaped) {
      escaped = false;
      out += c;
    } else if (c == '\\') {
      escaped = true;
      out += c;
    } else if (c == '"') {
      in_string = false;
      out += c;
    } else if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. The whole sequence is
      // replaced by one escape, and the loop's own increment skips the third byte.
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

base::Result<std::string> EncodeSamples(const std::vector<QuerySample>& samples) {
  api::JsonWriter w;
  w.BeginArray();
  for (size_t i = 0; i < samples.size(); i++) {
    const QuerySample& s = samples[i];
    w.BeginObject();
    w.Key("text");
    w.String(s.Text);
    w.Key("plan");
    if (s.Plan.raw.empty()) {
      w.Null();
    } else {
      // The index in the error text counts from zero, so a bad plan in the third sample is
      // reported as "sample 2".
      auto plan = CompactJson(s.Plan.raw);
      if (!plan) {
        return base::Fail("json: error encoding plan of sample " + std::to_string(i) + ": " +
                              plan.error().message(),
                          base::ErrorKind::kInvalidArgument);
      }
      w.Raw(*plan);
    }
    w.Key("planErrMsg");
    w.String(s.PlanErrMsg);
    if (!s.KxSgID.empty()) {
      w.Key("kxsgId");
      w.String(s.KxSgID);
    }
    w.EndObject();
  }
  w.EndArray();
  // Errors of the writer are looked at once, after the array is closed and before the text is
  // taken.
  if (w.error()) return std::unexpected(*w.error());
  return w.Take();
}

// Blank input is reported as "EOF", which Do may forgive. A JSON null, a missing key or a null
// field leaves the defaults of zero and an empty list, and unknown keys are ignored. A wrong type
// fails the whole decoding, so no partly filled answer is returned.
base::Result<SaveSamplesResponse> DecodeSaveSamplesResponse(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return std::unexpected(DecodeError("EOF"));
  }
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body.begin(), body.end());
  } catch (const nlohmann::json::parse_error& e) {
    return std::unexpected(DecodeError(e.what()));
  }
  SaveSamplesResponse out;
  if (j.is_null()) return out;
  if (!j.is_object()) {
    return std::unexpected(DecodeError("json: cannot unmarshal " + std::string(j.type_name()) +
                                       " into value of type client.SaveSamplesResponse"));
  }
  if (auto it = j.find("hashes"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) {
      return std::unexpected(DecodeError("json: cannot unmarshal " + std::string(it->type_name()) +
                                         " into value of type []client.SampleID"));
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        return std::unexpected(DecodeError("json: cannot unmarshal " + std::string(v.type_name()) +
                                           " into value of type client.SampleID"));
      }
      out.SampleIds.push_back(v.get<std::string>());
    }
  }
  // Each slot points into the local result, so the loop must finish before that result is
  // returned.
  struct Counter {
    const char* key;
    int64_t* slot;
  } counters[] = {{"known", &out.Known}, {"queued", &out.Queued}, {"overload", &out.Overload}};
  for (const auto& c : counters) {
    auto it = j.find(c.key);
    if (it == j.end() || it->is_null()) continue;
    // This tests how the number was written, not its value: 3 is accepted, but 3.0 parses as a
    // float and is refused.
    if (!it->is_number_integer()) {
      return std::unexpected(DecodeError("json: cannot unmarshal " + std::string(it->type_name()) +
                                         " into value of type int (" + c.key + ")"));
    }
    *c.slot = it->get<int64_t>();
  }
  return out;
}

Client::Client(std::string token, std::string base_uri, std::shared_ptr<net::Transport> transport)
    : base_uri_(std::move(base_uri)),
      transport_(std::move(transport)),
      timeout_(net::kRequestTimeout) {
  // Built once and copied into every request. Content-Encoding is left to Do because it depends on
  // whether there is a body.
  headers_ = {
      {"Accept", "application/json"},
      {"Cache-Control", "no-cache, no-store"},
      {"Pragma", "no-cache"},
      {"Authorization", "Bearer " + token},
      {"User-Agent", std::string(kUserAgent)},
  };
}

api::Outcome Client::Do(std::string_view method, std::string_view path,
                        const std::map<std::string, std::string>& query,
                        const std::optional<std::string>& json_body,
                        const std::function<base::Result<void>(std::string_view)>& decode) {
  api::Outcome out;
  net::HttpRequest req;
  req.method = std::string(method);
  if (json_body) {
    auto gz = api::Gzip(*json_body, -1);
    if (!gz) {
      out.error = gz.error();
      return out;
    }
    req.body = std::move(*gz);
  }
  const std::string q = EncodeQuery(query);
  // The path must bring its own leading slash: "/queries/samples" is appended to the base and
  // "/v1". A base ending in a slash would give a double one.
  req.url =
      base_uri_ + "/" + std::string(kVersion) + std::string(path) + (q.empty() ? "" : "?" + q);
  for (const auto& [k, v] : headers_) req.headers.push_back({k, v});
  req.headers.push_back({"Content-Type", "application/json"});
  if (json_body) req.headers.push_back({"Content-Encoding", "gzip"});

  auto transport = transport_ ? transport_ : net::DefaultTransport();
  net::HttpClient http(transport, timeout_, std::string(kRedirectError));
  net::HttpResult result = http.Do(req);
  // A result with neither part becomes an error, so a caller that sees no error can rely on a
  // response being there.
  if (!result.response && !result.error) {
    out.error = base::Error("HTTP nil response", base::ErrorKind::kProtocol);
    return out;
  }
  out.error = std::move(result.error);
  out.response = std::move(result.response);
  if (!out.response) return out;
  // An error that arrives together with a response is treated as a refused redirect. It is kept as
  // it is: no status error replaces it and the body is not decoded.
  const bool redirected = out.error.has_value();
  const net::HttpResponse& resp = *out.response;
  if (resp.status_code > 299 && !redirected) {
    out.error =
        base::Error("HTTP Status Code: " + resp.status, base::ErrorKind::kServer, resp.status_code);
  }
  // A negative length means the size was not announced, so such a body is still tried. If it
  // proves blank, the "EOF" is forgiven; a blank body with an announced length, say 2, stays an
  // error. Bodies of failed statuses are decoded too, but the status error wins over a decoding
  // error.
  if (!redirected && decode && resp.content_length != 0 && method != "HEAD") {
    auto decoded = decode(resp.body);
    const bool eof_ok = !decoded && decoded.error().message() == "EOF" && resp.content_length < 0;
    if (!decoded && !eof_ok && !out.error) out.error = decoded.error();
  }
  return out;
}

SaveSamplesResult QueriesService::SaveSamples(const std::vector<QuerySample>& samples) {
  SaveSamplesResult r;
  auto body = EncodeSamples(samples);
  if (!body) {
    r.error = body.error();
    return r;
  }
  SaveSamplesResponse answer;
  // Capturing the local by reference works because Do calls the callback before returning. The
  // assignment happens only after a complete decoding, so a failure leaves the list empty and the
  // counters zero.
  api::Outcome out = c_->Do("POST", "/queries/samples", {}, *body, [&answer](std::string_view b) {
    auto d = DecodeSaveSamplesResponse(b);
    if (!d) return base::Result<void>(std::unexpected(d.error()));
    answer = std::move(*d);
    return base::Result<void>();
  });
  // Copied even when there is an error: a status above 299 with a readable body yields both.
  r.ids = std::move(answer.SampleIds);
  r.known = answer.Known;
  r.queued = answer.Queued;
  r.overload = answer.Overload;
  r.response = std::move(out.response);
  r.error = std::move(out.error);
  return r;
}

// The client lives on the heap and stays there, because its QueriesService keeps a pointer back to
// it.
std::unique_ptr<Client> NewClient(std::string token, std::string base_uri,
                                  std::shared_ptr<net::Transport> transport) {
  return std::make_unique<Client>(std::move(token), std::move(base_uri), std::move(transport));
}

}  // namespace zi::api::sgclient
