/*
 * Compares the JSON text of the API records with golden strings and checks how answers are
 * decoded. Records are filled in, turned into text by the Json helper and gathered in a table that
 * Check compares. The main concern is which empty fields are left out, which become null and which
 * are written as zero values, because this differs from field to field. Decoding tests pin the
 * results for null, truncated and wrongly typed input, along with the error texts.
 */
#include "api/records.h"

#include <gtest/gtest.h>

namespace zi::api {
namespace {

// The largest 64-bit value has 20 digits and does not fit exactly in a double, so an encoder that
// went through floating point would change it.
constexpr uint64_t kMax64 = 18446744073709551615ull;

// A failed conversion is reported here and yields an empty string, so the golden comparison fails
// as well instead of reading a missing value. The error is touched only when the check fails, as
// the streamed part is not evaluated otherwise.
template <class T>
std::string Json(const T& v) {
  auto r = ToJson(v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r.value_or("");
}

// The got text is computed while the table is being built, before Check runs, so a conversion
// error is reported without the case name.
struct Golden {
  std::string name;
  std::string got;
  std::string want;
};

// Uses a non-fatal check, so one wrong record does not hide the cases after it.
void Check(const std::vector<Golden>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// An absent task list is written as null and a present but empty one as [], so the two must stay
// distinct in the record.
TEST(Records, AgentStatusAndTasks) {
  // Fields are given by position, so reordering the members of the record would change what this
  // test means.
  AgentStatus full{
      4242,
      "1.9.124",
      1700000000,
      "abc123",
      1700000060,
      std::vector<AgentTaskStatus>{{"getWaitCategories", "ok", "done <1s>", 1700000059},
                                   {"GetQueryMetrics", "error", "", 0}}};
  Check({
      {"full", Json(full),
       R"({"pid":4242,"version":"1.9.124","started":1700000000,"sha":"abc123","ts":1700000060,"tasks":[)"
       R"({"name":"getWaitCategories","status":"ok","event":"done \u003c1s\u003e","ts":1700000059},)"
       R"({"name":"GetQueryMetrics","status":"error","event":"","ts":0}]})"},
      {"no tasks", Json(AgentStatus{}),
       R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":null})"},
      {"empty task list", Json(AgentStatus{.tasks = std::vector<AgentTaskStatus>{}}),
       R"({"pid":0,"version":"","started":0,"sha":"","ts":0,"tasks":[]})"},
  });
}

// Attributes are ordered by key, z and a becoming a and z, and an empty map drops the field
// altogether, unlike the task list of an agent status.
TEST(Records, AgentFeature) {
  AgentFeature with{"sampling", "Query sampling",
                    "enabled",  "info",
                    "x&y",      std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}},
                    7};
  AgentFeature without{
      "deadlocks", "", "disabled", "", "", std::map<std::string, std::string>{}, 8};
  Check({
      {"attributes sorted", Json(with),
       R"({"name":"sampling","description":"Query sampling","state":"enabled","severity":"info","extra":"x\u0026y","attributes":{"a":"2","z":"1"},"ts":7})"},
      {"empty attributes omitted", Json(without),
       R"({"name":"deadlocks","description":"","state":"disabled","severity":"","extra":"","ts":8})"},
      {"list of features",
       Json(std::optional<std::vector<AgentFeature>>(std::vector<AgentFeature>{without})),
       R"([{"name":"deadlocks","description":"","state":"disabled","severity":"","extra":"","ts":8}])"},
  });
}

// The value of an element is written even when unset, as null, whereas an empty source and a false
// sensitive flag are dropped. A missing map gives null for Elems.
TEST(Records, Config) {
  ConfigData data{std::map<std::string, ConfigElem>{
      {"api-token", {"<sensitive>", "env", true}},
      {"host-id", {"17", "", false}},
      {"unset", {std::nullopt, "", false}},
  }};
  Check({
      {"elements", Json(data),
       R"({"Elems":{"api-token":{"value":"\u003csensitive\u003e","source":"env","sensitive":true},)"
       R"("host-id":{"value":"17"},"unset":{"value":null}}})"},
      {"no map", Json(ConfigData{}), R"({"Elems":null})"},
  });
}

// The digest is a 64-bit number sent as a string, even when it is 0. Category, action, alert,
// internal and resolved disappear when empty, zero or false, but fields such as uuid, host and
// score are still written.
TEST(Records, Event) {
  Event full{1700000000, "0123456789abcdef0123456789abcdef",
             17,         "agent",
             "startup",  "system",
             "m",        1.5,
             "info",     0.25,
             kMax64,     "started <ok>",
             "{}",       "restart",
             3,          true,
             true};
  Event minimal;
  minimal.group = "system";
  Check({
      {"full", Json(full),
       R"({"start":1700000000,"uuid":"0123456789abcdef0123456789abcdef","host":17,"type":"agent","category":"startup",)"
       R"("group":"system","metric":"m","duration":1.5,"level":"info","score":0.25,"digest":"18446744073709551615",)"
       R"("message":"started \u003cok\u003e","meta":"{}","action":"restart","alert":3,"internal":true,"resolved":true})"},
      {"omitted when empty", Json(minimal),
       R"({"start":0,"uuid":"","host":0,"type":"","group":"system","metric":"","duration":0,"level":"","score":0,)"
       R"("digest":"0","message":"","meta":""})"},
  });
}

// The query id is quoted to keep its 20 digits for readers that hold numbers as doubles. Absent
// tags, and an absent list of queries, are written as null.
TEST(Records, QueryDigest) {
  Query q{kMax64, 1700000000, "mssql", "SELECT * FROM t WHERE a < ?",
          std::map<std::string, std::vector<std::string>>{{"app", {"web", "api"}}}};
  Check({
      {"id as a string of 20 digits", Json(q),
       R"({"id":"18446744073709551615","created":1700000000,"type":"mssql","digest":"SELECT * FROM t WHERE a \u003c ?","tags":{"app":["web","api"]}})"},
      {"no tags", Json(Query{1, 2, "mssql", "d", std::nullopt}),
       R"({"id":"1","created":2,"type":"mssql","digest":"d","tags":null})"},
      {"absent list", Json(std::optional<std::vector<Query>>()), "null"},
  });
}

TEST(Records, QuerySample) {
  QuerySample full;
  full.query = kMax64;
  full.db = "master";
  full.user = "sa";
  full.origin = "10.0.0.5";
  full.application_name = "app";
  full.host = 17;
  full.ts = 1700000000;
  full.latency = 12.5;
  // The text is sent as base64, so "SELECT 1" becomes "U0VMRUNUIDE=", whereas the plan below stays
  // an ordinary escaped string.
  full.text = "SELECT 1";
  full.truncated = true;
  full.sample_error = "too long";
  full.sample_warnings = 2;
  full.plan = "<ShowPlanXML/>";
  // The second result has an empty message, which is left out of its object.
  full.failed_rules = std::vector<RuleResult>{{"r1", "matched"}, {"r2", ""}};
  full.explain_error = ExplainError{1, "E1", "no plan"};
  full.connection_id = "c-1";
  full.text_empty_reason = "none";
  // The internal map stays on this side: the expected text has no trace of it.
  full.internal["secret"] = "never sent";

  QuerySample bare;
  // An empty text is written as "" and an absent one as null. The last case below, with no text
  // set, shows the difference.
  bare.text = "";
  Check({
      {"full", Json(full),
       R"({"query":"18446744073709551615","db":"master","user":"sa","origin":"10.0.0.5","applicationName":"app",)"
       R"("host":17,"ts":1700000000,"latency":12.5,"text":"U0VMRUNUIDE=","truncated":true,"sampleerror":"too long",)"
       R"("samplewarnings":2,"plan":"\u003cShowPlanXML/\u003e","FailedRules":[{"id":"r1","message":"matched"},{"id":"r2"}],)"
       R"("explainError":{"code":1,"codeStr":"E1","message":"no plan"},"connectionId":"c-1","textEmptyReason":"none"})"},
      {"FailedRules null, sampleerror omitted", Json(bare),
       R"({"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,"text":"",)"
       R"("truncated":false,"FailedRules":null})"},
      {"absent text", Json(QuerySample{}),
       R"({"query":"0","db":"","user":"","origin":"","applicationName":"","host":0,"ts":0,"latency":0,"text":null,)"
       R"("truncated":false,"FailedRules":null})"},
  });
}

// Unlike a query or a sample, a deadlock writes its id and its query ids as bare numbers, even at
// the 64-bit maximum. The details and the sample texts are base64.
TEST(Records, Deadlock) {
  Deadlock full{kMax64,
                17,
                1700000000,
                "mssql",
                "db1",
                "16",
                std::string("<deadlock/>"),
                std::vector<uint64_t>{1, kMax64},
                std::vector<DeadlockSample>{{5, std::string("SELECT 1")}, {6, std::nullopt}}};
  // Empty lists and empty database fields are dropped, but absent details are still written as
  // null.
  Deadlock empty_lists{1,
                       2,
                       3,
                       "mssql",
                       "",
                       "",
                       std::nullopt,
                       std::vector<uint64_t>{},
                       std::vector<DeadlockSample>{}};
  Check({
      {"id as a bare number", Json(full),
       R"({"id":18446744073709551615,"host":17,"ts":1700000000,"hostType":"mssql","databaseName":"db1",)"
       R"("databaseVersion":"16","details":"PGRlYWRsb2NrLz4=","queries":[1,18446744073709551615],)"
       R"("samples":[{"query":5,"text":"U0VMRUNUIDE="},{"query":6,"text":null}]})"},
      {"empty lists omitted", Json(empty_lists),
       R"({"id":1,"host":2,"ts":3,"hostType":"mssql","details":null})"},
  });
}

// The objects string already holds JSON and is inserted unquoted with its spacing kept, as the
// blank after "dbs": shows. An empty string and a zero objectsID leave their fields out.
TEST(Records, Assert) {
  Assert full{9,
              17,
              3,
              100,
              200,
              true,
              1,
              5,
              "agent.db.connection",
              "cannot connect",
              "warn",
              77,
              R"({"dbs": ["a"]})"};
  Assert plain{1, 2, 0, 0, 0, false, 0, 0, "c", "m", "s", 0, ""};
  Check({
      {"raw objects inserted as they are", Json(full),
       R"({"id":9,"host":17,"assertType":3,"checkTs":100,"lastSeen":200,"passed":true,"suppressed":1,)"
       R"("userSuppressed":5,"condition":"agent.db.connection","message":"cannot connect","severity":"warn",)"
       R"("objectsID":77,"objects":{"dbs": ["a"]}})"},
      {"omitted when empty", Json(plain),
       R"({"id":1,"host":2,"assertType":0,"checkTs":0,"lastSeen":0,"passed":false,"suppressed":0,)"
       R"("userSuppressed":0,"condition":"c","message":"m","severity":"s"})"},
  });
  // Since raw JSON is copied into the output, it is validated first. One bad assert fails the
  // whole list, and the message names it by its id, 1, taken from plain.
  Assert broken = plain;
  broken.objects = "{not json";
  auto r = ToJson(std::optional<std::vector<Assert>>(std::vector<Assert>{broken}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: invalid raw JSON in objects of assert 1");
}

// Both tag lists are present as null when absent, and a plain string map is ordered by key with
// its values escaped.
TEST(Records, TagsAndExclusions) {
  Check({
      {"tags",
       Json(TagsPayload{std::vector<Tag>{{"env", "prod"}}, std::vector<std::string>{"old"}}),
       R"({"additions":[{"key":"env","value":"prod"}],"removals":["old"]})"},
      {"no tags", Json(TagsPayload{}), R"({"additions":null,"removals":null})"},
      {"exclusions", Json(WaitTypeExclusions{std::vector<std::string>{"SLEEP_TASK"}}),
       R"({"data":["SLEEP_TASK"]})"},
      {"string map",
       Json(std::optional<std::map<std::string, std::string>>({{"b", "<"}, {"a", "1"}})),
       R"({"a":"1","b":"\u003c"})"},
  });
}

// The writer's error must come out of ToJson as a failure, not as text with a hole in it.
TEST(Records, NaNIsAnError) {
  QuerySample s;
  s.latency = std::numeric_limits<double>::quiet_NaN();
  auto r = ToJson(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "json: unsupported value: NaN");
}

TEST(Decode, StringMap) {
  // An empty error means that decoding should succeed and want applies; otherwise the message must
  // match exactly.
  struct Case {
    std::string body;
    std::map<std::string, std::string> want;
    std::string error;
  };
  // A null value becomes an empty string, a bare null gives an empty map, and text after the first
  // complete value is ignored. Blank input reports EOF, while input cut off inside a value reports
  // an unexpected EOF.
  const Case cases[] = {
      {R"({"a":"1","b":null})", {{"a", "1"}, {"b", ""}}, ""},
      {R"({"a":"1"} trailing)", {{"a", "1"}}, ""},
      {"null", {}, ""},
      {"", {}, "EOF"},
      {"  \n", {}, "EOF"},
      {R"({"a":)", {}, "unexpected EOF"},
      {R"({"a":1})", {}, "json: cannot unmarshal number into value of type string"},
      {R"(["a"])", {}, "json: cannot unmarshal array into value of type map[string]string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeStringMap(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // For malformed syntax only the prefix is pinned, leaving the detail after it free to change.
  auto bad = DecodeStringMap("{x}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("invalid JSON: ")) << bad.error().message();
}

// Unknown fields are ignored, and a null list leaves data absent instead of turning it into an
// empty list.
TEST(Decode, WaitTypeExclusions) {
  auto r = DecodeWaitTypeExclusions(R"({"data":["A","B"],"other":1})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->data, (std::vector<std::string>{"A", "B"}));
  auto none = DecodeWaitTypeExclusions(R"({"data":null})");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->data.has_value());
  auto bad = DecodeWaitTypeExclusions(R"({"data":[1]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number into value of type string");
}

}  // namespace
}  // namespace zi::api
