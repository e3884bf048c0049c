#include "base/ascii.h"

#include <gtest/gtest.h>

namespace zi::base {
namespace {

TEST(Ascii, LowerTouchesOnlyAsciiLetters) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"Db-1.ABC.Us-East-1", "db-1.abc.us-east-1"},
      {"@[`{", "@[`{"},                      // the bytes around A-Z and a-z
      {"\xC3\x84XY\xFF", "\xC3\x84xy\xFF"},  // bytes above 0x7F stay as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(AsciiLower(c.in), c.want);
  }
}

TEST(Ascii, TrimSpaceTakesTheSixAsciiSpacesFromBothEnds) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\t a b \r\n", "a b"},
      {"x", "x"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
      {std::string_view("\0x\0", 3), std::string_view("\0x\0", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

}  // namespace
}  // namespace zi::base
