// The endpoints of the service API, each a thin layer over Client::Do.
#include <charconv>

#include "api/client.h"

namespace zi::api {

namespace {

// Do takes its query by const reference, so endpoints with no query map share this one. It is
// built during static initialisation, so a call made from another file's static initialiser could
// meet it unconstructed.
const std::map<std::string, std::string> kNoQuery;

// Wraps a failure found before sending. The response stays empty, so callers must test it before
// reading, even though other failures may carry one.
Outcome EncodeError(const base::Error& e) {
  Outcome out;
  out.error = e;
  return out;
}

// Has no trailing slash, so every caller's suffix brings its own: host 42 and agent "main" give
// "/hosts/42/agents/main", and CheckIn adds "/checkin".
std::string AgentPath(uint64_t host, std::string_view agent) {
  return "/hosts/" + std::to_string(host) + "/agents/" + std::string(agent);
}

// Takes the encoding result rather than finished text, so an endpoint can pass ToJson straight in.
// When encoding failed, Do is not called and nothing goes on the wire.
Outcome SendJson(Client* c, std::string_view method, const std::string& path,
                 const base::Result<std::string>& json, const Sink& sink = Sink::None()) {
  if (!json) return EncodeError(json.error());
  return c->Do(method, path, kNoQuery, Body::Json(*json), sink);
}

// The lambda keeps the raw pointer, so `out` must outlive the request. It is assigned only after
// the whole body has decoded: a bad body leaves the old contents, a good one replaces them rather
// than merging. A null `out` still has the body checked.
Sink StringMapSink(std::map<std::string, std::string>* out) {
  return Sink::Json([out](std::string_view body) -> base::Result<void> {
    auto m = DecodeStringMap(body);
    if (!m) return std::unexpected(m.error());
    if (out != nullptr) *out = std::move(*m);
    return {};
  });
}

// The options whose values never leave the agent in the clear.
bool IsSensitiveOption(std::string_view name) { return name == "api-token" || name == "proxy-uri"; }

}  // namespace

Outcome AgentsService::CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) {
  return SendJson(c_, "POST", AgentPath(host, agent) + "/checkin", ToJson(status));
}

Outcome AgentsService::PublishFeatures(uint64_t host, std::string_view agent,
                                       const std::vector<AgentFeature>& features) {
  // Template deduction does not look through conversions, so a bare vector would not select the
  // list overload of ToJson. The engaged optional does, and it also makes an empty vector encode
  // as [] instead of null.
  return SendJson(c_, "POST", AgentPath(host, agent) + "/features",
                  ToJson(std::optional<std::vector<AgentFeature>>(features)));
}

Outcome AgentsService::GetConfig(uint64_t host, std::string_view agent,
                                 std::map<std::string, std::string>* out) {
  // This GET carries a JSON body, the literal {}, unlike GetStorageValue, which sends none.
  return c_->Do("GET", AgentPath(host, agent) + "/config", kNoQuery, Body::Json("{}"),
                StringMapSink(out));
}

Outcome AgentsService::ReportConfig(uint64_t host, std::string_view agent,
                                    const std::map<std::string, ConfigElem>& config) {
  // Works on a copy, so the masking below never reaches the caller's live configuration.
  ConfigData data{config};
  for (auto& [name, elem] : *data.elems) {
    // Unset and empty values are left alone, so the service can still tell them from a masked one.
    // The flag is taken before either rewrite and stays right, as both replacements are non-empty.
    bool has_value = elem.value && !elem.value->empty();
    if (name.starts_with("secret-") && has_value) elem.value = "secret";
    // Runs second so that it wins: a sensitive "secret-x" ends as "<sensitive>", not "secret". For
    // "api-token" holding "abc" the flag is also set, so the output says why the value is hidden.
    if ((elem.sensitive || IsSensitiveOption(name)) && has_value) {
      elem.value = "<sensitive>";
      elem.sensitive = true;
    }
  }
  // The answer must still decode as an object of strings, though its contents are dropped.
  std::map<std::string, std::string> ignored;
  return SendJson(c_, "PUT", AgentPath(host, agent) + "/config/current?version=1", ToJson(data),
                  StringMapSink(&ignored));
}

Outcome AgentsService::SendProfile(uint64_t host, std::string_view agent, std::string_view name,
                                   std::string_view profile) {
  // The whole body is one JSON string, not an object: the two bytes "Ma" go out as "TWE=" in
  // quotes. The writer's error needs no check, since only Float can set it.
  JsonWriter w;
  w.Bytes(profile);
  return c_->Do("POST", AgentPath(host, agent) + "/profiles/" + std::string(name), kNoQuery,
                Body::Json(w.Take()), Sink::None());
}

Outcome AgentsService::GetStorageValue(uint64_t host, std::string_view agent, std::string_view key,
                                       std::string* out) {
  return c_->Do("GET", AgentPath(host, agent) + "/storage/" + std::string(key), kNoQuery,
                Body::None(), Sink::Stream(out, "application/octet-stream"));
}

