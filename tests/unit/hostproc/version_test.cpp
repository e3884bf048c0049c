#include "hostproc/version.h"

#include <gtest/gtest.h>

namespace zi::hostproc::version {
namespace {

TEST(GenericVersionTest, Parse) {
  struct Case {
    const char* text;
    const char* want;  // String(), or the error text
    bool ok;
  };
  const Case cases[] = {
      {"5.15.0-91-generic", "5.15.0", true},
      {"3.10", "3.10.0", true},
      {"3", "3.0.0", true},
      {"4.19.112+", "4.19.112", true},
      {"6.18.44-fc-v1607", "6.18.44", true},
      {"1.2.3.4", "1.2.3", true},  // parts beyond the third are ignored
      {"9999.0.0001", "9999.0.1", true},
      {"10000.0.0", "invalid version string '10000.0.0'", false},
      {"2.6.99999-x", "invalid version string '2.6.99999'", false},
      {"5..1", "invalid version string '5..1'", false},
      {"3.", "invalid version string '3.'", false},
      {"generic", "invalid version string ''", false},
      {"", "invalid version string ''", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = NewGeneric(c.text);
    ASSERT_EQ(v.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(v->String(), c.want);
    } else {
      EXPECT_EQ(v.error().message(), c.want);
    }
  }
}

TEST(GenericVersionTest, Compare) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"5.15.0-91-generic", "3.0.0", 1},
      {"3.10", "3.10.0", 0},
      {"3.10", "3.9.9", 1},  // numeric, not text, order of parts
      {"2.6.32", "3.0.0", -1},
      {"3.0.0", "3.0", 0},
      {"10.0", "9.9999.9999", 1},
      {"3.0.1", "3.0.10", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = NewGeneric(c.a), b = NewGeneric(c.b);
    ASSERT_TRUE(a && b);
    int got = Compare(*a, *b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign);
    int back = Compare(*b, *a);
    EXPECT_EQ((back > 0) - (back < 0), -c.sign);
  }
}

TEST(GenericVersionTest, PaddedForm) {
  EXPECT_EQ(Generic(5, 15, 0).Padded(), "0005.0015.0000");
  EXPECT_EQ(Generic(9999, 0, 1).String(), "9999.0.1");
}

}  // namespace
}  // namespace zi::hostproc::version
