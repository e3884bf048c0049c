/*
 * Turns records into JSON request bodies and service answers back into values. Encoding runs in a
 * fixed order: ToJson checks raw JSON fields, lets the record write itself into a fresh
 * JsonWriter, then Finish returns either the text or the writer's error. Nested records share that
 * writer, so a bad float deep inside fails the whole document. Decoding goes through ParseFirst,
 * then checks the JSON kind at each level before reading it. Both directions report problems as
 * results, so callers must check before using the value.
 */
#include "api/records.h"

#include <nlohmann/json.hpp>
#include <sstream>

namespace zi::api {

namespace {

// Unset and empty differ on the wire: no list writes null, an empty list writes []. WriteList
// keeps the same rule for records.
void WriteStringList(JsonWriter& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : *list) w.String(s);
  w.EndArray();
}

template <class T>
void WriteList(JsonWriter& w, const std::optional<std::vector<T>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : *list) item.WriteJson(w);
  w.EndArray();
}

// Set but empty bytes become "" and unset ones null, so the reader can tell the two apart.
void WriteBytes(JsonWriter& w, const std::optional<std::string>& bytes) {
  if (bytes) {
    w.Bytes(*bytes);
  } else {
    w.Null();
  }
}

std::string KindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    // Signed, unsigned and floating-point values are separate types in the library, and all of
    // them land here.
    default:
      return "number";
  }
}

base::Error TypeError(const nlohmann::json& j, std::string_view type) {
  return base::Error(
      "json: cannot unmarshal " + KindName(j) + " into value of type " + std::string(type),
      base::ErrorKind::kProtocol);
}

base::Result<nlohmann::json> ParseFirst(std::string_view body) {
  // A blank body is caught first so that it reports "EOF", distinct from the "unexpected EOF" of a
  // document cut off midway.
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail("EOF", base::ErrorKind::kProtocol);
  }
  // Braces are needed: with parentheses this line would declare a function. Extraction from a
  // stream stops after one value, so {"a":"b"} followed by other text still parses, which a plain
  // parse call would reject.
  std::istringstream in{std::string(body)};
  nlohmann::json j;
  try {
    in >> j;
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Relies on the wording of the library's message. The input {"a": ends this way and becomes
    // "unexpected EOF"; if the wording changed, it would be reported as invalid JSON.
    if (what.find("unexpected end of input") != std::string::npos) {
      return base::Fail("unexpected EOF", base::ErrorKind::kProtocol);
    }
    return base::Fail("invalid JSON: " + what, base::ErrorKind::kProtocol);
  }
  return j;
}

}  // namespace

void AgentTaskStatus::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("status");
  w.String(status);
  w.Key("event");
  w.String(event);
  w.Key("ts");
  w.Uint(ts);
  w.EndObject();
}

// Every member is written, even when zero or empty; only the task list can turn into null.
void AgentStatus::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("pid");
  w.Int(pid);
  w.Key("version");
  w.String(version);
  w.Key("started");
  w.Uint(started);
  w.Key("sha");
  w.String(sha);
  w.Key("ts");
  w.Uint(ts);
  w.Key("tasks");
  WriteList(w, tasks);
  w.EndObject();
}

void AgentFeature::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.Key("description");
  w.String(description);
  w.Key("state");
  w.String(state);
  w.Key("severity");
  w.String(severity);
  w.Key("extra");
  w.String(extra);
  // Unset and empty attributes are both left out, unlike lists written by WriteList, where the key
  // stays.
  if (attributes && !attributes->empty()) {
    w.Key("attributes");
    w.BeginObject();
    for (const auto& [k, v] : *attributes) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  w.Key("ts");
  w.Uint(ts);
  w.EndObject();
}

