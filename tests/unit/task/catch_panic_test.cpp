/*
 * Checks how a process ends on a fault: CatchPanic, called inside a handler, writes the current
 * exception's text and stack as a fatal line and exits with kExitPanic, but returns when no
 * exception is being handled. Each EXPECT_EXIT body runs in a child process, so the exits leave
 * the test runner alive.
 */
#include "task/catch_panic.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/exit_codes.h"
#include "log/fatal.h"
#include "log/log.h"

namespace zi::task {
namespace {

TEST(CatchPanicDeathTest, FaultOnTheEntryPathExitsWith125) {
  EXPECT_EXIT(
      {
        try {
          throw std::runtime_error("entry went wrong");
        } catch (...) {
          CatchPanic();
        }
      },
      ::testing::ExitedWithCode(base::kExitPanic),
      "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: entry went wrong ");
}

__attribute__((noinline, noclone)) void StartTheAgent(int n) {
  if (n > 0) throw std::runtime_error("start-up went wrong");
}

// The PANIC line's stack is the one the fault was raised from.
TEST(CatchPanicDeathTest, StackShowsWhereTheFaultWasRaised) {
  EXPECT_EXIT(
      {
        try {
          StartTheAgent(1);
        } catch (...) {
          CatchPanic();
        }
      },
      ::testing::ExitedWithCode(base::kExitPanic),
      "PANIC: start-up went wrong (.|\n)*StartTheAgent");
}

TEST(CatchPanicDeathTest, WithoutAFaultItReturns) {
  // Reaching log::Exit proves that CatchPanic returned; without that call the child would run off
  // the body's end, which EXPECT_EXIT counts as a failure.
  EXPECT_EXIT(
      {
        CatchPanic();
        log::Exit(base::kExitOk);
      },
      ::testing::ExitedWithCode(base::kExitOk), "");
}

TEST(CatchPanicDeathTest, FatallnWithLoggingDisabledStillExitsWithItsCode) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::LogLevel::kDisabled);
        log::FatalExitln(base::kExitNoApiToken, "no api-token");
      },
      ::testing::ExitedWithCode(base::kExitNoApiToken), "^$");
}

}  // namespace
}  // namespace zi::task
