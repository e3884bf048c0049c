/*
 * Checks how digest settings are built and what they do to the resulting digest text. Regular
 * expressions are set directly on a Settings value, while a whole StartupOptions goes through
 * NewSettings, which returns either usable settings or one error. Where settings come back, their
 * fields are compared or a query is digested with them, so the wiring is proven by its effect.
 * Error texts are compared in full, so a change in wording breaks these tests.
 */
#include "digest/settings.h"

#include <gtest/gtest.h>

#include "digest/digest.h"
#include "digest/mssql.h"

namespace zi::digest {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  Settings settings_;
};

TEST_F(SettingsTest, ColumnStripRegexpErrors) {
  // The verb is checked as well as the pattern: "x" is a valid expression, so only "delete" can
  // cause this error.
  auto bad_verb = settings_.SetColumnStripRegexp("x", {"delete"});
  ASSERT_FALSE(bad_verb);
  EXPECT_EQ(bad_verb.error().message(), "unsupported verb: delete");

  auto bad_re = settings_.SetColumnStripRegexp("(", {"select"});
  ASSERT_FALSE(bad_re);
  EXPECT_EQ(bad_re.error().message(), "error parsing regexp: missing closing ): `(`");
  EXPECT_TRUE(settings_.SetColumnStripRegexp("a+", {"insert", "update"}));
}

TEST_F(SettingsTest, PreserveLiteralRegexp) {
  // A lone "*" and an empty string are both accepted, although "a**" below is a syntax error.
  EXPECT_TRUE(settings_.SetPreserveLiteralRegexp("*"));
  EXPECT_TRUE(settings_.SetPreserveLiteralRegexp(""));
  auto bad = settings_.SetPreserveLiteralRegexp("a**");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "error parsing regexp: invalid nested repetition operator: `**`");
  // A failed set leaves no rule behind.
  std::string q = "SELECT A1";
  // The digit in A1 still turns into "?", which shows that no preserve rule is in force.
  EXPECT_EQ(Digest(q, BracketNames | QuotedNames, settings_).digest, "select a?");
}

TEST_F(SettingsTest, StartupWiringBuildsEverything) {
  StartupOptions o;
  // A negative length does not reach the settings; it comes back as 65000.
  o.max_digest_length = -1;
  o.digest_stopwords = {"where"};
  o.tag_denylist = {"uuid"};
  o.truncate_digests_length = 30;
  o.digest_hex_in_object_names = false;
  // A single delimiter byte is the name/value separator, and a space is added as the split between
  // tags, giving ": ".
  o.tag_delimiters = ":";
  auto settings = NewSettings(o);
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)->max_digest_length, 65000);
  EXPECT_EQ((*settings)->tag_delimiters.String(), ": ");
  EXPECT_EQ((*settings)->flags, 0x10018u);
  std::string q =
      "/* app:x uuid:1 */ SELECT a FROM tmp_5f3a2b WHERE x = 1 AND yyyyyyyyyyyyyyyy = 2";
  auto r = digest::Digest(q, **settings);
  // The text is 14 + 10 + 6 = 30 bytes long and also ends at the stopword, so the length limit and
  // the stopword agree on it. Each run of digits in the table name becomes its own "?", so 5f3a2b
  // reads ?f?a?b.
  EXPECT_EQ(r.digest, "select a from tmp_?f?a?b where");
  EXPECT_EQ(r.tags, (std::vector<Tag>{{"app", "x"}}));
}

TEST_F(SettingsTest, StartupWiringTriggers) {
  StartupOptions o;
  o.digest_flag_triggers = {"from big"};
  o.trigger_flags = "collapse-tables";
  auto settings = NewSettings(o);
  ASSERT_TRUE(settings);
  std::string q = "SELECT a FROM big b JOIN c ON b.x = c.x JOIN d ON d.y = b.y WHERE 1 = 1";
  // The trigger is written "from big" but the query says "FROM big", so letter case does not
  // matter. Once it matches, the three joined tables fold into one list and the join conditions
  // disappear.
  EXPECT_EQ(digest::Digest(q, **settings).digest, "select a from <tables: big, c, d> where ?=?");
  // Settings are values: the defaults and other settings are untouched.
  std::string same = "SELECT a FROM big b JOIN c ON b.x = c.x JOIN d ON d.y = b.y WHERE 1 = 1";
  EXPECT_EQ(digest::Digest(same, DefaultSettings()).digest,
            "select a from big b join c on b.x=c.x join d on d.y=b.y where ?=?");
}

TEST_F(SettingsTest, StartupWiringErrorsAreTheFatalLines) {
  struct Case {
    // A plain function pointer is enough here as long as the lambdas in the table capture nothing.
    void (*set)(StartupOptions&);
    const char* message;
  };
  // Pattern errors name the option and quote the pattern with escapes, so a single backslash is
  // shown as two. The last two rows carry no such prefix.
  const Case cases[] = {
      {[](StartupOptions& o) { o.strip_columns_regexp = "("; },
       "Invalid strip-columns-regexp regexp \"(\" : error parsing regexp: missing closing ): `(`"},
      {[](StartupOptions& o) { o.strip_columns_regexp_insert = "["; },
       "Invalid strip-columns-regexp-insert regexp \"[\" : error parsing regexp: missing closing "
       "]: `[`"},
      {[](StartupOptions& o) { o.strip_columns_regexp_select = "x{2,1}"; },
       "Invalid strip-columns-regexp-select regexp \"x{2,1}\" : error parsing regexp: invalid "
       "repeat count: "
       "`{2,1}`"},
      {[](StartupOptions& o) { o.strip_columns_regexp_update = "\\"; },
       "Invalid strip-columns-regexp-update regexp \"\\\\\" : error parsing regexp: trailing "
       "backslash at end "
       "of expression: ``"},
      {[](StartupOptions& o) { o.digest_protect_regexp = "(?P<n"; },
       "Invalid digest-protect-regexp regexp \"(?P<n\" : error parsing regexp: invalid named "
       "capture: `(?P<n`"},
      {[](StartupOptions& o) { o.trigger_flags = "columns"; }, "value not allowed"},
      {[](StartupOptions& o) { o.tag_delimiters = "abc"; }, "invalid number of delimiters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Fresh options for each row keep exactly one field wrong, so the error can only come from
    // that field.
    StartupOptions o;
    c.set(o);
    auto r = NewSettings(o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(SettingsTest, TriggerFlagCodes) {
  EXPECT_EQ(*TriggerFlagsCode("collapse-columns"), 672u);
  EXPECT_EQ(*TriggerFlagsCode("collapse-tables"), 1048576u);
  // The combined code is the sum of the other two, 672 + 1048576 = 1049248; they share no bits.
  EXPECT_EQ(*TriggerFlagsCode("both"), 1049248u);
}

}  // namespace
}  // namespace zi::digest
