#include "tds/decimal.h"

#include <gtest/gtest.h>

namespace zi::tds::decimal {
namespace {

TEST(Decimal, Text) {
  struct Case {
    bool positive;
    std::vector<uint8_t> magnitude;
    uint8_t scale;
    const char* want;
  } cases[] = {
      {true, {0x39, 0x30}, 2, "123.45"},
      {true, {5}, 3, "0.005"},
      {false, {5}, 0, "-5"},
      {true, {}, 2, "0.00"},
      {false, {}, 2, "0.00"},
      {true, {0x39, 0x30}, 5, "0.12345"},
      {true, {0x39, 0x30}, 6, "0.012345"},
      {true, {10}, 1, "1.0"},
      {true, std::vector<uint8_t>(16, 0xFF), 0, "340282366920938463463374607431768211455"},
      {false, std::vector<uint8_t>(16, 0xFF), 38, "-3.40282366920938463463374607431768211455"},
      {true, {0x00, 0x00, 0x00, 0x00, 0x01}, 0, "4294967296"},
      {true, {0x00, 0x00, 0xE8, 0x89, 0x04, 0x23, 0xC7, 0x8A}, 0, "10000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Decimal::FromBytes(c.positive, c.magnitude, 38, c.scale).String(), c.want);
  }
}

TEST(Decimal, Scaled) {
  struct Case {
    bool negative;
    uint64_t magnitude;
    const char* want;
  } cases[] = {{false, 1, "0.0001"},
               {true, 12345, "-1.2345"},
               {false, 0, "0.0000"},
               {true, 9223372036854775808ull, "-922337203685477.5808"}};
  for (const auto& c : cases) {
    std::string s;
    AppendScaled(s, c.negative, c.magnitude, 4);
    EXPECT_EQ(s, c.want);
  }
}

}  // namespace
}  // namespace zi::tds::decimal
