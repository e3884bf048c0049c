#include "aws/ssm.h"

#include <gtest/gtest.h>

#include <map>

#include "aws_test_support.h"
#include "config/config.h"
#include "fakes/awsapi/fake_awsapi.h"

namespace zi::aws {
namespace {

using nlohmann::json;
using testing::FakeEnv;

const char* kTarget = "AmazonSSM.GetParametersByPath";

json Param(const std::string& name, const std::string& value) {
  return {{"Name", name}, {"Value", value}, {"Type", "SecureString"}, {"Version", 1}};
}

json Rule(const std::string& path, json token, json body, int status = 200) {
  return {{"target", kTarget},
          {"match", {{"Path", path}, {"NextToken", token}}},
          {"status", status},
          {"body", body}};
}

class SsmTest : public ::testing::Test {
 protected:
  // Scripts the fake to accept AKTEST (with `token` when not empty) in
  // eu-west-1 and returns the store the factory makes for `vars`.
  std::unique_ptr<config::ParameterStore> Store(const std::vector<json>& rules,
                                                std::map<std::string, std::string> vars = {},
                                                const std::string& token = "") {
    json cred = {{"secret", "s3cr3t/key"}};
    if (!token.empty()) cred["token"] = token;
    fake.SetScript(
        {{"credentials", {{"AKTEST", cred}}}, {"region", "eu-west-1"}, {"rules", json(rules)}});
    std::map<std::string, std::string> env = {{"AWS_ACCESS_KEY_ID", "AKTEST"},
                                              {"AWS_SECRET_ACCESS_KEY", "s3cr3t/key"},
                                              {"AWS_REGION", "eu-west-1"},
                                              {"AWS_ENDPOINT_URL", fake.Url()}};
    if (!token.empty()) env["AWS_SESSION_TOKEN"] = token;
    for (auto& [k, v] : vars) env[k] = v;
    auto made = SsmParameterStoreFactory(FakeEnv(env), nullptr, clock)();
    if (!made) throw std::runtime_error(made.error().message());
    return std::move(*made);
  }

  base::FakeClock clock;
  fakes::FakeAwsApi fake;
};

TEST_F(SsmTest, FollowsNextTokensAcrossPagesWithSignedCalls) {
  auto store = Store({
      Rule("/app/", nullptr,
           {{"Parameters", {Param("/app/a", "1"), Param("/app/b", "2")}}, {"NextToken", "t1"}}),
      Rule("/app/", "t1", {{"Parameters", {Param("/app/c", "3")}}, {"NextToken", "t2"}}),
      Rule("/app/", "t2", {{"Parameters", {Param("/app/d", "4")}}}),
  });
  auto values = config::ReadParameterStore(*store, "/app");
  ASSERT_TRUE(values.has_value()) << values.error().message();
  EXPECT_EQ(*values,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));

  json calls = fake.Requests();
  ASSERT_EQ(calls.size(), 3u);
  const json tokens[] = {nullptr, "t1", "t2"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(calls[i]["signature_ok"].get<bool>()) << calls[i]["reason"];
    EXPECT_EQ(calls[i]["target"], kTarget);
    EXPECT_EQ(calls[i]["headers"]["content-type"], "application/x-amz-json-1.1");
    EXPECT_EQ(calls[i]["input"]["Path"], "/app/");
    EXPECT_EQ(calls[i]["input"]["WithDecryption"], true);
    EXPECT_EQ(calls[i]["input"]["Recursive"], false);
    EXPECT_EQ(calls[i]["input"].value("NextToken", json()), tokens[i]);
  }
}

TEST_F(SsmTest, PrefixesInOrderFirstNameWins) {
  auto store = Store({
      Rule("/app/", nullptr,
           {{"Parameters",
             {Param("/app/", "too short"), Param("/app/x", "from-app"),
              Param("/other/y", "whole")}}}),
      Rule("/common/", nullptr,
           {{"Parameters", {Param("/common/x", "from-common"), Param("/common/z", "z")}}}),
  });
  auto values = config::ReadParameterStore(*store, "/app,,/common/");
  ASSERT_TRUE(values.has_value()) << values.error().message();
  EXPECT_EQ(*values, (std::map<std::string, std::string>{
                         {"x", "from-app"}, {"/other/y", "whole"}, {"z", "z"}}));
  json calls = fake.Requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["input"]["Path"], "/app/");
  EXPECT_EQ(calls[1]["input"]["Path"], "/common/");
}

TEST_F(SsmTest, TemporaryCredentialsSendTheSessionToken) {
  auto store = Store({Rule("/app/", nullptr, {{"Parameters", {Param("/app/k", "v")}}})}, {},
                     "session-token-123");
  auto values = config::ReadParameterStore(*store, "/app");
  ASSERT_TRUE(values.has_value()) << values.error().message();
  json calls = fake.Requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0]["signature_ok"].get<bool>()) << calls[0]["reason"];
  EXPECT_EQ(calls[0]["headers"]["x-amz-security-token"], "session-token-123");
}

