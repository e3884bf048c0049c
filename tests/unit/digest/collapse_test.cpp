/*
 * Checks when column lists and joined tables shrink to placeholders in a digest. Collapsing is
 * switched on in three ways: by flags passed with the call, by regular expressions held in the
 * settings, and by trigger words found in the statement. RunCases digests each input under the
 * fixture's settings_, so a setter called earlier in a test still applies to the cases after it.
 * Trigger text normalisation is tested on its own at the end.
 */
#include <gtest/gtest.h>

#include "digest/digest.h"
#include "digest/settings.h"

namespace zi::digest {
namespace {

constexpr uint32_t kAgentFlags = BracketNames | QuotedNames;
constexpr uint32_t kColumns = CollapseSelectColumns | CollapseUpdateColumns | CollapseInsertColumns;

struct Case {
  const char* in;
  const char* want;
};

class CollapseTest : public ::testing::Test {
 protected:
  Settings settings_;

  // Each case gets its own std::string because Digest works on a caller's buffer, not on the
  // literal. The trace names the input of a failing case.
  void RunCases(std::initializer_list<Case> cases, uint32_t flags) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.in);
      std::string q = c.in;
      EXPECT_EQ(Digest(q, flags, settings_).digest, c.want);
    }
  }
};

// The flags force collapsing whatever the table. A lone constant vanishes, so "select 1" gives
// "select" without a ?. An insert with a column list loses both that list and its values to one
// (...), while one without keeps the word values. Lists are also found inside a CTE, in
// parentheses, after explain and after a semicolon.
TEST_F(CollapseTest, ForcedColumns) {
  RunCases(
      {
          {"select a, b, c, d from t", "select <columns> from t"},
          {"select a, b from t", "select a, b from t"},  // fewer than 12 bytes
          {"select @@version, db_name()", "select <columns>"},
          {"select 1", "select"},
          {"update t set a = 1, b = 2, c = 3 where id = 4", "update t set <columns> where id=?"},
          {"update t set a = 1 where id = 4", "update t set a=? where id=?"},
          {"INSERT INTO t (a, b) VALUES (1, 2)", "insert into t (...)"},
          {"INSERT INTO t VALUES (1, 2)", "insert into t values (...)"},
          {"insert into t select a, b, c from s", "insert into t select a, b, c from s"},
          {"insert into t set a = 1, b = 2", "insert into t set <columns>"},
          {"with x as (select a, b, c, d from t) select * from x",
           "with x as (select <columns> from t) select * from x"},
          {"(select a, b, c, d from t)", "(select <columns> from t)"},
          {"explain select aaaa, bbbb, cccc from t", "explain select <columns> from t"},
          {"select aaaa, bbbb, cccc from t; update t set a = 1, b = 2, c = 3 where x = 1",
           "select <columns> from t; update t set <columns> where x=?"},
      },
      kAgentFlags | kColumns);
}

// The call passes no collapse flags, so any <columns> here comes from the expression matching the
// statement: big_table collapses, small and other do not.
TEST_F(CollapseTest, GatedColumnsFollowTheirExpressions) {
  ASSERT_TRUE(settings_.SetColumnStripRegexp("big_table"));
  RunCases(
      {
          {"select a, b, c, d from big_table", "select <columns> from big_table"},
          {"select a, b, c, d from small", "select a, b, c, d from small"},
          {"update big_table set a = 1, b = 2, c = 3 where id = 4",
           "update big_table set <columns> where id=?"},
          {"insert into big_table (a, b) values (1, 2)", "insert into big_table (...)"},
          {"insert into other (a, b) values (1, 2)", "insert into other (a, b) values (?)"},
      },
      kAgentFlags);
  // A per-verb expression replaces the common one for that verb only.
  ASSERT_TRUE(settings_.SetColumnStripRegexp("", {"select"}));
  // The common big_table expression is still set, so the insert collapses; the empty expression
  // given for select switches collapsing off for that verb.
  RunCases({{"select a, b, c, d from big_table", "select a, b, c, d from big_table"},
            {"insert into big_table (a, b) values (1, 2)", "insert into big_table (...)"}},
           kAgentFlags);
}

