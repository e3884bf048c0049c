#include "task/robustly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/signal.h"

namespace zi::task::robustly {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Time kStart(std::chrono::seconds(1577836800));

RunOptions AgentLike(base::FakeClock& clock, std::vector<std::string>* logged) {
  RunOptions o;
  o.rate_limit = 1;
  o.timeout = std::chrono::seconds(5);
  o.print_stack = true;
  o.logger = [logged](std::string_view text) { logged->emplace_back(text); };
  o.clock = &clock;
  return o;
}

TEST(Robustly, OneFaultThenReturn) {
  base::FakeClock clock(kStart);
  std::vector<std::string> logged;
  int calls = 0;
  const int faults = robustly::Run(
      [&] {
        if (++calls == 1) throw std::runtime_error("boom");
      },
      AgentLike(clock, &logged));
  EXPECT_EQ(faults, 1);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("[robustly] boom\n"));
  EXPECT_GT(logged[0].size(), std::string("[robustly] boom\n").size()) << "carries a stack";
}

__attribute__((noinline, noclone)) void FaultyStep(int n) {
  if (n > 0) throw std::runtime_error("step failed");
}

// The stack logged is the one the fault was raised from, not the runner's.
TEST(Robustly, LoggedStackShowsWhereTheFaultWasRaised) {
  base::FakeClock clock(kStart);
  std::vector<std::string> logged;
  int calls = 0;
  robustly::Run([&] { FaultyStep(calls++ == 0 ? 1 : 0); }, AgentLike(clock, &logged));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], StartsWith("[robustly] step failed\n"));
  EXPECT_THAT(logged[0], HasSubstr("FaultyStep"));
}

TEST(Robustly, GivesUpAfterAboutFiveSecondsAtTenFaultsPerSecond) {
  base::FakeClock clock(kStart);
  std::vector<std::string> logged;
  int calls = 0;
  try {
    robustly::Run(
        [&] {
          ++calls;
          clock.Advance(std::chrono::milliseconds(100));
          throw base::Fault("again");
        },
        AgentLike(clock, &logged));
    FAIL() << "did not give up";
  } catch (const base::Fault& f) {
    // The average passes 1/s at the 11th fault (1.1 s); 5 s later it gives up.
    EXPECT_THAT(f.what(), StartsWith("giving up after 61 errors at 10.00/sec since 2020-01-01 "));
    EXPECT_THAT(f.what(), HasSubstr(":00:01.1 "));
  }
  EXPECT_EQ(calls, 61);
  EXPECT_EQ(clock.Now() - kStart, std::chrono::milliseconds(6100));
  EXPECT_EQ(logged.size(), 60u) << "the last fault is not logged, it is raised";
}

TEST(Robustly, ToleratesOneFaultEveryTwoSeconds) {
  base::FakeClock clock(kStart);
  std::vector<std::string> logged;
  int calls = 0;
  const int faults = robustly::Run(
      [&] {
        if (++calls > 200) return;
        clock.Advance(std::chrono::seconds(2));
        throw std::runtime_error("slow");
      },
      AgentLike(clock, &logged));
  EXPECT_EQ(faults, 200);
}

TEST(Robustly, FaultsAtTheSameInstantAddNothing) {
  base::FakeClock clock(kStart);
  std::vector<std::string> logged;
  int calls = 0;
  const int faults = robustly::Run(
      [&] {
        if (++calls > 1000) return;
        throw std::runtime_error("instant");
      },
      AgentLike(clock, &logged));
  EXPECT_EQ(faults, 1000);
}

TEST(Robustly, ThirtySecondTimeoutUsesTheSimpleAverage) {
  // The simple average takes its first sample at once: 10/s is above the
  // limit from the first fault, and the runner gives up 30 s later.
  base::FakeClock clock(kStart);
  std::vector<std::string> logged;
  RunOptions o = AgentLike(clock, &logged);
  o.timeout = std::chrono::seconds(30);
  int calls = 0;
  EXPECT_THROW(robustly::Run(
                   [&] {
                     ++calls;
                     clock.Advance(std::chrono::milliseconds(100));
                     throw std::runtime_error("x");
                   },
                   o),
               base::Fault);
  EXPECT_EQ(calls, 301);
}

TEST(Robustly, DefaultsAndRetryDelay) {
  base::FakeClock clock(kStart);
  RunOptions o;  // rate 1, timeout 1 s, no stack, standard-error logger
  o.clock = &clock;
  o.retry_delay = std::chrono::seconds(3);
  int calls = 0;
  std::thread runner([&] {
    EXPECT_EQ(robustly::Run(
                  [&] {
                    if (++calls < 3) throw std::runtime_error("x");
                  },
                  o),
              2);
  });
  for (int i = 0; i < 2; ++i) {
    clock.WaitForTimers(1);
    clock.Advance(std::chrono::seconds(3));
  }
  runner.join();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(clock.Now() - kStart, std::chrono::seconds(6));
}

TEST(RobustlyConcurrency, GoRobustRunsTheFunctionOnItsOwnTask) {
  base::Signal done;
  std::atomic<pid_t> task_thread{0};
  int calls = 0;
  std::vector<std::string> logged;
  RunOptions o;
  o.print_stack = true;
  o.logger = [&](std::string_view text) { logged.emplace_back(text.substr(0, text.find('\n'))); };
  GoRobust(
      [&] {
        if (++calls == 1) throw std::runtime_error("first call faults");
        task_thread = gettid();
        done.Fire();
      },
      o);
  done.Wait();
  EXPECT_EQ(calls, 2);
  // The options given are the ones in force: the fault went to this logger.
  EXPECT_EQ(logged, (std::vector<std::string>{"[robustly] first call faults"}));
  // The task's thread is detached; it must be gone before the process ends,
  // or the leak check can find the thread-local state that libraries keep
  // for it (OpenSSL's, seen under load) still held by a thread about to exit.
  const std::string task_dir = "/proc/self/task/" + std::to_string(task_thread.load());
  for (int i = 0; i < 1000 && std::filesystem::exists(task_dir); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(std::filesystem::exists(task_dir)) << "the robust task's thread did not end";
}

}  // namespace
}  // namespace zi::task::robustly
