/*
 * Checks that random ids are lowercase hex with two digits per unit requested, so 4 gives 8
 * characters.
 */
#include "telemetry/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace zi::telemetry::uuid {
namespace {

TEST(Rand, LowerHexOfRequestedLengthAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = Rand();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  // A repeated id would leave the set smaller.
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(Rand(4).size(), 8u);
  EXPECT_EQ(Rand(0), "");
}

}  // namespace
}  // namespace zi::telemetry::uuid
