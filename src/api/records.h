// The JSON records exchanged with the service API.
//
// Each record writes itself with its keys in the order the service expects.
// Conventions: std::optional around a list, map or byte string means "may be
// absent": an absent one is written as null unless the key is omitted when
// empty; "omitted when empty" keys (noted per field) are dropped for 0,
// false, "", an empty or absent list or map, or an absent value. Ids noted
// "as a string" are written as JSON strings of their decimal value. Byte
// strings are written as base64.
//
// Records are plain values: copy them freely; no member is shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/json_writer.h"
#include "base/error.h"

namespace zi::api {

struct AgentTaskStatus {
  std::string name;
  std::string status;
  std::string event;
  uint32_t ts = 0;
  void WriteJson(JsonWriter& w) const;
  bool operator==(const AgentTaskStatus&) const = default;
};

// The check-in body.
struct AgentStatus {
  int64_t pid = 0;
  std::string version;
  uint32_t started = 0;
  std::string sha;
  uint32_t ts = 0;
  std::optional<std::vector<AgentTaskStatus>> tasks;
  void WriteJson(JsonWriter& w) const;
};

struct AgentFeature {
  std::string name;
  std::string description;
  std::string state;
  std::string severity;
  std::string extra;
  std::optional<std::map<std::string, std::string>> attributes;  // omitted when empty
  uint32_t ts = 0;
  void WriteJson(JsonWriter& w) const;
  bool operator==(const AgentFeature&) const = default;
};

struct ConfigElem {
  std::optional<std::string> value;  // null when absent
  std::string source;                // omitted when empty
  bool sensitive = false;            // omitted when false
  void WriteJson(JsonWriter& w) const;
};

struct ConfigData {
  std::optional<std::map<std::string, ConfigElem>> elems;  // key "Elems"
  void WriteJson(JsonWriter& w) const;
};

struct Event {
  uint32_t start = 0;
  std::string uuid;
  uint64_t host = 0;
  std::string type;
  std::string category;  // omitted when empty
  std::string group;     // "system" when left empty (set by Events().Create)
  std::string metric;
  double duration = 0;
  std::string level;
  double score = 0;
  uint64_t digest = 0;  // as a string
  std::string message;
  std::string meta;
  std::string action;     // omitted when empty
  uint32_t alert = 0;     // omitted when 0
  bool internal = false;  // omitted when false
  bool resolved = false;  // omitted when false
  void WriteJson(JsonWriter& w) const;
};

// A digest record.
struct Query {
  uint64_t id = 0;  // as a string
  uint32_t created = 0;
  std::string type;
  std::string digest;
  std::optional<std::map<std::string, std::vector<std::string>>> tags;
  void WriteJson(JsonWriter& w) const;
};

struct RuleResult {
  std::string id;
  std::string message;  // omitted when empty
  void WriteJson(JsonWriter& w) const;
};

struct ExplainError {
  int64_t code = 0;
  std::string code_str;  // key "codeStr"
  std::string message;
  void WriteJson(JsonWriter& w) const;
};

struct QuerySample {
  uint64_t query = 0;  // as a string
  std::string db;
  std::string user;
  std::string origin;
  std::string application_name;  // key "applicationName"
  uint64_t host = 0;
  uint32_t ts = 0;
  double latency = 0;
  std::optional<std::string> text;  // byte string
  bool truncated = false;
  std::string sample_error;         // key "sampleerror", omitted when empty
  uint32_t sample_warnings = 0;     // key "samplewarnings", omitted when 0
  std::optional<std::string> plan;  // the plan text as a JSON string, omitted when absent
  std::optional<std::vector<RuleResult>> failed_rules;  // key "FailedRules", never omitted
  std::optional<ExplainError> explain_error;            // key "explainError", omitted when absent
  std::string connection_id;                            // key "connectionId", omitted when empty
  std::string text_empty_reason;                        // key "textEmptyReason", omitted when empty
  // Name -> bytes carried between sampling stages; never serialised.
  std::map<std::string, std::string> internal;
  void WriteJson(JsonWriter& w) const;
};

struct DeadlockSample {
  uint64_t query = 0;
  std::optional<std::string> text;  // byte string
  void WriteJson(JsonWriter& w) const;
};

struct Deadlock {
  uint64_t id = 0;  // a JSON number
  uint64_t host = 0;
  uint32_t ts = 0;
  std::string host_type;                               // key "hostType"
  std::string database_name;                           // key "databaseName", omitted when empty
  std::string database_version;                        // key "databaseVersion", omitted when empty
  std::optional<std::string> details;                  // byte string
  std::optional<std::vector<uint64_t>> queries;        // omitted when empty
  std::optional<std::vector<DeadlockSample>> samples;  // omitted when empty
  void WriteJson(JsonWriter& w) const;
};

struct Assert {
  uint64_t id = 0;
  uint64_t host = 0;
  uint32_t assert_type = 0;  // key "assertType"
  uint32_t check_ts = 0;     // key "checkTs"
  uint32_t last_seen = 0;    // key "lastSeen"
  bool passed = false;
  uint8_t suppressed = 0;
  uint32_t user_suppressed = 0;  // key "userSuppressed"
  std::string condition;
  std::string message;
  std::string severity;
  uint64_t objects_id = 0;  // key "objectsID", omitted when 0
  std::string objects;      // raw JSON inserted as it is, omitted when empty
  void WriteJson(JsonWriter& w) const;
};

struct Tag {
  std::string key;
  std::string value;
  void WriteJson(JsonWriter& w) const;
};

struct TagsPayload {
  std::optional<std::vector<Tag>> additions;
  std::optional<std::vector<std::string>> removals;
  void WriteJson(JsonWriter& w) const;
};

struct WaitTypeExclusions {
  std::optional<std::vector<std::string>> data;
  void WriteJson(JsonWriter& w) const;
};

// The JSON text of one record, of a list of records (null when absent) or of
// a text map (keys sorted). Errors are those of the writer (an unsupported
// float, a raw field that is not valid JSON).
template <class T>
base::Result<std::string> ToJson(const T& record);
template <class T>
base::Result<std::string> ToJson(const std::optional<std::vector<T>>& list);
base::Result<std::string> ToJson(const std::optional<std::map<std::string, std::string>>& map);

// Decoding of answers. Texts of errors: "EOF" for an empty document, and
// "json: cannot unmarshal <kind> into value of type <type>" or the parser's
// own message otherwise. Only the first JSON value of `body` is read.
base::Result<std::map<std::string, std::string>> DecodeStringMap(std::string_view body);
base::Result<WaitTypeExclusions> DecodeWaitTypeExclusions(std::string_view body);

}  // namespace zi::api
