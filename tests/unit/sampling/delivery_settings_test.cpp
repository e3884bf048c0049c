/*
 * Exercises the shared delivery settings: the query-comment pattern, the sample-text whitelist and
 * the dynamic sample-text flag. They live outside the fixture, so it resets them before and after
 * each test; the whitelist and flag checks rely on starting empty and off.
 */
#include "sampling/delivery_settings.h"

#include <gtest/gtest.h>

namespace zi::sampling {
namespace {

class DeliverySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetDeliverySettings(); }
  void TearDown() override { ResetDeliverySettings(); }
};

TEST_F(DeliverySettingsTest, CommentPattern) {
  const struct {
    const char* pattern;
    const char* comment;
    bool on, match;
  } cases[] = {
      {"", "app=shop", false, false},
      {"*", "anything at all", true, true},
      {"*", "", true, true},
      {"app=\\w+", "/* app=shop */", true, true},
      {"app=\\w+", "/* user=bob */", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.comment);
    // An empty pattern turns comment-only sampling off and matches nothing. "*" is accepted
    // although it is not a regexp by itself, and matches even an empty comment. Other patterns may
    // match anywhere in the comment.
    ASSERT_TRUE(SetQueryCommentPattern(c.pattern).has_value());
    EXPECT_EQ(CommentsOnlySampling(), c.on);
    EXPECT_EQ(CommentMatches(c.comment), c.match);
  }
}

TEST_F(DeliverySettingsTest, BadCommentPatternNamesTheValueAndChangesNothing) {
  ASSERT_TRUE(SetQueryCommentPattern("app").has_value());
  auto bad = SetQueryCommentPattern("(");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().message(),
      "Invalid query-comment-pattern regexp \"(\" : error parsing regexp: missing closing ): `(`");
  // The rejected "(" must leave "app" in force, so app=1 still matches.
  EXPECT_TRUE(CommentsOnlySampling());
  EXPECT_TRUE(CommentMatches("app=1"));
}

TEST_F(DeliverySettingsTest, WhitelistAndDynFlag) {
  EXPECT_FALSE(InSampleTextWhitelist(12));
  AddSampleTextWhitelist(12);
  AddSampleTextWhitelist(12);
  AddSampleTextWhitelist(18);
  EXPECT_TRUE(InSampleTextWhitelist(12));
  EXPECT_TRUE(InSampleTextWhitelist(18));
  EXPECT_FALSE(InSampleTextWhitelist(34));
  // 12 was added twice but counts once.
  EXPECT_EQ(SampleTextWhitelistSize(), 2u);

  EXPECT_FALSE(DynSampleText());
  SetDynSampleText(true);
  EXPECT_TRUE(DynSampleText());
}

}  // namespace
}  // namespace zi::sampling
