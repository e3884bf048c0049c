/*
 * Exercises AWS configuration loading with invented environments and file contents, so that
 * results depend on the listed inputs alone. Most tests build a FakeEnv from a map of variables
 * and a map of path to text, pass it to LoadDefaultConfig and compare the resulting credentials,
 * region or error text. Check() is then asked separately whether a loaded configuration is usable.
 * The INI parser and the endpoint lookup are also driven directly, to pin down rules that the
 * loading tests touch only in passing.
 */
#include "aws/credentials.h"

#include <gtest/gtest.h>

#include <map>

#include "aws_test_support.h"

namespace zi::aws {
namespace {

using testing::FakeEnv;

// The two profiles differ on purpose: one writes spaces around '=' and the other does not, and
// just "ops" has a session token. A token in a result therefore shows which section was read.
const std::string kCredsFile =
    "# shared credentials\n"
    "[default]\n"
    "aws_access_key_id = AKFILEDEFAULT\n"
    "aws_secret_access_key = secret-file-default\n"
    "\n"
    "[ops]\n"
    "aws_access_key_id=AKFILEOPS\n"
    "aws_secret_access_key=secret-file-ops\n"
    "aws_session_token=token-file-ops\n";

// Named profiles carry a "profile " prefix in this file, while the credentials file uses the bare
// name, so AWS_PROFILE=ops has to match "[ops]" there and "[profile ops]" here. The indented line
// under "s3 =" checks that nested settings do not break the parse. "cfgonly" exists just here,
// which forces its keys to come from the config file.
const std::string kConfigFile =
    "[default]\n"
    "region = eu-west-1\n"
    "[profile ops]\n"
    "region = us-west-2\n"
    "s3 =\n"
    "  max_concurrent_requests = 20\n"
    "[profile cfgonly]\n"
    "aws_access_key_id = AKCONFIG\n"
    "aws_secret_access_key = secret-config\n"
    "region = ap-south-1\n";

TEST(LoadDefaultConfig, CredentialChainOrderAndRegion) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string key_id;
    std::string token;
    std::string source;
    std::string region;
  };
  const std::map<std::string, std::string> home{{"HOME", "/home/u"}};
  // The argument is a copy, so adding HOME leaves the case's own list untouched. Map insertion
  // keeps existing keys, so a case that sets its own HOME would keep it.
  auto with = [&](std::map<std::string, std::string> extra) {
    extra.insert(home.begin(), home.end());
    return extra;
  };
  // Each row fixes key, token, source and region together, because credentials and region are
  // resolved independently. In the first row the key comes from the environment while the region
  // still comes from the file, eu-west-1. With AWS_ACCESS_KEY_ID alone, the expected key is
  // AKFILEDEFAULT and not AKENV: half a pair is passed over as a whole, never completed from a
  // file.
  const Case cases[] = {
      {"environment beats files",
       with({{"AWS_ACCESS_KEY_ID", "AKENV"},
             {"AWS_SECRET_ACCESS_KEY", "s"},
             {"AWS_SESSION_TOKEN", "t"}}),
       "AKENV", "t", "environment", "eu-west-1"},
      {"environment needs both halves", with({{"AWS_ACCESS_KEY_ID", "AKENV"}}), "AKFILEDEFAULT", "",
       "/home/u/.aws/credentials", "eu-west-1"},
      {"default profile from the credentials file", with({}), "AKFILEDEFAULT", "",
       "/home/u/.aws/credentials", "eu-west-1"},
      {"named profile with its session token and region", with({{"AWS_PROFILE", "ops"}}),
       "AKFILEOPS", "token-file-ops", "/home/u/.aws/credentials", "us-west-2"},
      {"profile only in the config file", with({{"AWS_PROFILE", "cfgonly"}}), "AKCONFIG", "",
       "/home/u/.aws/config", "ap-south-1"},
      {"AWS_REGION beats AWS_DEFAULT_REGION and the file",
       with({{"AWS_REGION", "sa-east-1"}, {"AWS_DEFAULT_REGION", "ca-central-1"}}), "AKFILEDEFAULT",
       "", "/home/u/.aws/credentials", "sa-east-1"},
      {"AWS_DEFAULT_REGION beats the file", with({{"AWS_DEFAULT_REGION", "ca-central-1"}}),
       "AKFILEDEFAULT", "", "/home/u/.aws/credentials", "ca-central-1"},
  };
  // These paths must agree with HOME=/home/u above, since no row names a file location and the
  // defaults are derived from HOME.
  const std::map<std::string, std::string> files{{"/home/u/.aws/credentials", kCredsFile},
                                                 {"/home/u/.aws/config", kConfigFile}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadDefaultConfig(FakeEnv(c.vars, files));
    // A failed ASSERT leaves the whole test, so later rows do not run; the trace set above tells
    // which row stopped it.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    EXPECT_EQ(cfg->Creds.AccessKeyId, c.key_id);
    EXPECT_EQ(cfg->Creds.SessionToken, c.token);
    EXPECT_EQ(cfg->Creds.Source, c.source);
    EXPECT_EQ(cfg->Region, c.region);
  }
}