// A collapsed list runs from the word from to where or the end, dropping aliases and join
// conditions. Names come out sorted: orders, customers, items becomes customers, items, orders. A
// bracketed name gives its first part, duplicates kept, and a subquery counts as "...", placed
// last. A single table or the short "t join u" stays as written.
TEST_F(CollapseTest, Tables) {
  RunCases(
      {
          {"select a from orders o join customers c on o.cid = c.id join items i on i.oid = o.id "
           "where o.x = 1",
           "select a from <tables: customers, items, orders> where o.x=?"},
          {"select a from t join u where x = 1", "select a from t join u where x=?"},
          {"select a from [dbo].[orders] o join [dbo].[items] i on i.oid = o.id where o.x = 1",
           "select a from <tables: [dbo], [dbo]> where o.x=?"},
          {"select a from orders o join (select x from yyyyy) s on s.x = o.x join items i on 1 = 1 "
           "where 1 = 1",
           "select a from <tables: items, orders, ...> where ?=?"},
          {"select a from (select b from c) x where y = 1",
           "select a from <tables: ...> where y=?"},
          {"select a from t where y = 1", "select a from t where y=?"},
          {"select a from orders o join customers c on o.cid = c.id join items i on i.oid = o.id",
           "select a from <tables: customers, items, orders>"},
      },
      kAgentFlags | CollapseTables);
}

// Trigger and statement match despite case and spacing: "Order  By" fires on "ORDER   BY".
TEST_F(CollapseTest, TriggerWords) {
  settings_.SetDigestFlagTriggers(kTriggerCollapseColumns, {"Order  By"});
  RunCases(
      {
          {"SELECT a, b, c, d FROM t ORDER   BY a", "select <columns> from t order by a"},
          {"SELECT a, b, c, d FROM t", "select a, b, c, d from t"},
          // Line feeds become spaces first, so a line comment runs to the end.
          {"DELETE FROM t -- x\nWHERE a = 1 ORDER BY a", "delete from t"},
      },
      kAgentFlags);
  // kAgentFlags lacks CollapseTables, so the collapsed list below comes from the word join alone.
  settings_.SetDigestFlagTriggers(kTriggerCollapseTables, {"join"});
  RunCases({{"select a from orders o join customers c on o.cid = c.id join items i on i.oid = o.id "
             "where o.x = 1",
             "select a from <tables: customers, items, orders> where o.x=?"}},
           kAgentFlags);
  // No words or no flags: triggers are off.
  settings_.SetDigestFlagTriggers(0, {"join"});
  // Empty words must not count as found in every statement, so the join comes out in full even
  // with both trigger flags set.
  settings_.SetDigestFlagTriggers(kTriggerBoth, {"", ""});
  RunCases({{"select a from orders o join customers c on o.cid = c.id join items i on i.oid = o.id "
             "where o.x = 1",
             "select a from orders o join customers c on o.cid=c.id join items i on i.oid=o.id "
             "where o.x=?"}},
           kAgentFlags);
}

TEST(NormalizeTriggerTextTest, Examples) {
  struct C {
    const char* in;
    const char* want;
  };
  for (const C& c : {C{"Order  By", "order by"}, C{"\tA\n\nB ", " a b "}, C{"", ""}, C{"x", "x"}}) {
    std::string s = c.in;
    // The text is rewritten in place and the returned length cuts off what is left over. A run of
    // white space becomes one space and the ends are not trimmed: the 6 bytes of "\tA\n\nB "
    // become the 5 of " a b ".
    s.resize(NormalizeTriggerText(s.data(), s.size()));
    EXPECT_EQ(s, c.want) << c.in;
  }
}

}  // namespace
}  // namespace zi::digest