TEST_F(SsmTest, ErrorsCarryTheAwsCode) {
  struct Case {
    const char* name;
    std::vector<json> rules;
    std::map<std::string, std::string> vars;
    std::string code;
    int64_t status;
    std::string message;
  };
  const Case cases[] = {
      {"wrong secret",
       std::vector<json>({Rule("/app/", nullptr, {{"Parameters", json::array()}})}),
       {{"AWS_SECRET_ACCESS_KEY", "not-the-secret"}},
       "InvalidSignatureException",
       403,
       "SSM GetParametersByPath: InvalidSignatureException: The request signature we calculated "
       "does not match "
       "the signature you provided. (HTTP 403, request id fake-1)"},
      {"signed for another region",
       std::vector<json>({Rule("/app/", nullptr, {{"Parameters", json::array()}})}),
       {{"AWS_REGION", "us-east-2"}},
       "InvalidSignatureException",
       403,
       "SSM GetParametersByPath: InvalidSignatureException: signed for region us-east-2, expected "
       "eu-west-1 "
       "(HTTP 403, request id fake-1)"},
      {"qualified error type",
       std::vector<json>({Rule(
           "/app/", nullptr,
           {{"__type", "com.amazonaws.ssm#ThrottlingException"}, {"message", "Rate exceeded"}},
           400)}),
       {},
       "ThrottlingException",
       400,
       "SSM GetParametersByPath: ThrottlingException: Rate exceeded (HTTP 400, request id fake-1)"},
      {"access denied with a capital Message",
       std::vector<json>(
           {Rule("/app/", nullptr, {{"__type", "AccessDeniedException"}, {"Message", "no ssm:Get"}},
                 400)}),
       {},
       "AccessDeniedException",
       400,
       "SSM GetParametersByPath: AccessDeniedException: no ssm:Get (HTTP 400, request id fake-1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store(c.rules, c.vars);
    auto values = config::ReadParameterStore(*store, "/app");
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error().code(), c.code);
    EXPECT_EQ(values.error().number(), c.status);
    EXPECT_EQ(values.error().kind(), base::ErrorKind::kServer);
    EXPECT_EQ(values.error().message(), c.message);
  }
}

TEST_F(SsmTest, MalformedAndEmptyReplies) {
  struct Case {
    const char* name;
    json rule;
    std::string message;
  };
  const Case cases[] = {
      {"not JSON",
       {{"target", kTarget}, {"status", 200}, {"raw", "<html>"}},
       "SSM GetParametersByPath: reply is not JSON"},
      {"not an object",
       {{"target", kTarget}, {"status", 200}, {"raw", "[1]"}},
       "SSM GetParametersByPath: reply is not a JSON object"},
      {"empty body is no reply",
       {{"target", kTarget}, {"status", 200}, {"raw", ""}},
       "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store({c.rule});
    auto values = config::ReadParameterStore(*store, "/app");
    ASSERT_FALSE(values.has_value());
    EXPECT_EQ(values.error().message(), c.message);
  }
}

TEST_F(SsmTest, OddFieldsAreReadAsAbsent) {
  auto store = Store({Rule("/app/", nullptr,
                           {{"Parameters",
                             {json(5),
                              {{"Name", "/app/n"}},
                              {{"Name", "/app/v"}, {"Value", 7}},
                              Param("/app/ok", "yes")}},
                            {"NextToken", 3}})});
  auto values = config::ReadParameterStore(*store, "/app");
  ASSERT_TRUE(values.has_value()) << values.error().message();
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"n", ""}, {"v", ""}, {"ok", "yes"}}));
  EXPECT_EQ(fake.Requests().size(), 1u) << "a token that is not a string ends the listing";
}

TEST_F(SsmTest, SigningUsesTheInjectedClock) {
  clock.Advance(std::chrono::hours(24 * 365 * 30));
  auto store = Store({Rule("/app/", nullptr, {{"Parameters", json::array()}})});
  ASSERT_TRUE(config::ReadParameterStore(*store, "/app").has_value());
  json calls = fake.Requests();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["headers"]["x-amz-date"], AmzDate(clock.Now()));
  EXPECT_TRUE(calls[0]["signature_ok"].get<bool>());
}

// The registry with the real store: options come from the endpoint with
// the source "awsps"; a missing AWS configuration fails the parse.
TEST_F(SsmTest, RegistryReadsOptionsThroughTheStore) {
  fake.SetScript(
      {{"credentials", {{"AKTEST", {{"secret", "k"}}}}},
       {"region", "eu-west-1"},
       {"rules", json::array({Rule("/agent/", nullptr,
                                   {{"Parameters", {Param("/agent/log-dir", "/from/ssm")}}})})}});
  config::Config cfg;
  cfg.Name = "prog";
  cfg.EnvPrefix = "KX";
  cfg.SetEnvironment([] { return std::vector<std::string>{}; });
  std::string log_dir = "/var/log";
  cfg.Add(&log_dir, "log-dir", "Log directory");
  cfg.SetParameterStoreFactory(
      SsmParameterStoreFactory(FakeEnv({{"AWS_ACCESS_KEY_ID", "AKTEST"},
                                        {"AWS_SECRET_ACCESS_KEY", "k"},
                                        {"AWS_DEFAULT_REGION", "eu-west-1"},
                                        {"AWS_ENDPOINT_URL_SSM", fake.Url()}}),
                               nullptr, clock));
  auto parsed = cfg.Parse({"--parameter-store-prefix=/agent"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  EXPECT_EQ(log_dir, "/from/ssm");
  EXPECT_EQ(cfg.SourceOf("log-dir"), "awsps");

  config::Config bare;
  bare.Name = "prog";
  bare.EnvPrefix = "KX";
  bare.SetEnvironment([] { return std::vector<std::string>{}; });
  bare.SetParameterStoreFactory(SsmParameterStoreFactory(
      FakeEnv({{"AWS_REGION", "eu-west-1"}, {"AWS_EC2_METADATA_DISABLED", "true"}}), nullptr,
      clock));
  auto failed = bare.Parse({"--parameter-store-prefix=/agent"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(
      failed.error().message().starts_with("SSM GetParametersByPath: no AWS credentials found"))
      << failed.error().message();
}

}  // namespace
}  // namespace zi::aws