// The default credentials file under HOME is supplied as well, with AKFILEDEFAULT as its key.
// Getting AKOVR thus proves that the override takes precedence over a default file that is
// present.
TEST(LoadDefaultConfig, FileLocationOverrides) {
  auto env = FakeEnv(
      {{"HOME", "/home/u"},
       {"AWS_SHARED_CREDENTIALS_FILE", "/etc/agent/creds"},
       {"AWS_CONFIG_FILE", "/etc/agent/conf"}},
      {{"/home/u/.aws/credentials", kCredsFile},
       {"/etc/agent/creds", "[default]\naws_access_key_id=AKOVR\naws_secret_access_key=x\n"},
       {"/etc/agent/conf", "[default]\nregion=eu-north-1\n"}});
  auto cfg = LoadDefaultConfig(env);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Creds.AccessKeyId, "AKOVR");
  EXPECT_EQ(cfg->Region, "eu-north-1");
  EXPECT_EQ(cfg->CredentialsFile, "/etc/agent/creds");
}

TEST(LoadDefaultConfig, Errors) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::map<std::string, std::string> files;
    std::string message;
  };
  // Messages are compared in full, so rewording an error means editing these rows. Parse errors
  // lead with path and line: in "[default]\naws_access_key_id\n" the key without '=' stands on the
  // second line, giving ":2:". The last row sets no HOME, so the config path comes from
  // AWS_CONFIG_FILE alone.
  const Case cases[] = {
      {"unknown named profile",
       {{"HOME", "/h"}, {"AWS_PROFILE", "nope"}},
       {{"/h/.aws/credentials", kCredsFile}},
       "AWS profile \"nope\" (AWS_PROFILE) not found in /h/.aws/credentials or /h/.aws/config"},
      {"malformed credentials file",
       {{"HOME", "/h"}},
       {{"/h/.aws/credentials", "[default]\naws_access_key_id\n"}},
       "/h/.aws/credentials:2: expected \"key = value\""},
      {"malformed config file",
       {{"AWS_CONFIG_FILE", "/c"}},
       {{"/c", "[default\n"}},
       "/c:1: section header without closing ']'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadDefaultConfig(FakeEnv(c.vars, c.files));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.message);
  }
}

