#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace zi::base {
namespace {

struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprint, SpacesOnlyBetweenTwoNonTexts) {
  EXPECT_EQ(Sprint({"a", 1, 2, "b"}), "a1 2b");
  EXPECT_EQ(Sprint({"a", "b"}), "ab");
  EXPECT_EQ(Sprint({1, 2.5, true}), "1 2.5 true");
  // An error is not a text, so it is spaced from a neighbouring number.
  EXPECT_EQ(Sprint({Error("boom"), 3}), "boom 3");
  EXPECT_EQ(Sprint({"x=", Error("boom")}), "x=boom");
  EXPECT_EQ(Sprint({}), "");
}

TEST(Sprintln, SpacesEverywhereAndALineEnd) {
  EXPECT_EQ(Sprintln({"a", 1, "b"}), "a 1 b\n");
  EXPECT_EQ(Sprintln({}), "\n");
}

TEST(Value, TextFormsOfSupportedTypes) {
  std::string s = "str";
  std::string_view sv = "view";
  const char* null_text = nullptr;
  EXPECT_EQ(Sprint({s, sv, 'c', null_text}), "strviewc<nil>");
  EXPECT_EQ(Sprint({uint64_t{18446744073709551615u}, int64_t{-9223372036854775807 - 1}}),
            "18446744073709551615 -9223372036854775808");
  EXPECT_EQ(Sprint({std::chrono::milliseconds(1500), Named{}}), "1.5s named");
  EXPECT_EQ(Sprint({1e6, 0.5, 1e-5}), "1e+06 0.5 1e-05");
  EXPECT_EQ(Sprint({std::runtime_error("rt")}), "rt");
}

TEST(Sprintf, GoVerbsFlagsWidthAndPrecision) {
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Sprintf("%d|%5d|%-5d|%05d|%+d", 42, 42, 42, -42, 5), "42|   42|42   |-0042|+5"},
      {Sprintf("%x %X %#x %o %b", 255, 255, 255, 8, 5), "ff FF 0xff 10 101"},
      {Sprintf("%x", "hi"), "6869"},
      {Sprintf("%s|%-4s|%4s|%05s|%.3s", "ab", "ab", "ab", "ab", "abcdef"),
       "ab|ab  |  ab|000ab|abc"},
      {Sprintf("%v %v %v %v", 1e6, 2.5, true, "t"), "1e+06 2.5 true t"},
      {Sprintf("%.2f|%8.3f|%6.2f%%|%e|%g", 3.14159, -3.14159, 12.5, 123456.0, 100000.0),
       "3.14|  -3.142| 12.50%|1.234560e+05|100000"},
      {Sprintf("%t %c %q %q", false, 0x263A, int{'x'}, 'x'), "false \xe2\x98\xba 'x' \"x\""},
      {Sprintf("%q", "a\"b\n\\"), "\"a\\\"b\\n\\\\\""},
      {Sprintf("%v %s", Error("e1"), Error("e2")), "e1 e2"},
      {Sprintf("%v", std::chrono::seconds(3600)), "1h0m0s"},
      {Sprintf("%*d|%-*d|", 4, 7, 3, 7), "   7|7  |"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("no verbs"), "no verbs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Sprintf, MismatchesRenderLikeGoInsteadOfThrowing) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%f", 5), "%!f(int=5)");
  EXPECT_EQ(Sprintf("%z", 1), "%!z(int=1)");
  EXPECT_EQ(Sprintf("%s %d", "a"), "a %!d(MISSING)");
  EXPECT_EQ(Sprintf("a", 1, "b"), "a%!(EXTRA int=1, string=b)");
  EXPECT_EQ(Sprintf("tail %"), "tail %!(NOVERB)");
}

TEST(Quote, EscapesLikeGo) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {std::string("\x00\x7f\t", 3), "\"\\x00\\x7f\\t\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace zi::base
