#include "task/catch_panic.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/exit_codes.h"
#include "log/fatal.h"
#include "log/log.h"

namespace zi::common {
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
      ::testing::ExitedWithCode(kExitPanic), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: entry went wrong ");
}

TEST(CatchPanicDeathTest, WithoutAFaultItReturns) {
  EXPECT_EXIT(
      {
        CatchPanic();
        log::Exit(kExitOk);
      },
      ::testing::ExitedWithCode(kExitOk), "");
}

TEST(CatchPanicDeathTest, FatallnWithLoggingDisabledStillExitsWithItsCode) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::LogLevel::kDisabled);
        Fatalln(kExitNoApiToken, "no api-token");
      },
      ::testing::ExitedWithCode(kExitNoApiToken), "^$");
}

}  // namespace
}  // namespace zi::common
