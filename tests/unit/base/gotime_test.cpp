#include "base/gotime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace zi::base {
namespace {

TEST(FormatTime, UtcForms) {
  const Time start(std::chrono::seconds(1577836883));  // 2020-01-01 00:01:23 UTC
  struct Case {
    Duration plus;
    const char* want;
  } cases[] = {
      {Duration(0), "2020-01-01 00:01:23 +0000 UTC"},
      {milliseconds(250), "2020-01-01 00:01:23.25 +0000 UTC"},
      {nanoseconds(1), "2020-01-01 00:01:23.000000001 +0000 UTC"},
      {hours(24), "2020-01-02 00:01:23 +0000 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatTimeUTC(start + c.plus), c.want);
  }
}

TEST(FormatTime, LocalZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatTime(Time(std::chrono::seconds(1577836883))), "2020-01-01 00:01:23 +0000 UTC");
}

}  // namespace
}  // namespace zi::base
