/*
 * Checks how name/value tags and raw comment text are taken out of SQL comments while a query is
 * digested. Most tests go through TagsOf, which digests a query with fixed flags and returns just
 * the tags. Delimiters come from the call or, failing that, from the settings, and allow and deny
 * sets then filter the names. Comment collection is separate: it needs its own flag and writes to
 * an output string. The last test covers the parsing of delimiter strings by itself.
 */
#include <gtest/gtest.h>

#include "digest/digest.h"
#include "digest/settings.h"

namespace zi::digest {
namespace {

constexpr uint32_t kAgentFlags = BracketNames | QuotedNames;

class TagsTest : public ::testing::Test {
 protected:
  Settings settings_;
};

// An empty delimiter list leaves the choice to the settings. The query is taken by value, so a
// caller can pass a literal or reuse a const string.
std::vector<Tag> TagsOf(const Settings& settings, std::string q,
                        std::vector<std::string> delimiters = {}) {
  return Digest(q, kAgentFlags, settings, delimiters).tags;
}

TEST_F(TagsTest, Examples) {
  struct Case {
    const char* comment;
    std::vector<Tag> want;
  };
  // With the default delimiters only a space splits tags, so the comma in the first row stays in
  // the value and becomes "_", giving "orders_". The same split cuts 'X Y' down to "x" and leaves
  // "Shop!" as a piece with no separator, which yields nothing. Names and values are lowercased,
  // surrounding quotes and brackets go, and other punctuation inside turns into "_". An empty
  // name, a doubled separator or a name made only of dashes gives no tag.
  const Case cases[] = {
      {"/* app=orders, user=jdoe */", {{"app", "orders_"}, {"user", "jdoe"}}},
      {"/* app=orders user=jdoe */", {{"app", "orders"}, {"user", "jdoe"}}},
      {"/* [app=web] */", {{"app", "web"}}},
      {"/* a.b-c='XY' */", {{"a_b_c", "xy"}}},
      {"/* a='X Y' */", {{"a", "x"}}},
      {"/* =x */", {}},
      {"/* note */", {}},
      {"/* app==web */", {}},
      {"/* --=x */", {}},
      {"/*a=b*/", {{"a", "b"}}},  // body of 3 bytes: extracted
      {"/*ab*/", {}},             // body of 2 bytes: never
      {"/* a=b", {}},             // unterminated: never
      {"/* a=\"'q'\" */", {{"a", "q"}}},
      {"/* OrderService=Web Shop! */", {{"orderservice", "web"}}},
      {"/* x=Web-Shop! */", {{"x", "web_shop_"}}},
      {"/* k=v\t*/", {{"k", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    // The statement is appended after the comment, so in the unterminated row it becomes part of
    // the open comment.
    EXPECT_EQ(TagsOf(settings_, std::string(c.comment) + " SELECT 1"), c.want);
  }
}

TEST_F(TagsTest, TagsFromEveryPlaceCommentsAreSkipped) {
  auto tags =
      TagsOf(settings_,
             "SELECT a /* p=1 */ FROM t WHERE x IN (/* q=2 */ 1) AND y IN (SELECT /* r=3 */ 1) "
             "; INSERT t VALUES (1 /* s=4 */)");
  // Tags come out in text order, across the IN list, the subquery and the second statement.
  std::vector<Tag> want = {{"p", "1"}, {"q", "2"}, {"r", "3"}, {"s", "4"}};
  EXPECT_EQ(tags, want);
}

TEST_F(TagsTest, DelimitersFromCallerOrSetting) {
  EXPECT_EQ(TagsOf(settings_, "/* app:web,user:x */ SELECT 1", {":,"}),
            (std::vector<Tag>{{"app", "web"}, {"user", "x"}}));
  // An empty first delimiter string falls back to the setting.
  EXPECT_EQ(TagsOf(settings_, "/* app=web */ SELECT 1", {""}), (std::vector<Tag>{{"app", "web"}}));
  DelimitersType d;
  ASSERT_TRUE(d.Set(":"));
  settings_.SetTagDelimiters(d);
  EXPECT_EQ(TagsOf(settings_, "/* app:web user:x */ SELECT 1"),
            (std::vector<Tag>{{"app", "web"}, {"user", "x"}}));
  // Four bytes: two separators and two splits.
  EXPECT_EQ(TagsOf(settings_, "/* a=1;b:2 c=3 */ SELECT 1", {"=;: "}),
            (std::vector<Tag>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  // No delimiters at all: digesting goes on, no tags.
  settings_.SetTagDelimiters(DelimitersType(""));
  std::string q = "/* a=1 */ SELECT 1";
  auto r = Digest(q, kAgentFlags, settings_);
  EXPECT_EQ(r.digest, "select ?");
  EXPECT_TRUE(r.tags.empty());
}

TEST_F(TagsTest, AllowAndDenySets) {
  const std::string q = "/* app=web user=x uuid=1 */ SELECT 1";
  // The empty entry in the deny set has no effect on the named tags.
  settings_.SetDenylistedTags({"uuid", ""});
  EXPECT_EQ(TagsOf(settings_, q), (std::vector<Tag>{{"app", "web"}, {"user", "x"}}));
  // With an allow set the deny set is not consulted.
  settings_.SetAllowlistedTags({"uuid", "app"});
  // uuid passes although it is still in the deny set. The result follows the order in the comment,
  // not the order in which the allow set was given.
  EXPECT_EQ(TagsOf(settings_, q), (std::vector<Tag>{{"app", "web"}, {"uuid", "1"}}));
  settings_.SetAllowlistedTags({});
  settings_.SetDenylistedTags({});
  // Empty sets switch filtering off, so the three tags are back.
  EXPECT_EQ(TagsOf(settings_, q).size(), 3u);
}

TEST_F(TagsTest, CommentCollection) {
  struct Case {
    const char* query;
    const char* comments;
  };
  const Case cases[] = {
      {"/* a */ select /* b */ 1", "/*  a  b */"},
      {"select 1", ""},
      {"/**/ select 1", ""},
      {"/*x*/ select (select /*y*/ 1); /*z*/ select 2", "/* xyz*/"},
      {"select 1 /* open", "/*  open*/"},
      {"/*ab*/ select 1", "/* ab*/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // The output starts as "stale" so that rows expecting an empty string prove it was cleared.
    std::string q = c.query, comments = "stale";
    Digest(q, CollectComments, settings_, {}, &comments);
    EXPECT_EQ(comments, c.comments);
  }
  // Without the flag nothing is gathered.
  std::string q = "/* a */ select 1", comments = "stale";
  Digest(q, kAgentFlags, settings_, {}, &comments);
  EXPECT_EQ(comments, "");
}

TEST(DelimitersTypeTest, SetAndParts) {
  struct Case {
    const char* in;
    bool ok;
    const char* text;
    const char* sep;
    const char* split;
  };
  // Lengths 0, 1, 2 and 4 are accepted, 3 and 5 are not. Repeated bytes are folded in the parts
  // but kept in the text: "=;=;" has separator "=" and split ";".
  const Case cases[] = {
      {"= ", true, "= ", "=", " "},       {":", true, ": ", ":", " "},
      {":,", true, ":,", ":", ","},       {"", true, "", "", ""},
      {"=;: ", true, "=;: ", "=:", "; "}, {"=;=;", true, "=;=;", "=", ";"},
      {"abc", false, "", "", ""},         {"abcde", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    DelimitersType d;
    auto r = d.Set(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "invalid number of delimiters");
      continue;
    }
    EXPECT_EQ(d.String(), c.text);
    EXPECT_EQ(d.GetSeparator(), c.sep);
    EXPECT_EQ(d.GetSplit(), c.split);
  }
}

}  // namespace
}  // namespace zi::digest
