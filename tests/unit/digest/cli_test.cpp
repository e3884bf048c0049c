/*
 * Calls the command-line tool's Run in process, with string streams as its input and outputs, and
 * checks exit codes, JSON lines and error text. Each test goes through RunTool and reads the
 * captured results from Run_.
 */
#include "digest/tool/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "digest/settings.h"

namespace zi::digest::cli {
namespace {

struct Run_ {
  int code;
  std::string out, err;
};

Run_ RunTool(std::vector<std::string> args, const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = Run(args, in, out, err);
  return {code, out.str(), err.str()};
}

TEST(ZiDigestTest, OneObjectPerLine) {
  auto r = RunTool({}, "/* app=web */ SELECT 1\nSELECT * FROM Orders WHERE id = 42\n");
  EXPECT_EQ(r.code, 0);
  // The whole output is compared, so field order, ids and the newline after each object are
  // pinned. The newlines are ordinary literals because a raw string would keep the backslash and
  // the n.
  EXPECT_EQ(
      r.out,
      R"({"digest":"select ?","verb":"select","id":"1fe1379fe2a31b8d","tags":[{"name":"app","value":"web"}],"truncated":false})"
      "\n"
      R"({"digest":"select * from orders where id=?","verb":"select","id":"81cf91ba4c2e30d9","tags":[],"truncated":false})"
      "\n");
}

TEST(ZiDigestTest, NulSeparatedAndComments) {
  // The explicit length keeps the NUL in the input; built from the pointer alone, the string would
  // end at "+ 2". The 29 bytes are 20 for the first statement, 1 NUL and 8 for the second. With -0
  // the line feed no longer ends a statement.
  auto r = RunTool({"-0", "--comments"}, std::string("SELECT 1 /* a */\n+ 2\0select 3", 29));
  EXPECT_EQ(r.code, 0);
  std::istringstream lines(r.out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_NE(first.find("\"digest\":\"select ? + ?\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"comments\":\"/*  a */\""), std::string::npos) << first;
  EXPECT_NE(second.find("\"digest\":\"select ?\""), std::string::npos) << second;
  EXPECT_NE(second.find("\"comments\":\"\""), std::string::npos) << second;
}

TEST(ZiDigestTest, AgentOptionsApply) {
  auto r = RunTool({"--max-digest-length=30", "--tag-delimiters", ":,", "--digest-stopwords=where"},
                   "/* a:b */ SELECT a FROM t WHERE x = 1 AND y = 2\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("\"digest\":\"select a from t where\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("{\"name\":\"a\",\"value\":\"b\"}"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"truncated\":true"), std::string::npos) << r.out;
}

TEST(ZiDigestTest, NameAndTagOptions) {
  const std::string in = "/* app=web uuid=1 db=x */ SELECT * FROM [tmp_5f3a2b]\n";
  auto def = RunTool({}, in);
  EXPECT_NE(def.out.find("\"digest\":\"select * from [tmp_?]\""), std::string::npos) << def.out;
  // uuid is denied by default, as in the agent.
  EXPECT_NE(def.out.find(R"("tags":[{"name":"app","value":"web"},{"name":"db","value":"x"}])"),
            std::string::npos)
      << def.out;
  // The allowlist lets uuid through and leaves db out. With hex matching off, 5f3a2b loses just
  // its digits and becomes ?f?a?b, not a single ?.
  auto r = RunTool(
      {"--digest-hex-in-object-names=false", "--tag-allowlist=uuid", "-tag-blacklist", "app"}, in);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"digest\":\"select * from [tmp_?f?a?b]\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(R"("tags":[{"name":"uuid","value":"1"}])"), std::string::npos) << r.out;
}

TEST(ZiDigestTest, RefusesBadValues) {
  struct Case {
    std::vector<std::string> args;
    // Flag parsing failures give 2; a regular expression that is accepted as a flag value but does
    // not compile gives 1.
    int code;
    const char* err;
  };
  const Case cases[] = {
      {{"--tag-delimiters=abc"},
       2,
       "invalid value \"abc\" for flag -tag-delimiters: invalid number of delimiters"},
      {{"--trigger-flags", "x"},
       2,
       "invalid value \"x\" for flag -trigger-flags: value not allowed"},
      {{"--max-digest-length=ten"},
       2,
       "invalid value \"ten\" for flag -max-digest-length: parse error"},
      {{"--digest-stopwords=,"}, 2, "invalid value \",\" for flag -digest-stopwords: empty list"},
      {{"--no-such"}, 2, "flag provided but not defined: -no-such"},
      {{"--strip-columns-regexp=("},
       1,
       "Invalid strip-columns-regexp regexp \"(\" : error parsing regexp: missing closing ): `(`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    auto r = RunTool(c.args, "select 1\n");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    // Later lines of the error output are ignored. Without a newline, find returns npos and substr
    // takes the whole text.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
  }
}

}  // namespace
}  // namespace zi::digest::cli
