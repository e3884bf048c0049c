// Runs the built agent binary with its informational options and checks what
// it prints and how it exits. The usage outputs are compared byte for byte
// with the golden files of the option catalogue. (On a machine that has
// /etc/kestrova configuration files the current values may differ.)
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "run_agent.h"

namespace {

using zi::e2e::Outcome;
using zi::e2e::ReadFile;
using zi::e2e::RunAgent;

std::string Golden(const std::string& name) {
  return ReadFile(std::string(ZI_GOLDEN_DIR) + "/" + name);
}

TEST(AgentBinary, HelpAndHelpSecretMatchTheGoldenFiles) {
  Outcome help = RunAgent({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, Golden("help.txt"));
  EXPECT_EQ(help.err, "");

  Outcome secret = RunAgent({"-help-secret"});
  EXPECT_EQ(secret.status, 0);
  EXPECT_EQ(secret.out, Golden("help-secret.txt"));
}

TEST(AgentBinary, HelpJSONMatchesTheGoldenFileWithThisBuild) {
  Outcome build = RunAgent({"--build-version"});
  ASSERT_EQ(build.status, 0);
  ASSERT_TRUE(build.out.ends_with("\n"));
  const std::string this_build = build.out.substr(0, build.out.size() - 1);

  std::string want = Golden("help.json");
  const std::string golden_build = "1.9.124 built 2026-01-01 with GNU-12.2.0 from 0123456789ab";
  const size_t at = want.find(golden_build);
  ASSERT_NE(at, std::string::npos);
  want.replace(at, golden_build.size(), this_build);

  Outcome json = RunAgent({"--help-json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, want);
}

TEST(AgentBinary, VersionAndBuildVersion) {
  Outcome version = RunAgent({"--version"}, {"KX_GET_VARS_SECS=abc", "KX_PARAMETER_STORE_PREFIX="});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "zi-zadez-ovurevo version 1.9.124\n");

  Outcome build = RunAgent({"-build-version"});
  EXPECT_EQ(build.status, 0);
  EXPECT_TRUE(std::regex_match(
      build.out,
      std::regex(
          R"(1\.9\.124 built \d{4}-\d\d-\d\d with \S+ from [0-9a-f]{12}\n|1\.9\.124 built \d{4}-\d\d-\d\d with \S+ from unknown\n)")))
      << build.out;
}

TEST(AgentBinary, License) {
  Outcome run = RunAgent({"--license"});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(run.out.starts_with("zi-zadez-ovurevo, Kestrova's MS SQL Server agent.\n"))
      << run.out;
  EXPECT_TRUE(run.out.ends_with(".\n"));
}

TEST(AgentBinary, ParseErrorIsFatalWithExitCodeOne) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* message;
  } cases[] = {
      {{"--nope"}, {}, "flag provided but not defined: -nope"},
      {{"--version", "--host-id=-1"}, {}, "invalid value \"-1\" for flag -host-id: parse error"},
      {{"--config-file=/nonexistent/zi.conf"},
       {},
       "open /nonexistent/zi.conf: no such file or directory"},
      {{"--help"}, {"KX_PARAMETER_STORE_PREFIX=/kx"}, "no AWS credentials found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Outcome run = RunAgent(c.args, c.env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::regex_search(run.err, std::regex(R"(\[FATAL\] pid\[\d+\] )"))) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

// Start-up goes on past the options; without an api-token it stops before
// touching the network. (Runs against the test service API are in
// agent_run_test.cpp.)
TEST(AgentBinary, StartUpNeedsAnApiToken) {
  Outcome run = RunAgent({"--host-id=17"}, {"KX_LOG_LEVEL=6"});
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(
      std::regex_search(run.err, std::regex(R"(\[FATAL\] pid\[\d+\] api-token flag required\.)")))
      << run.err;
}

}  // namespace
