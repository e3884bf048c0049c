#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "log/log.h"
#include "support/logtext.h"
#include "unit/config/registry_fixture.h"

namespace zi::config {
namespace {

using testing::ExitCalled;
using testing::Registry;
using testing::WithDir;

struct Want {
  std::string value;
  std::string source;
};

struct SourceCase {
  const char* label;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string first;   // content of {dir}/first.json; empty: no such file
  std::string second;  // content of {dir}/second.json; empty: no such file
  std::map<std::string, Want> want;
  std::string error;  // expected error; empty: success
};

TEST(ConfigParse, SourcesAndPrecedence) {
  const SourceCase cases[] = {
      {"command line beats environment",
       {"--api-token=cmd"},
       {"KX_API_TOKEN=env"},
       "",
       "",
       {{"api-token", {"cmd", "args"}}},
       ""},
      {"environment alone",
       {},
       {"KX_API_TOKEN=env", "KX_LOG_DIR=/env/log", "OTHER_API_TOKEN=x", "KXAPI_TOKEN=y"},
       "",
       "",
       {{"api-token", {"env", "environ"}}, {"log-dir", {"/env/log", "environ"}}},
       ""},
      {"environment beats files",
       {},
       {"KX_LOG_DIR=/env"},
       R"({"log-dir": "/file", "get-vars-secs": 5})",
       "",
       {{"log-dir", {"/env", "environ"}}, {"get-vars-secs", {"5", "cfgfile"}}},
       ""},
      {"first file wins",
       {},
       {},
       R"({"log-dir": "/first"})",
       R"({"log-dir": "/second", "host-id": "17"})",
       {{"log-dir", {"/first", "cfgfile"}}, {"host-id", {"17", "cfgfile"}}},
       ""},
      {"missing default file is ignored",
       {},
       {},
       "",
       R"({"log-dir": "/second"})",
       {{"log-dir", {"/second", "cfgfile"}}},
       ""},
      {"unknown file member is ignored",
       {},
       {},
       R"({"no-such-option": 1, "log-dir": "/x"})",
       "",
       {{"log-dir", {"/x", "cfgfile"}}},
       ""},
      {"unknown and bad environment values are ignored",
       {},
       {"KX_NO_SUCH_OPTION=1", "KX_GET_VARS_SECS=abc", "KX_VERBOSE"},
       "",
       "",
       {{"get-vars-secs", {"1", ""}}, {"verbose", {"false", ""}}},
       ""},
      {"environment names are lower-cased, value after the first =",
       {},
       {"KX_Log_Dir=/a=b"},
       "",
       "",
       {{"log-dir", {"/a=b", "environ"}}},
       ""},
      {"file number 1000000 is 1e+06 and refused for an int",
       {},
       {},
       R"({"max-tag-slots": 1000000})",
       "",
       {},
       "{dir}/first.json: invalid value \"1e+06\" for max-tag-slots: parse error"},
      {"file string 1000000 is accepted",
       {},
       {},
       R"({"max-tag-slots": "1000000", "get-vars-secs": 30})",
       "",
       {{"max-tag-slots", {"1000000", "cfgfile"}}, {"get-vars-secs", {"30", "cfgfile"}}},
       ""},
      {"file bool and list values",
       {},
       {},
       R"({"verbose": true, "tags": "a,b"})",
       "",
       {{"verbose", {"true", "cfgfile"}}, {"tags", {"a,b", "cfgfile"}}},
       ""},
      {"file not JSON", {}, {}, "{not json", "", {}, "{dir}/first.json: parse error"},
      {"file not an object",
       {},
       {},
       "[1]",
       "",
       {},
       "{dir}/first.json: configuration is not a JSON object"},
      {"command-line config-file missing is an error",
       {"--config-file={dir}/missing.json"},
       {},
       "",
       "",
       {},
       "open {dir}/missing.json: no such file or directory"},
      {"command-line config-file missing, not strict",
       {"--config-file={dir}/missing.json,{dir}/second.json", "--config-file-strict=false"},
       {},
       "",
       R"({"log-dir": "/second"})",
       {{"log-dir", {"/second", "cfgfile"}}, {"config-file-strict", {"false", "args"}}},
       ""},
      {"environment config-file missing is an error",
       {},
       {"KX_CONFIG_FILE={dir}/missing.json"},
       "",
       "",
       {},
       "open {dir}/missing.json: no such file or directory"},
      {"empty config-file names no file",
       {"--config-file="},
       {},
       R"({"log-dir": "/first"})",
       "",
       {{"log-dir", {"/var/log", ""}}},
       ""},
      {"undefined option", {"--nope"}, {}, "", "", {}, "flag provided but not defined: -nope"},
      {"bad command-line value",
       {"--get-vars-secs=abc"},
       {},
       "",
       "",
       {},
       "invalid value \"abc\" for flag -get-vars-secs: parse error"},
      {"command line stops at the first non-option",
       {"--log-dir", "/a", "rest", "--api-token=x"},
       {},
       "",
       "",
       {{"log-dir", {"/a", "args"}}, {"api-token", {"", ""}}},
       ""},
      {"two names of one variable: the stronger source wins",
       {"--tags-old=cmd"},
       {"KX_TAGS=env"},
       R"({"tags": "file"})",
       "",
       {{"tags", {"cmd", ""}}, {"tags-old", {"cmd", "args"}}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Registry r;
    if (!c.first.empty()) r.Write("first.json", c.first);
    if (!c.second.empty()) r.Write("second.json", c.second);
    for (const auto& e : c.env) r.env.push_back(WithDir(e, r.dir));
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(WithDir(a, r.dir));

    auto parsed = r.cfg.Parse(args);
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message().substr(0, WithDir(c.error, r.dir).size()),
                WithDir(c.error, r.dir));
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    const auto current = r.cfg.CurrentConfig();
    for (const auto& [name, want] : c.want) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(current.contains(name));
      EXPECT_EQ(current.at(name).Value, want.value);
      EXPECT_EQ(current.at(name).Source, want.source);
    }
    EXPECT_EQ(r.out.str(), "");
  }
}

// A file that opens but cannot be read (here a directory) is an error under
// config-file-strict, whether it is a default file or a named one, and is
// skipped with one warning otherwise.
TEST(ConfigParse, UnreadableFileIsAnErrorWhenStrictAndAWarningOtherwise) {
  const struct {
    const char* label;
    std::vector<std::string> args;
    std::string error;  // empty: success with the second file's value
  } cases[] = {
      {"default file, strict by default", {}, "read {dir}/first.json: is a directory"},
      {"named file, strict",
       {"--config-file={dir}/first.json,{dir}/second.json"},
       "read {dir}/first.json: is a directory"},
      {"default file, not strict", {"--config-file-strict=false"}, ""},
      {"named file, not strict",
       {"--config-file={dir}/first.json,{dir}/second.json", "--config-file-strict=false"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    log::ScopedCapture capture;
    Registry r;
    std::filesystem::create_directory(r.dir + "/first.json");
    r.Write("second.json", R"({"log-dir": "/second"})");
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(WithDir(a, r.dir));
    auto parsed = r.cfg.Parse(args);
    const std::string text = ::zi::testing::NoPid(capture.Text());
    if (!c.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), WithDir(c.error, r.dir));
      EXPECT_EQ(text, "");
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(r.log_dir, "/second");
    EXPECT_EQ(text, WithDir("[WARN] skipping configuration file: read {dir}/first.json: is a "
                            "directory\n",
                            r.dir));
  }
}

TEST(ConfigParse, ProcessArgumentsAreSourceCmdline) {
  Registry r;
  r.cfg.SetProcessArgs(3, std::array<const char*, 3>{"prog", "-api-token", "tok"}.data());
  ASSERT_TRUE(r.cfg.Parse());
  EXPECT_EQ(r.api_token, "tok");
  EXPECT_EQ(r.cfg.SourceOf("api-token"), "cmdline");
}

TEST(ConfigParse, EnvironmentPrefixWithEqualsIsRefused) {
  Registry r;
  r.cfg.EnvPrefix = "K=X";
  auto parsed = r.cfg.Parse({});
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "invalid character in environment prefix: '='");
}

int ExitCode(Registry& r, const std::vector<std::string>& args,
             base::Result<void>* result = nullptr) {
  try {
    auto parsed = r.cfg.Parse(args);
    if (result != nullptr) *result = parsed;
    return -1;
  } catch (const ExitCalled& e) {
    return e.code;
  }
}

TEST(ConfigParse, VersionComesBeforeEnvironmentAndParameterStoreButAfterAFileCheck) {
  {
    Registry r;
    r.env = {"KX_GET_VARS_SECS=abc"};
    r.store = std::make_shared<fakes::FakeParameterStore>();
    r.store->AddError("/p/", std::nullopt, base::Error("AccessDeniedException"));
    EXPECT_EQ(ExitCode(r, {"--version", "--parameter-store-prefix=/p"}), 0);
    EXPECT_TRUE(r.store->calls().empty());
    EXPECT_EQ(r.out.str(), "prog version 1.2.3\n");
  }
  {
    Registry r;
    r.cfg.ConfigFile = r.dir + "/missing.json";
    EXPECT_EQ(ExitCode(r, {"-version", "-config-file", r.dir + "/missing.json"}), 0)
        << "a missing file is found only after the version";
  }
  {
    Registry r;
    r.Write("second.json", "{broken");
    base::Result<void> result;
    EXPECT_EQ(ExitCode(r, {"--version"}, &result), -1);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with(r.dir + "/second.json: parse error"));
    EXPECT_EQ(r.out.str(), "");
  }
  {
    Registry r;
    base::Result<void> result;
    EXPECT_EQ(ExitCode(r, {"--version", "--nope"}, &result), -1);
    EXPECT_EQ(result.error().message(), "flag provided but not defined: -nope");
  }
  {
    Registry r;
    EXPECT_EQ(ExitCode(r, {"--build-version"}), 0);
    EXPECT_EQ(r.out.str(), "1.2.3 built today from abc123\n");
  }
}

TEST(ConfigParse, HelpAndHelpJSONExitAfterEverySource) {
  {
    Registry r;
    r.env = {"KX_LOG_DIR=/env"};
    EXPECT_EQ(ExitCode(r, {"-h"}), 0);
    EXPECT_EQ(r.out.str(), r.cfg.UsageText(false));
    EXPECT_NE(r.out.str().find("  -log-dir" + std::string(21, ' ') + "\"/env\"\n"),
              std::string::npos)
        << r.out.str();
  }
  {
    Registry r;
    EXPECT_EQ(ExitCode(r, {"--help", "--help-json"}), 0);
    EXPECT_EQ(r.out.str(), r.cfg.UsageJSONText(false, false));
  }
  {
    Registry r;
    r.Write("first.json", R"({"max-tag-slots": 1000000})");
    base::Result<void> result;
    EXPECT_EQ(ExitCode(r, {"--help"}, &result), -1) << "a bad file is reported instead of help";
    EXPECT_FALSE(result);
  }
}

TEST(ConfigParse, ParameterStoreSource) {
  Registry r;
  r.store = std::make_shared<fakes::FakeParameterStore>();
  r.store->AddPage(
      "/app/", std::nullopt,
      {{fakes::Param("/app/log-dir", "/ps"), fakes::Param("/app/api-token", "ps-token"),
        fakes::Param("/app/host-id", "abc"), fakes::Param("/app/unknown", "x"),
        fakes::Param("/app/get-vars-secs", "9")},
       std::nullopt});
  r.Write("first.json", R"({"get-vars-secs": 5})");
  r.env = {"KX_PARAMETER_STORE_PREFIX=/app"};
  ASSERT_TRUE(r.cfg.Parse({"--api-token=cmd"}));
  const auto cur = r.cfg.CurrentConfig();
  EXPECT_EQ(cur.at("log-dir").Value, "/ps");
  EXPECT_EQ(cur.at("log-dir").Source, "awsps");
  EXPECT_EQ(cur.at("api-token").Value, "cmd");
  EXPECT_EQ(cur.at("get-vars-secs").Value, "5");
  EXPECT_EQ(cur.at("get-vars-secs").Source, "cfgfile");
  EXPECT_EQ(cur.at("host-id").Value, "0") << "a bad parameter value is ignored";
  EXPECT_EQ(cur.at("host-id").Source, "");
  EXPECT_EQ(cur.at("parameter-store-prefix").Source, "environ");
}

TEST(ConfigParse, ParameterStoreErrors) {
  {
    Registry r;  // no client
    auto parsed = r.cfg.Parse({"--parameter-store-prefix=/app"});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "failed to create ssm client");
  }
  {
    Registry r;
    r.store_error = "no region";
    auto parsed = r.cfg.Parse({"--parameter-store-prefix=/app"});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "no region");
  }
  {
    Registry r;
    r.store = std::make_shared<fakes::FakeParameterStore>();
    r.store->AddError("/app/", std::nullopt, base::Error("ThrottlingException"));
    auto parsed = r.cfg.Parse({"--parameter-store-prefix=/app"});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "ThrottlingException");
  }
  {
    Registry r;  // a prefix from a configuration file also creates the client
    r.Write("first.json", R"({"parameter-store-prefix": "/file"})");
    auto parsed = r.cfg.Parse({});
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), "failed to create ssm client");
  }
}