// The value key is present in every case, with null for unset and "" for empty. ReportConfig
// depends on this difference when it masks only non-empty values.
void ConfigElem::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("value");
  if (value) {
    w.String(*value);
  } else {
    w.Null();
  }
  if (!source.empty()) {
    w.Key("source");
    w.String(source);
  }
  if (sensitive) {
    w.Key("sensitive");
    w.Bool(true);
  }
  w.EndObject();
}

void ConfigData::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("Elems");
  // An unset map gives null and an empty one {}. Each element is written as the value of the key
  // just before it, so the two calls must stay together.
  if (!elems) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : *elems) {
      w.Key(k);
      v.WriteJson(w);
    }
    w.EndObject();
  }
  w.EndObject();
}

void Event::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("start");
  w.Uint(start);
  w.Key("uuid");
  w.String(uuid);
  w.Key("host");
  w.Uint(host);
  w.Key("type");
  w.String(type);
  if (!category.empty()) {
    w.Key("category");
    w.String(category);
  }
  w.Key("group");
  w.String(group);
  w.Key("metric");
  w.String(metric);
  w.Key("duration");
  w.Float(duration);
  w.Key("level");
  w.String(level);
  w.Key("score");
  w.Float(score);
  w.Key("digest");
  // Goes as a quoted string because a reader that holds numbers as doubles would round values
  // above 2^53, for example 9007199254740993.
  w.UintAsString(digest);
  w.Key("message");
  w.String(message);
  w.Key("meta");
  w.String(meta);
  // From here on, members at their empty, zero or false value are omitted, so the service cannot
  // tell them from unset. The score and duration above are written even at 0.
  if (!action.empty()) {
    w.Key("action");
    w.String(action);
  }
  if (alert != 0) {
    w.Key("alert");
    w.Uint(alert);
  }
  if (internal) {
    w.Key("internal");
    w.Bool(true);
  }
  if (resolved) {
    w.Key("resolved");
    w.Bool(true);
  }
  w.EndObject();
}

void Query::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  // Quoted for the same reason as the event digest, whereas this record's own digest is already
  // text.
  w.UintAsString(id);
  w.Key("created");
  w.Uint(created);
  w.Key("type");
  w.String(type);
  w.Key("digest");
  w.String(digest);
  w.Key("tags");
  if (!tags) {
    w.Null();
  } else {
    w.BeginObject();
    // Each tag maps to an array, so a tag with one value still goes as a one-element list and one
    // without values as [].
    for (const auto& [k, values] : *tags) {
      w.Key(k);
      w.BeginArray();
      for (const auto& v : values) w.String(v);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndObject();
}

void RuleResult::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.String(id);
  if (!message.empty()) {
    w.Key("message");
    w.String(message);
  }
  w.EndObject();
}

void ExplainError::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("code");
  w.Int(code);
  w.Key("codeStr");
  w.String(code_str);
  w.Key("message");
  w.String(message);
  w.EndObject();
}

void QuerySample::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("query");
  // Written as a string here, while DeadlockSample writes its query as a plain number; changing
  // either alters the wire type.
  w.UintAsString(query);
  w.Key("db");
  w.String(db);
  w.Key("user");
  w.String(user);
  w.Key("origin");
  w.String(origin);
  w.Key("applicationName");
  w.String(application_name);
  w.Key("host");
  w.Uint(host);
  w.Key("ts");
  w.Uint(ts);
  w.Key("latency");
  w.Float(latency);
  w.Key("text");
  WriteBytes(w, text);
  w.Key("truncated");
  w.Bool(truncated);
  if (!sample_error.empty()) {
    w.Key("sampleerror");
    w.String(sample_error);
  }
  if (sample_warnings != 0) {
    w.Key("samplewarnings");
    w.Uint(sample_warnings);
  }
  // Tests for presence, not content: a plan that is set but empty is still sent as "".
  if (plan) {
    w.Key("plan");
    w.String(*plan);
  }
  w.Key("FailedRules");
  // The key is written even without rules, as null or [], unlike the optional members around it.
  WriteList(w, failed_rules);
  if (explain_error) {
    w.Key("explainError");
    explain_error->WriteJson(w);
  }
  if (!connection_id.empty()) {
    w.Key("connectionId");
    w.String(connection_id);
  }
  if (!text_empty_reason.empty()) {
    w.Key("textEmptyReason");
    w.String(text_empty_reason);
  }
  w.EndObject();
}

