#include "base/gofmt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zi::base {
namespace {

TEST(FormatFloat, MatchesGoPercentV) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {10, "10"},
      {0.5, "0.5"},
      {1, "1"},
      {-2.25, "-2.25"},
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1.5e-7, "1.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {100.125, "100.125"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.in), c.want);
  }
}

TEST(FormatFloatPlain, NeverUsesExponentForm) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {3, "3"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"},
      {-1234567.25, "-1234567.25"},
      {0, "0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloatPlain(c.in), c.want);
  }
}

TEST(FormatDuration, MatchesGo) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {seconds(15), "15s"},
      {milliseconds(4210), "4.21s"},
      {milliseconds(60500), "1m0.5s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {seconds(-2), "-2s"},
      {nanoseconds(-1), "-1ns"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.in), c.want);
  }
}

TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"15s", seconds(15)},
      {"1h30m", hours(1) + minutes(30)},
      {"300ms", milliseconds(300)},
      {"1.5h", minutes(90)},
      {"10us", microseconds(10)},
      {"10\xc2\xb5s", microseconds(10)},
      {"10\xce\xbcs", microseconds(10)},
      {"7ns", nanoseconds(7)},
      {"-2m", minutes(-2)},
      {"+5s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"1h0m0s", hours(1)},
      {"0.000000001s", nanoseconds(1)},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDuration, RejectsWithGoMessages) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"15", "time: missing unit in duration \"15\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"3 s", "time: unknown unit \" s\" in duration \"3 s\""},
      {"1d\xff", "time: unknown unit \"d\\xff\" in duration \"1d\\xff\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
  }
}

TEST(ParseDuration, RoundTripsFormatDuration) {
  for (Duration d :
       std::initializer_list<Duration>{Duration(0), nanoseconds(1500), milliseconds(4210),
                                       hours(26) + seconds(1), Duration(-123456789)}) {
    auto back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

}  // namespace
}  // namespace zi::base
