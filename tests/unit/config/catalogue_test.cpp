#include "config/catalogue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/config/registry_fixture.h"

namespace zi::config {
namespace {

constexpr const char* kTestBuild = "1.9.124 built 2026-01-01 with GNU-12.2.0 from 0123456789ab";

// The agent's registry with every group registered, nothing parsed.
struct Agent {
  explicit Agent(const std::string& config_file = "") {
    SetAgentRecord(cfg, kTestBuild);
    if (!config_file.empty()) cfg.ConfigFile = config_file;
    cfg.SetStdout(out);
    cfg.SetExit([](int code) { throw testing::ExitCalled{code}; });
    cfg.SetEnvironment([] { return std::vector<std::string>{}; });
    RegisterMssqlAgentOptions(cfg, opts.mssql);
    RegisterCommonOptions(cfg, opts.common);
    RegisterQueryAgentOptions(cfg, opts.query);
  }
  Config cfg;
  AgentOptions opts;
  std::ostringstream out;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compares `got` with the golden file; ZI_UPDATE_GOLDEN=1 rewrites the file.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(ZI_GOLDEN_DIR) + "/" + name;
  if (const char* update = std::getenv("ZI_UPDATE_GOLDEN");
      update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  const std::string want = ReadFile(path);
  ASSERT_FALSE(want.empty()) << "missing golden file " << path;
  EXPECT_EQ(got, want) << "differs from " << path;
}

// The output of the agent's usage after the command line `args` alone.
TEST(CatalogueUsage, HelpGolden) {
  Agent a;
  ASSERT_TRUE(a.cfg.Options()->Parse({"--help"}));
  ExpectGolden("help.txt", a.cfg.UsageText(false));
}

TEST(CatalogueUsage, HelpSecretGolden) {
  Agent a;
  ASSERT_TRUE(a.cfg.Options()->Parse({"--help-secret"}));
  ExpectGolden("help-secret.txt", a.cfg.UsageText(true));
}

TEST(CatalogueUsage, HelpJSONGolden) {
  Agent a;
  ASSERT_TRUE(a.cfg.Options()->Parse({"--help-json"}));
  ExpectGolden("help.json", a.cfg.UsageJSONText(false, false));
}

TEST(CatalogueUsage, HelpHidesWhatHelpSecretShows) {
  Agent a;
  const std::string help = a.cfg.UsageText(false);
  const std::string secret = a.cfg.UsageText(true);
  for (const char* name : {"dry-run", "skip-certs", "license", "help-secret", "tag-blacklist",
                           "robust-rate", "build-version", "h"}) {
    SCOPED_TRACE(name);
    const std::string usage_line = std::string("  -") + name + "=";
    EXPECT_EQ(help.find(usage_line), std::string::npos);
    EXPECT_NE(secret.find(usage_line), std::string::npos);
  }
}

TEST(Catalogue, HiddenAndSensitiveMarks) {
  Agent a;
  const std::vector<std::string> want_hidden = {
      "h", "build-version",
      // common group
      "robust-rate", "robust-timeout", "fetch-config", "profiling", "pid-dir", "override-os-certs",
      "skip-certs", "sample-batch-size", "strip-columns-regexp", "strip-columns-regexp-insert",
      "strip-columns-regexp-select", "strip-columns-regexp-update", "security-gateway", "dry-run",
      // query-agent group
      "license", "help-secret", "disable-tagging", "disable-db-metrics", "disable-user-metrics",
      "disable-caller-metrics", "digest-stopwords", "enable-cardinality-metrics",
      "max-cardinality-slots", "dry-run", "tag-blacklist"};
  EXPECT_EQ(a.cfg.hidden, want_hidden);
  EXPECT_EQ(a.cfg.sensitive, (std::set<std::string>{"api-token", "proxy-uri"}));
  size_t count = 0;
  a.cfg.Options()->VisitAll([&](const Option&) { ++count; });
  EXPECT_EQ(count, 8u + 10u + 43u + 29u);
}

TEST(Catalogue, SharedVariables) {
  Agent a;
  ASSERT_TRUE(a.cfg.Options()->Parse({"--tag-blacklist=db,user"}));
  auto cur = a.cfg.CurrentConfig();
  EXPECT_EQ(cur.at("tag-denylist").Value, "db,user");
  EXPECT_EQ(a.opts.query.tag_denylist.Items(), (std::vector<std::string>{"db", "user"}));
  ASSERT_TRUE(a.cfg.Options()->Set("tag-denylist", "origin"));
  EXPECT_EQ(a.cfg.CurrentConfig().at("tag-blacklist").Value, "origin");

  ASSERT_TRUE(a.cfg.Options()->Set("h", "true"));
  EXPECT_EQ(a.cfg.CurrentConfig().at("help").Value, "true");
}

TEST(Catalogue, HostIdDefaultIsAlwaysZero) {
  Config cfg;
  SetAgentRecord(cfg, kTestBuild);
  QueryAgentOptions q;
  q.host_id = 17;
  RegisterQueryAgentOptions(cfg, q);
  EXPECT_EQ(q.host_id, 0u);
  EXPECT_EQ(cfg.Options()->Lookup("host-id")->default_text, "0");
}

TEST(Catalogue, KindsOfSelectedOptions) {
  struct Case {
    const char* name;
    const char* text;
    const char* stored;  // nullptr: refused
  };
  const Case cases[] = {
      {"log-max-size", "1099511627776", "1099511627776"},  // 64-bit int
      {"host-id", "18446744073709551615", "18446744073709551615"},
      {"host-id", "-1", nullptr},
      {"robust-timeout", "1m30s", "1m30s"},
      {"event-resend-period", "90m", "1h30m0s"},
      {"robust-rate", "1e3", "1000"},
      {"sample-interval", "0.25", "0.25"},
      {"enable-cloudwatch", "true", "true"},
      {"enable-cloudwatch", "yes", nullptr},
      {"enable-offhost", "query-cache", "query-cache"},
      {"monitor-os-buffer-descriptors", "false", "false"},
      {"aggr-uri", "a,,b", "a,b"},
      {"host-tags", ",", nullptr},
      {"tag-delimiters", ":", ": "},
      {"tag-delimiters", "abc", nullptr},
      {"max-tag-slots", "1e+06", nullptr},
      {"aggr-bin-proto", "F", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.text);
    Agent a;
    auto r = a.cfg.Options()->Set(c.name, c.text);
    if (c.stored == nullptr) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(a.cfg.Options()->Lookup(c.name)->value->String(), c.stored);
    }
  }
}

TEST(Catalogue, TriggerFlagCodes) {
  Agent a;
  EXPECT_EQ(a.opts.mssql.trigger_flags.Int(), 672);
  ASSERT_TRUE(a.cfg.Options()->Set("trigger-flags", "collapse-tables"));
  EXPECT_EQ(a.opts.mssql.trigger_flags.Int(), 1048576);
  ASSERT_TRUE(a.cfg.Options()->Set("trigger-flags", "both"));
  EXPECT_EQ(a.opts.mssql.trigger_flags.Int(), 1049248);
}

TEST(Catalogue, ConfigurationFiles) {
  char tmpl[] = "/tmp/zi-catalogue-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string file = dir + "/agent.conf";
  {
    std::ofstream(file)
        << R"({"pid-dir": "/elsewhere", "query-log": "/q.csv", "max-tag-slots": "1000000",
                              "get-vars-secs": 10, "api-token": "tok", "no-such": true})";
    Agent a(file);
    ASSERT_TRUE(a.cfg.Parse({}));
    EXPECT_EQ(a.opts.common.pid_dir, "/elsewhere");
    EXPECT_EQ(a.opts.query.query_log, "/q.csv");
    EXPECT_EQ(a.opts.query.max_tag_slots, 1000000);
    EXPECT_EQ(a.opts.mssql.get_vars_secs, 10);
    const auto cur = a.cfg.CurrentConfig();
    EXPECT_EQ(cur.at("api-token"), (CurrentOption{"tok", "cfgfile", true}));
  }
  {
    std::ofstream(file) << R"({"max-tag-slots": 1000000})";
    Agent a(file);
    auto r = a.cfg.Parse({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              file + ": invalid value \"1e+06\" for max-tag-slots: parse error");
  }
  std::filesystem::remove_all(dir);
}

TEST(Catalogue, BuiltUsageTexts) {
  EXPECT_EQ(BindingUsage(kAgentMetricsName), "The bindings given to kx-mssql-query for this host");
  EXPECT_EQ(QueryObfuscationUsage(), "Obfuscate SQL: 0=raw, 1=digest, 2=checksum");
  EXPECT_EQ(LogLevelUsage(), "Logging level (DISABLED, FATAL, ... DEBUG)");
}

}  // namespace
}  // namespace zi::config