Outcome AgentsService::SetStorageValue(uint64_t host, std::string_view agent, std::string_view key,
                                       std::string_view value, uint32_t expires) {
  // The value goes as a raw stream with compression left off, the default of Body::Stream. With
  // `expires` at 0 the map stays empty and no parameter is added.
  std::map<std::string, std::string> query;
  if (expires != 0) query["expires"] = std::to_string(expires);
  return c_->Do("PUT", AgentPath(host, agent) + "/storage/" + std::string(key), query,
                Body::Stream(std::string(value), "application/octet-stream"), Sink::None());
}

Outcome EventsService::Create(Event& event) {
  // The default is written before encoding, so the caller's record keeps "system" even if encoding
  // or sending then fails.
  if (event.group.empty()) event.group = "system";
  return SendJson(c_, "POST", "/events", ToJson(event));
}

Outcome HostsService::GetCredentials(uint64_t host, std::string_view host_type,
                                     std::map<std::string, std::string>* out) {
  if (host_type.empty())
    return EncodeError(base::Error("empty host type", base::ErrorKind::kInvalidArgument));
  return c_->Do("GET",
                "/hosts/" + std::to_string(host) + "/credentials?type=" + std::string(host_type),
                kNoQuery, Body::Json("{}"), StringMapSink(out));
}

Outcome HostsService::SetCredentials(uint64_t host, std::string_view host_type,
                                     const std::map<std::string, std::string>& creds) {
  if (host_type.empty())
    return EncodeError(base::Error("empty host type", base::ErrorKind::kInvalidArgument));
  return SendJson(c_, "PUT",
                  "/hosts/" + std::to_string(host) + "/credentials?type=" + std::string(host_type),
                  ToJson(std::optional<std::map<std::string, std::string>>(creds)));
}

Outcome HostsService::ReportVariables(uint64_t host,
                                      const std::map<std::string, std::string>& variables) {
  return SendJson(c_, "PUT", "/hosts/" + std::to_string(host) + "/variables",
                  ToJson(std::optional<std::map<std::string, std::string>>(variables)));
}

Outcome HostsService::ModifyTags(uint64_t host, const TagsPayload& tags) {
  return SendJson(c_, "PUT", "/hosts/" + std::to_string(host) + "/tags", ToJson(tags));
}

Outcome QueriesService::BulkCreate(const std::vector<Query>& queries) {
  return SendJson(c_, "PUT", "/queries", ToJson(std::optional<std::vector<Query>>(queries)));
}

Outcome QueriesService::GetWaitTypeExclusions(std::string_view host_type, std::string_view db_name,
                                              std::string_view db_version,
                                              std::vector<std::string>* exclusions,
                                              std::chrono::seconds* refresh) {
  // Filled through a reference held by the sink, which therefore must not be used after this
  // method returns. The caller's outputs stay untouched until the outcome is known.
  WaitTypeExclusions decoded;
  auto sink = Sink::Json([&decoded](std::string_view body) -> base::Result<void> {
    auto d = DecodeWaitTypeExclusions(body);
    if (!d) return std::unexpected(d.error());
    decoded = std::move(*d);
    return {};
  });
  std::map<std::string, std::string> query = {{"hostType", std::string(host_type)},
                                              {"dbName", std::string(db_name)},
                                              {"dbVersion", std::string(db_version)}};
  Outcome out = c_->Do("GET", "/queries/waits/exclusions", query, Body::None(), sink);
  if (!out.ok()) {
    if (exclusions != nullptr) exclusions->clear();
    if (refresh != nullptr) *refresh = std::chrono::seconds(0);
    return out;
  }
  if (exclusions != nullptr) *exclusions = decoded.data.value_or(std::vector<std::string>{});
  if (refresh != nullptr) {
    *refresh = std::chrono::seconds(86400);
    std::string header = out.response ? out.response->Header(kWaitExclusionRefreshHeader) : "";
    constexpr std::string_view kPrefix = "max-age=";
    // The match is exact: "max-age=3600" gives 3600 s, while another case or a directive placed
    // before it keeps the default of a day.
    if (header.starts_with(kPrefix)) {
      std::string_view digits = std::string_view(header).substr(kPrefix.size());
      int64_t secs = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
      // All three tests matter. "max-age=60, public" stops at the comma, an overflowing number
      // sets ec, and "max-age=0" falls below 1; each leaves 86400 s. A zero interval thus means
      // failure only.
      if (ec == std::errc() && p == digits.data() + digits.size() && secs >= 1)
        *refresh = std::chrono::seconds(secs);
    }
  }
  return out;
}

Outcome QueriesService::PostSamples(const std::vector<QuerySample>& samples) {
  // One sample with a NaN or infinite latency makes ToJson fail, and then the whole batch stays
  // unsent.
  return SendJson(c_, "POST", "/queries/samples",
                  ToJson(std::optional<std::vector<QuerySample>>(samples)));
}

Outcome QueriesService::PutDeadlocks(const std::vector<Deadlock>& deadlocks) {
  return SendJson(c_, "PUT", "/queries/deadlocks",
                  ToJson(std::optional<std::vector<Deadlock>>(deadlocks)));
}

Outcome AssertsService::Report(const std::vector<Assert>& asserts) {
  // The raw objects of each assert are checked during encoding, so a single malformed one stops
  // the entire report.
  return SendJson(c_, "POST", "/asserts/asserts",
                  ToJson(std::optional<std::vector<Assert>>(asserts)));
}

}  // namespace zi::api