void DeadlockSample::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("query");
  w.Uint(query);
  w.Key("text");
  WriteBytes(w, text);
  w.EndObject();
}

void Deadlock::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Key("host");
  w.Uint(host);
  w.Key("ts");
  w.Uint(ts);
  w.Key("hostType");
  w.String(host_type);
  if (!database_name.empty()) {
    w.Key("databaseName");
    w.String(database_name);
  }
  if (!database_version.empty()) {
    w.Key("databaseVersion");
    w.String(database_version);
  }
  w.Key("details");
  WriteBytes(w, details);
  // Unset and empty look the same to the reader, as the key is dropped for both.
  if (queries && !queries->empty()) {
    w.Key("queries");
    w.BeginArray();
    for (uint64_t q : *queries) w.Uint(q);
    w.EndArray();
  }
  // This guard means WriteList receives a non-empty list here, so its null branch is not reached.
  if (samples && !samples->empty()) {
    w.Key("samples");
    WriteList(w, samples);
  }
  w.EndObject();
}

void Assert::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("id");
  w.Uint(id);
  w.Key("host");
  w.Uint(host);
  w.Key("assertType");
  w.Uint(assert_type);
  w.Key("checkTs");
  w.Uint(check_ts);
  w.Key("lastSeen");
  w.Uint(last_seen);
  w.Key("passed");
  w.Bool(passed);
  w.Key("suppressed");
  w.Uint(suppressed);
  w.Key("userSuppressed");
  w.Uint(user_suppressed);
  w.Key("condition");
  w.String(condition);
  w.Key("message");
  w.String(message);
  w.Key("severity");
  w.String(severity);
  if (objects_id != 0) {
    w.Key("objectsID");
    w.Uint(objects_id);
  }
  if (!objects.empty()) {
    w.Key("objects");
    // Copied without escaping or checking. ToJson runs CheckRaw beforehand; code calling WriteJson
    // directly skips that check.
    w.Raw(objects);
  }
  w.EndObject();
}

void Tag::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("key");
  w.String(key);
  w.Key("value");
  w.String(value);
  w.EndObject();
}

// Both keys are always present, so a change that only adds tags sends "removals" as null when that
// list is unset.
void TagsPayload::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("additions");
  WriteList(w, additions);
  w.Key("removals");
  WriteStringList(w, removals);
  w.EndObject();
}

void WaitTypeExclusions::WriteJson(JsonWriter& w) const {
  w.BeginObject();
  w.Key("data");
  WriteStringList(w, data);
  w.EndObject();
}

namespace {

// Raw fields go out as they are, so a broken one would corrupt the whole
// body; refuse it instead.
base::Result<void> CheckRaw(const Assert& a) {
  if (!a.objects.empty() && !nlohmann::json::accept(a.objects)) {
    return base::Fail("json: invalid raw JSON in objects of assert " + std::to_string(a.id),
                      base::ErrorKind::kInvalidArgument);
  }
  return {};
}
// The fallback for records without raw fields; overload resolution prefers the plain function for
// Assert. Only the record handed to ToJson, or each item of its list, is checked, so a type that
// nests raw JSON needs its own overload.
template <class T>
base::Result<void> CheckRaw(const T&) {
  return {};
}

base::Result<std::string> Finish(JsonWriter& w) {
  // Must come before Take: after an unsupported float the text is valid JSON with a null in place
  // of the number, and would otherwise pass unnoticed. Take moves the text out, so the writer is
  // finished afterwards.
  if (w.error()) return std::unexpected(*w.error());
  return w.Take();
}

}  // namespace

