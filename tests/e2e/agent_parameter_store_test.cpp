// The agent binary reads options from the parameter store: a local test AWS
// endpoint (AWS_ENDPOINT_URL) answers GetParametersByPath and checks every
// signature; the usage table shows the value that arrived.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/awsapi/fake_awsapi.h"
#include "run_agent.h"

namespace {

using nlohmann::json;

using zi::e2e::Outcome;
using zi::e2e::RunAgent;

TEST(AgentParameterStore, OptionsComeFromTheEndpoint) {
  zi::fakes::FakeAwsApi fake;
  const json page = {
      {"Parameters", json::array({{{"Name", "/kx/agent/log-dir"}, {"Value", "/from/ssm/"}},
                                  {{"Name", "/kx/agent/get-vars-secs"}, {"Value", "7"}}})}};
  fake.SetScript({{"credentials", {{"AKE2E", {{"secret", "e2e-secret"}, {"token", "e2e-token"}}}}},
                  {"region", "eu-central-1"},
                  {"rules", json::array({{{"target", "AmazonSSM.GetParametersByPath"},
                                          {"match", {{"Path", "/kx/agent/"}}},
                                          {"body", page}}})}});
  const std::vector<std::string> aws_env = {
      "AWS_ACCESS_KEY_ID=AKE2E", "AWS_SECRET_ACCESS_KEY=e2e-secret", "AWS_SESSION_TOKEN=e2e-token",
      "AWS_REGION=eu-central-1", "AWS_ENDPOINT_URL=" + fake.Url()};

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> out_has;
    std::string err_has;
  };
  std::vector<std::string> with_prefix = aws_env;
  with_prefix.push_back("KX_PARAMETER_STORE_PREFIX=/kx/agent");
  std::vector<std::string> wrong_secret = with_prefix;
  wrong_secret[1] = "AWS_SECRET_ACCESS_KEY=wrong";
  const Case cases[] = {
      {"values from the store, the command line still wins",
       {"--help", "--get-vars-secs=3"},
       with_prefix,
       0,
       {"  -log-dir                     \"/from/ssm/\"\n",
        "  -get-vars-secs               \"3\"\n"},
       ""},
      {"a refused signature is fatal",
       {"--help"},
       wrong_secret,
       1,
       {},
       "SSM GetParametersByPath: InvalidSignatureException"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = RunAgent(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    for (const auto& want : c.out_has) EXPECT_NE(run.out.find(want), std::string::npos) << run.out;
    if (!c.err_has.empty()) {
      EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    }
  }
  json calls = fake.Requests();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0]["signature_ok"].get<bool>()) << calls[0]["reason"];
  EXPECT_EQ(calls[0]["input"]["WithDecryption"], true);
  EXPECT_FALSE(calls[1]["signature_ok"].get<bool>());
}

// Loading the AWS settings does not call AWS: without credentials the
// informational options still work, and a run that reads the store fails
// with the reason.
TEST(AgentParameterStore, MissingCredentialsFailOnlyTheRead) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err_has;
  };
  const Case cases[] = {
      {"version first", {"--version"}, 0, ""},
      {"reading the store", {"--help"}, 1, "SSM GetParametersByPath: no AWS credentials found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome run = RunAgent(c.args, {"KX_PARAMETER_STORE_PREFIX=/kx", "AWS_REGION=eu-west-1"});
    EXPECT_EQ(run.status, c.status) << run.err;
    if (!c.err_has.empty()) {
      EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    }
  }
}

}  // namespace
