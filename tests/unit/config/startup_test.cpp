/*
 * Runs the agent's start-up chain with given arguments, an empty environment, captured output and
 * an exit hook that throws. Agent::Run turns the thrown exit into a return code, so options that
 * print and leave can be checked inside the test process. Parse errors end the process itself
 * instead and are checked as death tests. The seeding test also touches the generator shared by
 * the whole process.
 */
#include "config/startup.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/random.h"
#include "unit/config/registry_fixture.h"

namespace zi::config {
namespace {

using testing::ExitCalled;

struct Agent {
  explicit Agent(std::vector<std::string> args) {
    SetAgentRecord(cfg, "1.9.124 test build from abc");
    // An empty list names no configuration file, so files on the test machine cannot change the
    // outcome.
    cfg.ConfigFile = "";
    cfg.SetProcessArgs(std::move(args));
    cfg.SetStdout(out);
    // The exception unwinds out of the chain. A hook that returned would let the code after the
    // exit call run on.
    cfg.SetExit([](int code) { throw ExitCalled{code}; });
    cfg.SetEnvironment([] { return std::vector<std::string>{}; });
  }
  // Runs the chain; returns the exit code, or -1 when start-up went on.
  int Run() {
    try {
      MssqlAgentStartup(cfg, opts);
      return -1;
    } catch (const ExitCalled& e) {
      return e.code;
    }
  }
  Config cfg;
  AgentOptions opts;
  std::ostringstream out;
};

TEST(Startup, OptionsFromEveryGroupAreParsedTogether) {
  Agent a({"--get-vars-secs=5", "--api-token=t", "--host-id=17", "--tag-delimiters=:"});
  EXPECT_EQ(a.Run(), -1);
  EXPECT_EQ(a.opts.mssql.get_vars_secs, 5);
  EXPECT_EQ(a.opts.common.api_token, "t");
  EXPECT_EQ(a.opts.query.host_id, 17u);
  // A single delimiter is completed with a space, so the argument : reads back as two characters.
  EXPECT_EQ(a.opts.query.tag_delimiters.String(), ": ");
  EXPECT_EQ(a.cfg.SourceOf("host-id"), "cmdline");
  EXPECT_EQ(a.out.str(), "");
}

// Start-up seeds the shared generator from the time: two start-ups draw
// different numbers, and neither draws the unseeded default sequence.
TEST(Startup, SeedsTheProcessRandomGenerator) {
  base::SeedProcessRandom(1);
  // This is the number that follows a seed of 1. A start-up that seeded with that same constant
  // would draw it again and fail the comparison in the loop.
  const uint64_t unseeded = base::RandomUint64();
  std::vector<uint64_t> first;
  for (int i = 0; i < 2; ++i) {
    Agent a({"--api-token=t", "--host-id=17"});
    EXPECT_EQ(a.Run(), -1);
    first.push_back(base::RandomUint64());
    EXPECT_NE(first.back(), unseeded);
  }
  // The two start-ups run within moments of each other, so the seed has to change faster than once
  // a second for this to hold.
  EXPECT_NE(first[0], first[1]);
}

TEST(Startup, InformationalOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string (*want)(Config&);
  };
  // Rows with two options fix the precedence: either form of help goes before the licence, and the
  // version goes before help. The order in the chain must keep this.
  const Case cases[] = {
      {{"--help-secret"}, [](Config& c) { return c.UsageText(true); }},
      {{"--help-secret", "--license"}, [](Config& c) { return c.UsageText(true); }},
      {{"--license"}, [](Config&) { return std::string(kLicenseText) + "\n"; }},
      {{"--help"}, [](Config& c) { return c.UsageText(false); }},
      {{"--help", "--license"}, [](Config& c) { return c.UsageText(false); }},
      {{"--help-json"}, [](Config& c) { return c.UsageJSONText(false, false); }},
      {{"--version", "--help"},
       [](Config&) { return std::string("zi-zadez-ovurevo version 1.9.124\n"); }},
      {{"-build-version"}, [](Config&) { return std::string("1.9.124 test build from abc\n"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Agent a(c.args);
    EXPECT_EQ(a.Run(), 0);
    // The expected text is built after Run, from the registry in the state start-up left it in.
    EXPECT_EQ(a.out.str(), c.want(a.cfg));
  }
}

TEST(Startup, LicenceTextIsOurs) {
  EXPECT_TRUE(kLicenseText.starts_with("zi-zadez-ovurevo, Kestrova's MS SQL Server agent.\n"));
  EXPECT_FALSE(kLicenseText.ends_with("\n")) << "the line end is added when printing";
}

TEST(Startup, ParseErrorIsAFatalLineWithExitCodeOne) {
  // The threadsafe style runs the test binary anew for the child instead of just forking, so the
  // child does not depend on threads of the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Agent a({"--nope"});
        a.Run();
      },
      ::testing::ExitedWithCode(1),
      R"(\[FATAL\] pid\[[0-9]+\] flag provided but not defined: -nope)");
  // A request for help does not hide a bad argument after it: the command line is parsed in full
  // before an informational option acts.
  EXPECT_EXIT(
      {
        Agent a({"--help", "--get-vars-secs=x"});
        a.Run();
      },
      ::testing::ExitedWithCode(1),
      R"(\[FATAL\] .*invalid value "x" for flag -get-vars-secs: parse error)");
}

TEST(Startup, RegistryWithoutNameIsAFault) {
  Config cfg;
  AgentOptions opts;
  // A registry without a name is a mistake in the program, not in its input, so it surfaces as a
  // thrown Fault rather than as a fatal line.
  try {
    CommonStartup(cfg, opts);
    FAIL() << "no fault";
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "Config not set");
  }
}

}  // namespace
}  // namespace zi::config
