// zi-query: argument parsing, and JSON / TSV output against the test SQL
// Server.
#include <gtest/gtest.h>

#include <sstream>

#include "tds/tool/cli.h"
#include "unit/tds/fakeserver.h"

namespace zi::tds::tool {
namespace {

TEST(QueryCliTest, ParseArg) {
  struct Case {
    std::string spec, want;  // want: DebugString, or the error text
  };
  const Case cases[] = {
      {"int:5", "5"},
      {"int:-9223372036854775808", "-9223372036854775808"},
      {"bytes:0x0102", "0x0102"},
      {"text:a:b", "'a:b'"},
      {"null:", "NULL"},
      {"int:5x", "invalid argument 'int:5x': not a 64-bit integer"},
      {"bytes:0x012", "invalid argument 'bytes:0x012': odd number of hex digits"},
      {"bytes:zz", "invalid argument 'bytes:zz': not hexadecimal"},
      {"time:2024-05-06", "invalid argument 'time:2024-05-06': not an RFC 3339 time"},
      {"time:2024-02-30T00:00:00Z",
       "invalid argument 'time:2024-02-30T00:00:00Z': not an RFC 3339 time"},
      {"uuid:1", "invalid argument 'uuid:1': unknown kind (int, float, text, bytes, time, null)"},
      {"5", "invalid argument '5': expected KIND:VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto v = ParseArg(c.spec);
    EXPECT_EQ(v ? v->DebugString() : v.error().message(), c.want);
  }
  struct TimeCase {
    std::string spec, want;
  };
  const TimeCase times[] = {
      {"time:2024-05-06T07:08:09Z", "2024-05-06T07:08:09Z"},
      {"time:2024-05-06T07:08:09.5+02:00", "2024-05-06T07:08:09.5+02:00"},
  };
  for (const auto& c : times) {
    SCOPED_TRACE(c.spec);
    auto v = ParseArg(c.spec);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->ts.String(), c.want);
  }
  auto plus2 = ParseArg("time:2024-05-06T07:08:09+02:00");
  auto utc = ParseArg("time:2024-05-06T05:08:09Z");
  ASSERT_TRUE(plus2 && utc);
  EXPECT_EQ(plus2->ts.ToTime(), utc->ts.ToTime());
}

const char* kScenario = R"json({
  "logins": [{"user": "sa", "password": "Passw0rd!"}],
  "queries": [
    {"text": "select rows", "results": [{"columns": [
       {"name": "id", "type": "int"}, {"name": "name", "type": "nvarchar(20)", "nullable": true},
       {"name": "price", "type": "money"}, {"name": "raw", "type": "varbinary(4)"},
       {"name": "at", "type": "datetime"}],
      "rows": [[1, "a\tb", "1.5000", "0x0aff", "2024-05-06T07:08:09"], [2, null, "2.0000", "0x", "2024-05-06T07:08:10"]]}]},
    {"regex": "^select echo", "results": [{"columns": [{"name": "v", "type": "bigint"}, {"name": "b", "type": "varbinary(8)"}],
      "rows": [[{"param": "@p1"}, {"param": "@p2"}]]}]},
    {"text": "select bad", "error": {"number": 208, "message": "Invalid object name 'x'.", "class": 16}},
    {"text": "select variants", "results": [{"columns": [
       {"name": "v", "type": "sql_variant"}, {"name": "g", "type": "uniqueidentifier"}],
      "rows": [[{"type": "decimal(10,2)", "value": "-12.50"}, "6F9619FF-8B86-D011-B42D-00C04FC964FF"],
               [{"type": "uniqueidentifier", "value": "00112233-4455-6677-8899-AABBCCDDEEFF"}, null],
               [{"type": "money", "value": "3.25"}, null],
               [{"type": "varbinary(4)", "value": "0x0aff"}, null]]}]},
    {"text": "select stall", "fault": "stall"}
  ]
})json";

TEST(QueryCliTest, RunsAgainstTheTestServer) {
  testing::FakeServer srv(kScenario);
  ASSERT_NE(srv.port(), 0);
  const std::string dsn = srv.ConnString("encrypt=disable");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{dsn, "select rows"},
       0,
       "{\"columns\":[\"id\",\"name\",\"price\",\"raw\",\"at\"]}\n"
       "[1,\"a\\tb\",\"1.5000\",\"0x0aff\",\"2024-05-06T07:08:09Z\"]\n"
       "[2,null,\"2.0000\",\"0x\",\"2024-05-06T07:08:10Z\"]\n",
       ""},
      {{"--tsv", dsn, "select rows"},
       0,
       "id\tname\tprice\traw\tat\n1\ta "
       "b\t1.5000\t0x0aff\t2024-05-06T07:08:09Z\n2\tNULL\t2.0000\t0x\t2024-05-06T07:08:10Z\n",
       ""},
      {{"--arg", "int:5", "--arg", "bytes:0x0102", dsn, "select echo @p1, @p2"},
       0,
       "{\"columns\":[\"v\",\"b\"]}\n[5,\"0x0102\"]\n",
       ""},
      {{dsn, "select bad"}, 1, "", "zi-query: mssql: Invalid object name 'x'.\n"},
      {{"sqlserver://sa:wrong@127.0.0.1:" + std::to_string(srv.port()) + "?encrypt=disable",
        "select rows"},
       1,
       "",
       "zi-query: login error: mssql: Login failed for user 'sa'.\n"},
      {{"--arg", "int:x", dsn, "select rows"},
       2,
       "",
       "zi-query: invalid argument 'int:x': not a 64-bit integer\n"},
      // Decimals and GUIDs, also inside sql_variant, print as their text.
      {{dsn, "select variants"},
       0,
       "{\"columns\":[\"v\",\"g\"]}\n"
       "[\"-12.50\",\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"]\n"
       "[\"00112233-4455-6677-8899-AABBCCDDEEFF\",null]\n"
       "[\"3.2500\",null]\n"
       "[\"0x0aff\",null]\n",
       ""},
      {{"--timeout", "x", dsn, "select rows"},
       2,
       "",
       "zi-query: --timeout needs a whole number of seconds above 0, not 'x'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::ostringstream out, err;
    EXPECT_EQ(tool::Run(c.args, out, err), c.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(QueryCliTest, StatementTimeoutGivesUp) {
  testing::FakeServer srv(kScenario);
  ASSERT_NE(srv.port(), 0);
  std::ostringstream out, err;
  EXPECT_EQ(
      tool::Run({"--timeout", "1", srv.ConnString("encrypt=disable"), "select stall"}, out, err),
      1);
  EXPECT_TRUE(err.str().starts_with("zi-query: statement timed out after 1s (")) << err.str();
  EXPECT_TRUE(err.str().ends_with("; cancelled, connection closed\n")) << err.str();
}

// A connection string that does not parse is shown without its password.
TEST(QueryCliTest, ParseErrorsNeverEchoThePassword) {
  for (std::string dsn : {"sqlserver://sa:s3cr3t@h:1?a=%zz", "sqlserver://sa:s3cr3t@h:1?a=1&a=2",
                          "sqlserver://sa:s3cr3t@h:x?a=1"}) {
    SCOPED_TRACE(dsn);
    std::ostringstream out, err;
    EXPECT_EQ(tool::Run({dsn, "select 1"}, out, err), 1);
    EXPECT_TRUE(err.str().starts_with("zi-query: ")) << err.str();
    EXPECT_EQ(err.str().find("s3cr3t"), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace zi::tds::tool