template <class T>
base::Result<std::string> ToJson(const T& record) {
  if (auto ok = CheckRaw(record); !ok) return std::unexpected(ok.error());
  JsonWriter w;
  record.WriteJson(w);
  return Finish(w);
}

template <class T>
base::Result<std::string> ToJson(const std::optional<std::vector<T>>& list) {
  if (list) {
    // Checks every item before writing any, so a bad last item costs no encoding work.
    for (const auto& item : *list) {
      if (auto ok = CheckRaw(item); !ok) return std::unexpected(ok.error());
    }
  }
  JsonWriter w;
  WriteList(w, list);
  return Finish(w);
}

base::Result<std::string> ToJson(const std::optional<std::map<std::string, std::string>>& map) {
  JsonWriter w;
  if (!map) {
    w.Null();
  } else {
    w.BeginObject();
    for (const auto& [k, v] : *map) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  return Finish(w);
}

// The ToJson templates are defined in this source file, so other files can link only to the forms
// instantiated here. A new record type needs a line below, or its callers fail at link time; each
// line covers the single record and the list.
#define ZI_API_RECORD(T)                                  \
  template base::Result<std::string> ToJson<T>(const T&); \
  template base::Result<std::string> ToJson<T>(const std::optional<std::vector<T>>&);
ZI_API_RECORD(AgentTaskStatus)
ZI_API_RECORD(AgentStatus)
ZI_API_RECORD(AgentFeature)
ZI_API_RECORD(ConfigElem)
ZI_API_RECORD(ConfigData)
ZI_API_RECORD(Event)
ZI_API_RECORD(Query)
ZI_API_RECORD(RuleResult)
ZI_API_RECORD(ExplainError)
ZI_API_RECORD(QuerySample)
ZI_API_RECORD(DeadlockSample)
ZI_API_RECORD(Deadlock)
ZI_API_RECORD(Assert)
ZI_API_RECORD(Tag)
ZI_API_RECORD(TagsPayload)
ZI_API_RECORD(WaitTypeExclusions)
#undef ZI_API_RECORD

base::Result<std::map<std::string, std::string>> DecodeStringMap(std::string_view body) {
  auto j = ParseFirst(body);
  if (!j) return std::unexpected(j.error());
  std::map<std::string, std::string> out;
  // A null document counts as an empty map, as a null value counts as an empty string, so
  // {"a":null} gives a = "". Numbers, booleans and nested values fail the whole decode and no
  // partial map is returned.
  if (j->is_null()) return out;
  if (!j->is_object()) return std::unexpected(TypeError(*j, "map[string]string"));
  for (const auto& [k, v] : j->items()) {
    if (v.is_null()) {
      out[k] = "";
    } else if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else {
      return std::unexpected(TypeError(v, "string"));
    }
  }
  return out;
}

base::Result<WaitTypeExclusions> DecodeWaitTypeExclusions(std::string_view body) {
  auto j = ParseFirst(body);
  if (!j) return std::unexpected(j.error());
  WaitTypeExclusions out;
  if (j->is_null()) return out;
  if (!j->is_object()) return std::unexpected(TypeError(*j, "WaitTypeExclusions"));
  auto it = j->find("data");
  // A missing or null "data" leaves the list unset, while [] engages it below as empty.
  // GetWaitTypeExclusions turns both into an empty vector.
  if (it == j->end() || it->is_null()) return out;
  if (!it->is_array()) return std::unexpected(TypeError(*it, "[]string"));
  out.data.emplace();
  for (const auto& v : *it) {
    // One wrong element rejects the whole answer: [1] gives "json: cannot unmarshal number into
    // value of type string". A null element is refused too, unlike a null value in
    // DecodeStringMap.
    if (!v.is_string()) return std::unexpected(TypeError(v, "string"));
    out.data->push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace zi::api
