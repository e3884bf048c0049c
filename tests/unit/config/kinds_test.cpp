#include "config/kinds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "config/values.h"

namespace zi::config {
namespace {

using namespace std::chrono_literals;

TEST(ParseBool, AcceptsExactlyGoForms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(ParseBool(t), true);
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ParseBool(f), false);
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "on"}) {
    SCOPED_TRACE(bad);
    auto r = ParseBool(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "parse error");
  }
}

TEST(ParseInt, BasesSignsUnderscoresAndRanges) {
  struct Case {
    const char* text;
    int bits;
    int64_t want;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"42", 64, 42, nullptr},
      {"-42", 64, -42, nullptr},
      {"+7", 64, 7, nullptr},
      {"0x1F", 64, 31, nullptr},
      {"0X1f", 64, 31, nullptr},
      {"0o17", 64, 15, nullptr},
      {"017", 64, 15, nullptr},
      {"0b101", 64, 5, nullptr},
      {"0", 64, 0, nullptr},
      {"-0x10", 64, -16, nullptr},
      {"1_000_000", 64, 1000000, nullptr},
      {"0x_1f", 64, 31, nullptr},
      {"9223372036854775807", 64, INT64_MAX, nullptr},
      {"-9223372036854775808", 64, INT64_MIN, nullptr},
      {"2147483647", 32, INT32_MAX, nullptr},
      {"-2147483648", 32, INT32_MIN, nullptr},
      {"9223372036854775808", 64, 0, "value out of range"},
      {"-9223372036854775809", 64, 0, "value out of range"},
      {"2147483648", 32, 0, "value out of range"},
      {"99999999999999999999999", 64, 0, "value out of range"},
      {"", 64, 0, "parse error"},
      {"-", 64, 0, "parse error"},
      {"1e+06", 64, 0, "parse error"},
      {"1.5", 64, 0, "parse error"},
      {"08", 64, 0, "parse error"},
      {"0x", 64, 0, "parse error"},
      {"0b2", 64, 0, "parse error"},
      {"_1", 64, 0, "parse error"},
      {"1__0", 64, 0, "parse error"},
      {"1_", 64, 0, "parse error"},
      {" 1", 64, 0, "parse error"},
      {"--1", 64, 0, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseInt(c.text, c.bits);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ParseUint, NoSignAndRanges) {
  EXPECT_EQ(ParseUint("18446744073709551615", 64), UINT64_MAX);
  EXPECT_EQ(ParseUint("0xffffffff", 32), 0xffffffffu);
  EXPECT_EQ(ParseUint("0x100000000", 32).error().message(), "value out of range");
  EXPECT_EQ(ParseUint("18446744073709551616", 64).error().message(), "value out of range");
  EXPECT_EQ(ParseUint("-1", 64).error().message(), "parse error");
  EXPECT_EQ(ParseUint("+1", 64).error().message(), "parse error");
}

TEST(ParseFloat, DecimalExponentHexAndSpecials) {
  struct Case {
    const char* text;
    double want;
    const char* error;
  };
  const Case cases[] = {
      {"1", 1, nullptr},
      {"-2.5", -2.5, nullptr},
      {"+.5", 0.5, nullptr},
      {"5.", 5, nullptr},
      {"1e+06", 1e6, nullptr},
      {"1E6", 1e6, nullptr},
      {"1.5e-05", 1.5e-5, nullptr},
      {"1_000.5", 1000.5, nullptr},
      {"0x1p-2", 0.25, nullptr},
      {"0x1.8P1", 3, nullptr},
      {"1e-400", 0, nullptr},
      {"inf", INFINITY, nullptr},
      {"-Infinity", -INFINITY, nullptr},
      {"+INF", INFINITY, nullptr},
      {"1e400", 0, "value out of range"},
      {"-1e400", 0, "value out of range"},
      {"", 0, "parse error"},
      {".", 0, "parse error"},
      {"e5", 0, "parse error"},
      {"1e", 0, "parse error"},
      {"1e+", 0, "parse error"},
      {"0x1", 0, "parse error"},
      {"0x1e5", 0, "parse error"},
      {"1.2.3", 0, "parse error"},
      {"1,5", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1f", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"-nan", 0, "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseFloat(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto nan = ParseFloat("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

enum class Level : int { kLow = 1, kHigh = 2 };
enum class Toggle : bool { kOff = false, kOn = true };

TEST(Bind, EveryKindReadsAndWritesItsText) {
  int64_t i64 = -5;
  uint64_t u64 = 5;
  base::Duration d = 90s;
  double f = 0.5;
  unsigned u = 3;
  int i = -3;
  std::string s = "x";
  bool b = true;
  StringSlice slice{"a", "b"};
  Level level = Level::kHigh;
  Toggle toggle = Toggle::kOff;

  struct Case {
    std::unique_ptr<OptionValue> value;
    std::string before, text, after;
    bool is_bool;
  };
  Case cases[] = {
      {Bind(&i64, "i64"), "-5", "0x10", "16", false},
      {Bind(&u64, "u64"), "5", "18446744073709551615", "18446744073709551615", false},
      {Bind(&d, "d"), "1m30s", "1h30m", "1h30m0s", false},
      {Bind(&f, "f"), "0.5", "1000000", "1e+06", false},
      {Bind(&u, "u"), "3", "0b11", "3", false},
      {Bind(&i, "i"), "-3", "-0o10", "-8", false},
      {Bind(&s, "s"), "x", " spaced, text ", " spaced, text ", false},
      {Bind(&b, "b"), "true", "F", "false", true},
      {Bind(&slice, "slice"), "a,b", ",c,,d,", "c,d", false},
      {Bind(&level, "level"), "2", "1", "1", false},
      {Bind(&toggle, "toggle"), "false", "1", "true", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.before + " <- " + c.text);
    EXPECT_EQ(c.value->String(), c.before);
    EXPECT_EQ(c.value->IsBoolFlag(), c.is_bool);
    ASSERT_TRUE(c.value->Set(c.text));
    EXPECT_EQ(c.value->String(), c.after);
  }
  EXPECT_EQ(level, Level::kLow);
  EXPECT_EQ(toggle, Toggle::kOn);
  EXPECT_EQ(d, 90min);
}

TEST(Bind, FailedSetKeepsTheValue) {
  int i = 7;
  auto vi = Bind(&i, "i");
  EXPECT_EQ(vi->Set("abc").error().message(), "parse error");
  EXPECT_EQ(vi->Set("4294967296").error().message(), "value out of range");
  EXPECT_EQ(i, 7);

  base::Duration d = 15s;
  auto vd = Bind(&d, "d");
  EXPECT_EQ(vd->Set("15").error().message(), "parse error");
  EXPECT_EQ(d, 15s);

  bool b = true;
  auto vb = Bind(&b, "b");
  EXPECT_EQ(vb->Set("yes").error().message(), "parse error");
  EXPECT_TRUE(b);
}

TEST(Bind, SharedVariableHasOneTarget) {
  bool help = false;
  EXPECT_EQ(Bind(&help, "help")->Target(), Bind(&help, "h")->Target());
}

TEST(Bind, UnsupportedKindIsAFault) {
  std::vector<int> v;
  try {
    Bind(&v, "numbers");
    FAIL() << "no fault";
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "variable type not supported for option numbers");
  }
  float single = 0;
  EXPECT_THROW(Bind(&single, "single"), base::Fault);
}

}  // namespace
}  // namespace zi::config