// Missing credentials or region do not stop loading (a run that never calls
// AWS must not fail on them); Check() reports them.
TEST(LoadDefaultConfig, MissingCredentialsOrRegionShowInCheck) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string message;  // "" when usable
  };
  const Case cases[] = {
      {"no credentials anywhere",
       {{"HOME", "/h"}, {"AWS_REGION", "eu-west-1"}},
       "no AWS credentials found: neither AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the "
       "environment nor "
       "aws_access_key_id and aws_secret_access_key for profile \"default\" in the shared "
       "credentials or config "
       "file"},
      {"no region",
       {{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "b"}},
       "no AWS region configured: set AWS_REGION or AWS_DEFAULT_REGION, or region for profile "
       "\"default\" in the "
       "config file"},
      {"usable",
       {{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "b"}, {"AWS_REGION", "eu-west-1"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No files are supplied, so the variables are the only possible source of keys and region.
    auto cfg = LoadDefaultConfig(FakeEnv(c.vars, {}));
    // Loading has to succeed in all three rows, including those where Check() fails below.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto usable = cfg->Check();
    if (c.message.empty()) {
      EXPECT_TRUE(usable.has_value());
    } else {
      ASSERT_FALSE(usable.has_value());
      EXPECT_EQ(usable.error().message(), c.message);
    }
  }
}

TEST(ParseIni, SectionsKeysCommentsAndErrors) {
  // One input covers several rules: the key is lowercased, the split is at the first '=' so that
  // "Key = v = w " yields "v = w", and blanks around values and section names are trimmed.
  // "nested" is indented below "k=" and must be dropped, yet "z" after it still belongs to section
  // b.
  auto ini =
      ParseIni("; c\n[a]\nKey = v = w \n  # indented comment\n[ b ]\nk=\n  nested = 1\nz=2\n", "f");
  ASSERT_TRUE(ini.has_value()) << ini.error().message();
  EXPECT_EQ((*ini)["a"]["key"], "v = w");
  EXPECT_EQ((*ini)["b"]["k"], "");
  EXPECT_EQ((*ini)["b"]["z"], "2");
  EXPECT_FALSE((*ini)["b"].contains("nested"));

  struct Bad {
    const char* text;
    const char* message;
  };
  // The second argument of ParseIni becomes the prefix of the message, and lines count from 1, so
  // "=v" below a header is reported at f:2.
  const Bad bad[] = {
      {"k=v\n", "f:1: setting outside of any section"},
      {"[a\n", "f:1: section header without closing ']'"},
      {"[]\n", "f:1: empty section name"},
      {"[a]\n=v\n", "f:2: empty key"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    auto r = ParseIni(b.text, "f");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(Config, EndpointFor) {
  Config cfg;
  cfg.Region = "eu-west-1";
  EXPECT_EQ(cfg.EndpointFor("SSM", "ssm"), "https://ssm.eu-west-1.amazonaws.com");
  // Chinese regions use another DNS suffix, so the host is not simply service plus region plus a
  // fixed ending.
  cfg.Region = "cn-north-1";
  EXPECT_EQ(cfg.EndpointFor("SSM", "ssm"), "https://ssm.cn-north-1.amazonaws.com.cn");
  cfg.EndpointOverrides[""] = "http://127.0.0.1:9";
  // Override keys are the service name in upper case with underscores for spaces: "CloudWatch
  // Logs" is looked up as CLOUDWATCH_LOGS. SSM has no entry of its own and takes the general one.
  cfg.EndpointOverrides["CLOUDWATCH_LOGS"] = "http://127.0.0.1:10";
  EXPECT_EQ(cfg.EndpointFor("SSM", "ssm"), "http://127.0.0.1:9");
  EXPECT_EQ(cfg.EndpointFor("CloudWatch Logs", "logs"), "http://127.0.0.1:10");

  // The same precedence, now starting from variables: SSM gets its own URL on port 2, while RDS
  // falls back to AWS_ENDPOINT_URL on port 1.
  auto loaded = LoadDefaultConfig(FakeEnv({{"AWS_ACCESS_KEY_ID", "a"},
                                           {"AWS_SECRET_ACCESS_KEY", "b"},
                                           {"AWS_REGION", "us-east-1"},
                                           {"AWS_ENDPOINT_URL", "http://127.0.0.1:1"},
                                           {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:2"}},
                                          {}));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->EndpointFor("SSM", "ssm"), "http://127.0.0.1:2");
  EXPECT_EQ(loaded->EndpointFor("RDS", "rds"), "http://127.0.0.1:1");
}

}  // namespace
}  // namespace zi::aws
