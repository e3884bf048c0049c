/*
 * Checks the value types behind the options: which texts Set takes, how String gives them back,
 * and what a refusal leaves behind. Rows in the tables start from a known value, so a kept value
 * can be told from a new one.
 */
#include "config/values.h"

#include <gtest/gtest.h>

namespace zi::config {
namespace {

TEST(StringSlice, SplitsDropsEmptyItemsAndRefusesNoItems) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
    bool ok;
  };
  // Empty items are dropped but spaces are kept, so " a , b " gives two items with their blanks.
  // If no item remains, Set fails and keeps the old list instead of clearing it.
  const Case cases[] = {
      {"a,b", {"a", "b"}, true}, {" a , b ", {" a ", " b "}, true},
      {",,a,,", {"a"}, true},    {"one", {"one"}, true},
      {"", {}, false},           {",", {}, false},
      {",,,", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    StringSlice s{"keep"};
    auto r = s.Set(c.text);
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(s.Items(), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "empty list");
      EXPECT_EQ(s.String(), "keep");
    }
  }
  EXPECT_EQ((StringSlice{"x", "y", "z"}).String(), "x,y,z");
  // An empty list can be constructed even though Set refuses to produce one.
  EXPECT_EQ(StringSlice().String(), "");
}

TEST(StringChoose, AllowedWordsCodesAndRefusal) {
  // The code of both is the sum of the other two: 672 + 1048576 = 1049248.
  StringChoose c({{"collapse-columns", 672}, {"collapse-tables", 1048576}, {"both", 1049248}},
                 "collapse-columns");
  EXPECT_EQ(c.String(), "collapse-columns");
  EXPECT_EQ(c.Int(), 672);
  ASSERT_TRUE(c.Set("both"));
  EXPECT_TRUE(c.Is("both"));
  EXPECT_FALSE(c.Is("collapse-tables"));
  EXPECT_EQ(c.Int(), 1049248);
  // Words are matched with their case, so Both is refused and the earlier choice stays.
  auto r = c.Set("Both");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "value not allowed");
  EXPECT_EQ(c.String(), "both");
}

TEST(StringChoose, DefaultOutsideTheSetIsAFault) {
  try {
    StringChoose c({{"auto", 0}, {"true", 0}}, "maybe");
    FAIL() << "no fault";
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "Invalid StringChoose map default option [maybe]");
  }
}

TEST(TagDelimiters, LengthsZeroOneTwoFourOnly) {
  struct Case {
    const char* text;
    const char* want;
    bool ok;
  };
  // One character is completed with a space, so : becomes a colon and a space. Refused rows have
  // no expected text, because they are compared with the starting value instead.
  const Case cases[] = {
      {":", ": ", true}, {"= ", "= ", true},      {":;|,", ":;|,", true},
      {"", "", true},    {"abc", nullptr, false}, {"abcde", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TagDelimiters d("= ");
    auto r = d.Set(c.text);
    if (c.ok) {
      ASSERT_TRUE(r);
      EXPECT_EQ(d.String(), c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "invalid number of delimiters");
      EXPECT_EQ(d.String(), "= ");
    }
  }
}

TEST(Version, KeepsTextAsIs) {
  Version v("1.9.124");
  EXPECT_EQ(v.String(), "1.9.124");
  // No version format is enforced; text with a blank and a word is stored as given.
  ASSERT_TRUE(v.Set("2.0 beta"));
  EXPECT_EQ(v.String(), "2.0 beta");
}

}  // namespace
}  // namespace zi::config
