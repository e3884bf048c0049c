// GoRobust in a real process: when the runner gives up, the process ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(GoRobustProcess, GivingUpEndsTheProcessWithTheFaultText) {
  zi::testing::Subprocess child({ZI_GOROBUST_HELPER});
  ASSERT_TRUE(child.Started());

  std::vector<std::string> out;
  while (auto line = child.ReadOutLine(60s)) out.push_back(*line);
  std::vector<std::string> err;
  while (auto line = child.ReadErrLine(60s)) err.push_back(*line);
  const int status = child.Terminate();  // already ended: only reaps it

  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  // Every fault but the last is logged; the last one is the giving-up fault.
  EXPECT_EQ(out.size(), 60u);
  for (const std::string& line : out) EXPECT_EQ(line, "[robustly] task fault");
  ASSERT_FALSE(err.empty());
  EXPECT_THAT(err[0],
              StartsWith("panic: giving up after 61 errors at 10.00/sec since 2020-01-01 "));
  EXPECT_THAT(err[0], HasSubstr(":00:01.1 "));
  ASSERT_GE(err.size(), 3u) << "a blank line and the task's stack follow";
  EXPECT_EQ(err[1], "");
  EXPECT_FALSE(err[2].empty());
}

}  // namespace
