#include "config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace zi::config {
namespace {

TEST(ParseConfigFile, ValueConversions) {
  auto r = ParseConfigFile("f.json", R"({
    "text": "as is",
    "t": true, "f": false,
    "int": 42, "neg": -7, "million": 1000000, "big": 123456789, "small": 0.0001, "tiny": 0.00001,
    "frac": 1.5, "exp": 2e3, "huge": 18446744073709551615,
    "null": null,
    "list": ["a", 1, true, null, [2]],
    "obj": {"b": 1, "a": "x"},
    "empty": [], "emptyobj": {}
  })");
  ASSERT_TRUE(r) << r.error().message();
  const std::vector<ConfigMember> want = {
      {"text", "as is"},
      {"t", "true"},
      {"f", "false"},
      {"int", "42"},
      {"neg", "-7"},
      {"million", "1e+06"},
      {"big", "1.23456789e+08"},
      {"small", "0.0001"},
      {"tiny", "1e-05"},
      {"frac", "1.5"},
      {"exp", "2000"},
      {"huge", "1.8446744073709552e+19"},
      {"null", "<nil>"},
      {"list", "[a 1 true <nil> [2]]"},
      {"obj", "map[a:x b:1]"},
      {"empty", "[]"},
      {"emptyobj", "map[]"},
  };
  EXPECT_EQ(*r, want);
}

TEST(ParseConfigFile, RepeatedNameKeepsLastValueAtFirstPlace) {
  auto r = ParseConfigFile("f.json", R"({"a": "1", "b": "2", "a": "3"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<ConfigMember>{{"a", "3"}, {"b", "2"}}));
}

TEST(ParseConfigFile, Errors) {
  struct Case {
    const char* content;
    const char* prefix;
  };
  const Case cases[] = {
      {"", "/etc/x.conf: parse error"},
      {"{", "/etc/x.conf: parse error"},
      {"{\"a\": 1,}", "/etc/x.conf: parse error"},
      {"{} {}", "/etc/x.conf: parse error"},
      {"[1, 2]", "/etc/x.conf: configuration is not a JSON object"},
      {"\"text\"", "/etc/x.conf: configuration is not a JSON object"},
      {"null", "/etc/x.conf: configuration is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto r = ParseConfigFile("/etc/x.conf", c.content);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

TEST(ParseConfigFile, ErrorsGivePositionAndReasonButNoInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"api-token\": \"s3cr3t-token",
       "/etc/x.conf: parse error at line 1, column 28: syntax error while parsing value - "
       "invalid string: missing closing quote"},
      {"{\"api-token\": s3cr3t}",
       "/etc/x.conf: parse error at line 1, column 15: syntax error while parsing value - "
       "invalid literal"},
      {"{\"api-token\": \"a\"\n s3cr3t",
       "/etc/x.conf: parse error at line 2, column 2: syntax error while parsing object - "
       "invalid literal; expected '}'"},
      {"{\"n\": 1e99999}", "/etc/x.conf: number overflow"},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    auto r = ParseConfigFile("/etc/x.conf", content);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(ParseConfigFile, DeepNestingIsRefusedNotWalked) {
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = ParseConfigFile("deep.json", deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "deep.json: value of a is nested too deeply");
  std::string fine = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(ParseConfigFile("fine.json", fine));
}

TEST(ReadConfigFileText, OpenReadAndFailures) {
  char tmpl[] = "/tmp/zi-config-file-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/a.json";
  std::ofstream(path) << "{\"x\": 1}";

  auto ok = ReadConfigFileText(path);
  EXPECT_EQ(ok.status, ConfigFileText::Status::kRead);
  EXPECT_EQ(ok.text, "{\"x\": 1}");

  auto missing = ReadConfigFileText(dir + "/missing.json");
  EXPECT_EQ(missing.status, ConfigFileText::Status::kOpenFailed);
  EXPECT_EQ(missing.error.message(), "open " + dir + "/missing.json: no such file or directory");

  auto directory = ReadConfigFileText(dir);
  EXPECT_EQ(directory.status, ConfigFileText::Status::kReadFailed);

  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace zi::config