TEST(Config, CurrentConfigMarksSensitiveAndCoversHiddenOptions) {
  Registry r;
  ASSERT_TRUE(r.cfg.Parse({"--api-token=secret"}));
  const auto cur = r.cfg.CurrentConfig();
  EXPECT_EQ(cur.at("api-token"), (CurrentOption{"secret", "args", true}));
  EXPECT_EQ(cur.at("log-dir"), (CurrentOption{"/var/log", "", false}));
  EXPECT_TRUE(cur.contains("tags-old"));
  EXPECT_TRUE(cur.contains("build-version"));
  EXPECT_TRUE(cur.contains("h"));
}

TEST(Config, SetMultipleWithSourceFillsOnlyUnsetOptions) {
  Registry r;
  ASSERT_TRUE(r.cfg.Parse({"--api-token=cmd"}));
  r.cfg.SetMultipleWithSource("api", {{"api-token", "api"},
                                      {"log-dir", "/api"},
                                      {"get-vars-secs", "bad"},
                                      {"no-such", "x"},
                                      {"verbose", "true"}});
  const auto cur = r.cfg.CurrentConfig();
  EXPECT_EQ(cur.at("api-token"), (CurrentOption{"cmd", "args", true}));
  EXPECT_EQ(cur.at("log-dir"), (CurrentOption{"/api", "api", false}));
  EXPECT_EQ(cur.at("get-vars-secs"), (CurrentOption{"1", "", false}));
  EXPECT_EQ(cur.at("verbose"), (CurrentOption{"true", "api", false}));
  EXPECT_FALSE(cur.contains("no-such"));
  r.cfg.SetMultipleWithSource("api", {{"log-dir", "/again"}});
  EXPECT_EQ(r.log_dir, "/api") << "an option set by the api is not set twice";
}

