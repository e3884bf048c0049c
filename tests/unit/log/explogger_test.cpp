#include "log/explogger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zi::log::explogger {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;

const base::Time kT0 = base::Time(seconds(1700000000));

TEST(ExpLogger, FailureEverySecondForTenMinutes) {
  std::vector<int64_t> logged_at;
  std::vector<std::string> lines;
  base::Time now = kT0;
  ExpLogger el(
      10,
      [&](std::string_view s) {
        lines.emplace_back(s);
        logged_at.push_back((now - kT0) / seconds(1));
      },
      "CW/GetLogEvents:");
  const base::Error err("boom");
  for (int s = 0; s < 600; ++s) {
    now = kT0 + seconds(s);
    EXPECT_FALSE(el.VerifyNoError(now, &err));
  }
  // Held back for 2, 4, 8, ... seconds after each logged failure.
  EXPECT_THAT(logged_at, ElementsAre(0, 3, 8, 17, 34, 67, 132, 261, 518));
  EXPECT_EQ(lines.front(), "CW/GetLogEvents: boom");
  EXPECT_EQ(el.error_count(), 600u);

  // One success resets the pace: the next failure is logged at once.
  now = kT0 + seconds(600);
  EXPECT_TRUE(el.VerifyNoError(now, nullptr));
  EXPECT_EQ(el.exponent(), 0);
  now = kT0 + seconds(601);
  el.Error(now, err);
  EXPECT_EQ(logged_at.back(), 601);
}

TEST(ExpLogger, ExponentStopsAtTheMaximum) {
  std::vector<int64_t> logged_at;
  base::Time now = kT0;
  ExpLogger el(
      2, [&](std::string_view) { logged_at.push_back((now - kT0) / seconds(1)); }, "p");
  for (int s = 0; s < 30; ++s) {
    now = kT0 + seconds(s);
    el.Error(now, base::Error("e"));
  }
  // Holds of 2, 4, 4, 4, ...: logged when strictly after the hold time.
  EXPECT_THAT(logged_at, ElementsAre(0, 3, 8, 13, 18, 23, 28));
  EXPECT_EQ(el.exponent(), 2);
}

TEST(ExpLogger, SuccessWithoutEarlierFailureIsHarmless) {
  int logs = 0;
  ExpLogger el(
      10, [&](std::string_view) { ++logs; }, "p");
  EXPECT_TRUE(el.VerifyNoError(kT0, nullptr));
  el.Error(kT0, base::Error("e"));
  el.Error(kT0 + seconds(2), base::Error("e"));  // not after the hold time
  EXPECT_EQ(logs, 1);
}

}  // namespace
}  // namespace zi::log::explogger