TEST(Config, Normalize) {
  Registry r;
  const auto got = r.cfg.Normalize({"KX_API_TOKEN=a=b", "KX_GET_VARS_SECS=3", "kx_lower=1",
                                    "KX_=empty", "NOEQUALS", "PATH=/bin", "KX_X_Y_Z="});
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"api-token", "a=b"}, {"get-vars-secs", "3"}, {"", "empty"}, {"x-y-z", ""}}));
}

TEST(Config, InitRegistersOwnOptionsOnceAndResetsSources) {
  Registry r;
  ASSERT_TRUE(r.cfg.Parse({"--log-dir=/x"}));
  EXPECT_EQ(r.cfg.SourceOf("log-dir"), "args");
  r.cfg.Init();
  EXPECT_EQ(r.cfg.SourceOf("log-dir"), "");
  EXPECT_EQ(r.log_dir, "/x");
  for (const char* own : {"config-file", "config-file-strict", "parameter-store-prefix", "version",
                          "build-version", "help", "h", "help-json"}) {
    SCOPED_TRACE(own);
    EXPECT_NE(r.cfg.Options()->Lookup(own), nullptr);
  }
  EXPECT_EQ(r.cfg.Options()->Lookup("config-file")->default_text,
            r.dir + "/first.json," + r.dir + "/second.json");
  EXPECT_TRUE(r.cfg.IsHidden("h"));
  EXPECT_TRUE(r.cfg.IsHidden("build-version"));
  EXPECT_EQ(std::count(r.cfg.hidden.begin(), r.cfg.hidden.end(), "h"), 1);
}

TEST(Config, ExitHookThatReturnsIsAFault) {
  Registry r;
  r.cfg.SetExit([](int) {});
  EXPECT_THROW(r.cfg.Parse({"--version"}), base::Fault);
}

}  // namespace
}  // namespace zi::config
