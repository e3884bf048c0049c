/*
 * Checks how SQL text is turned into a digest, by running statements through Digest and comparing
 * the lower-case result, in which literals have become `?`. Digest works inside the buffer it is
 * given, so tests hand it a fresh std::string per call, mostly through the fixture's D and
 * RunCases. Both read the fixture's settings_, which a test must adjust before it digests. Tables
 * of fixed cases come first. After them come sweeps that shift tokens across sixteen-byte scan
 * boundaries, limits on length and nesting, random input, and a corpus file that also pins query
 * identifiers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "base/hash.h"
#include "base/hex.h"
#include "digest/digest.h"
#include "digest/mssql.h"
#include "digest/settings.h"

namespace zi::digest {
namespace {

// Default for D and RunCases. With both bits set, the inside of [..] and of double quotes counts
// as a name and keeps its inner spacing; passing 0 changes both that and the rule for `--`
// comments.
constexpr uint32_t kAgentFlags = BracketNames | QuotedNames;

struct Case {
  const char* in;
  const char* want;
};

// GoogleTest builds a new fixture object for each TEST_F, so settings_ starts at its defaults and
// a limit set in one test cannot leak into the next.
class DigestTest : public ::testing::Test {
 protected:
  Settings settings_;

  // Taking q by value gives Digest a private buffer to overwrite, and the digest is copied into a
  // new string before that buffer goes away. Callers may therefore pass literals or temporaries
  // and keep the result.
  std::string D(std::string q, uint32_t flags = kAgentFlags) {
    auto r = Digest(q, flags, settings_);
    return std::string(r.digest);
  }

  // The trace names the input in a failure message, and EXPECT_EQ lets the remaining cases run
  // after a mismatch. The string is rebuilt from the literal per case because the call changes it.
  void RunCases(std::initializer_list<Case> cases, uint32_t flags = kAgentFlags) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.in);
      std::string q = c.in;
      EXPECT_EQ(Digest(q, flags, settings_).digest, c.want);
    }
  }
};

TEST_F(DigestTest, WorkedExamples) {
  // A minus sign joins the number when no operand comes before it: `SELECT -1` gives `select ?`
  // and `b * -4` gives `b * ?`. After a name it is kept as an operator, so `a - 2` gives `a - ?`.
  // Repeated groups fold differently by context: a VALUES list becomes one `(?)`, while
  // `(1),(2),(3)` after SELECT keeps two groups.
  RunCases({
      {"SELECT  *  FROM Orders WHERE id = 42 AND name = 'Bob'",
       "select * from orders where id=? and name=?"},
      {"select * from [dbo].[Table1] t1 where t1.[Col2] in (1, 2, 3)",
       "select * from [dbo].[table?] t? where t?.[col?] in (?)"},
      {"INSERT INTO dbo.Log (Msg, Lvl) VALUES (N'x', 3), (N'y', 4)",
       "insert into dbo.log (msg, lvl) values (?)"},
      {"SELECT a FROM t WHERE b IS NULL AND c = NULL AND d <> TRUE",
       "select a from t where b is null and c=? and d<>?"},
      {"/* app=web */ SELECT 1 -- note", "select ?"},
      {"EXEC sp_who2 @loginame = 'sa'", "exec sp_who? @loginame=?"},
      {"SELECT -1, a - 2, a-3, b * -4", "select ?, a - ?, a-?, b * ?"},
      {"SELECT a FROM t WHERE id IN (SELECT id FROM u WHERE x = 5)",
       "select a from t where id in (select id from u where x=?)"},
      {"SELECT x FROM t WHERE y IN (@p1, @p2)", "select x from t where y in (@p?, @p?)"},
      {"SET NOCOUNT ON; SELECT 1", "set nocount on; select ?"},
      {"SELECT (1),(2),(3)", "select (?),(?)"},
      {"SELECT name FROM t WHERE name = N'Bob'", "select name from t where name=n?"},
      {"UPDATE t SET x = 0x1F WHERE y = 1.5e3", "update t set x=? where y=?"},
      {"SELECT 'a' 'b', x", "select ?, x"},
      {"SELECT TOP 10 * FROM t ORDER BY 1", "select top ? * from t order by ?"},
  });
}

// The comments leave no text in the digest, but the key=value pair in the leading one is still
// returned as a tag. The trailing `-- note` has no such pair and adds none, hence the count of
// one. Dropping comments does not count as truncation.
TEST_F(DigestTest, WorkedExampleTagsAndVerb) {
  std::string q = "/* app=web */ SELECT 1 -- note";
  auto r = Digest(q, kAgentFlags, settings_);
  EXPECT_EQ(r.verb, "select");
  ASSERT_EQ(r.tags.size(), 1u);
  EXPECT_EQ(r.tags[0], (Tag{"app", "web"}));
  EXPECT_FALSE(r.truncated);
}

TEST_F(DigestTest, FragmentsFromTheRules) {
  // White space decides what a minus after a name means: `a-5` keeps it (`a-?`), while `a -5`
  // takes it into the number (`a ?`). After a literal it stays even with a space before it, as in
  // `select ? -?`. In `O'Brien` the quote opens a literal that is not closed, so everything from
  // it to the end becomes one `?`.
  RunCases({
      {"a = 1", "a=?"},
      {"a <> 1", "a<>?"},
      {"a != 1", "a!=?"},
      {"a := 1", "a:=?"},
      {"a , b", "a , b"},
      {"a, b", "a, b"},
      {"a . b", "a.b"},
      {"x = -5", "x=?"},
      {"a-5", "a-?"},
      {"a -5", "a ?"},
      {"(-1)", "(?)"},
      {"1.5e-3", "?"},
      {"0x1F2E", "?"},
      {".5", "?"},
      {"SELECT 1 -2", "select ? -?"},
      {"a - b", "a - b"},
      {"a + + b", "a + + b"},
      {"EXISTS (SELECT 1 FROM u)", "exists (select ? from u)"},
      {"[Order Details]", "[order details]"},
      {"[dbo].[Table1]", "[dbo].[table?]"},
      {"O'Brien", "o?"},
      {"'O''Brien'", "?"},
      {"x = 'a' \n 'b'", "x=?"},
      {"a */ b", "a */ b"},
      {"a ( b )", "a (b)"},
  });
}

TEST_F(DigestTest, NumericRunsInNames) {
  // Letters a to f can belong to a number inside a name. In `Table12` the `e` goes with the
  // digits, giving `tabl?`, whereas `Table1` loses just its digit. In `sp_fc1_get` the whole `fc1`
  // is replaced, and `abc123` leaves nothing but `?`. The hex prefix is case-sensitive: `0x1F` is
  // one literal, but `0X1F` splits into `?x?`.
  RunCases({
      {"Table1", "table?"},
      {"Table12", "tabl?"},
      {"tmp_5f3a2b", "tmp_?"},
      {"abc123", "?"},
      {"user2", "user?"},
      {"sp_fc1_get", "sp_?_get"},
      {"1abc", "?abc"},
      {"0X1F", "?x?"},
      {"x'0A'", "?"},
      {"B'101'", "?"},
      {"[tmp_5f3a2b]", "[tmp_?]"},
      {"[Table12]", "[tabl?]"},
  });
  // With PlainDigitsInNames, decimal digits alone are replaced, so the letters between them
  // survive: `5f3a2b` becomes `?f?a?b` instead of one `?`. Bracketed names follow the same rule.
  RunCases(
      {
          {"tmp_5f3a2b", "tmp_?f?a?b"},
          {"Table12", "table?"},
          {"sp_fc1_get", "sp_fc?_get"},
          {"[tmp_5f3a2b]", "[tmp_?f?a?b]"},
      },
      kAgentFlags | PlainDigitsInNames);
}

TEST_F(DigestTest, EdgeCases) {
  // A removed comment leaves no space behind and takes its line feed with it, so `a--note\nfrom t`
  // joins into `afrom t`. A backslash escapes a quote, so the literal in the `C:\` case runs to
  // the end of the text. In an IN list, literals vanish beside names, as `(1, a)` gives `(a)`;
  // `a1b2c3` vanishes too but leaves its comma. FIELD folds its arguments after SELECT, not at the
  // start of the text.
  RunCases({
      {"a--note\nfrom t", "afrom t"},
      {"select a -- no line feed", "select a"},
      {"select a /* open comment", "select a"},
      {"path = 'C:\\' AND x = 1", "path=?"},
      {"N'abc'", "n?"},
      {"t.5", "t.?"},
      {"c = NULL", "c=?"},
      {"c IS NULL", "c is null"},
      {"c IS NOT NULL", "c is not null"},
      {"isnull", "isnull"},
      {"untrue", "un?"},
      {"x = FALSE", "x=?"},
      {"IN ()", "in ()"},
      {"x IN (a1b2c3, x)", "x in (,x)"},
      {"x IN (a, b)", "x in (a,b)"},
      {"x IN (1, a)", "x in (a)"},
      {"x IN (user1, cola1, ab1, abc, name)", "x in (user?,col?,ab?,abc,name)"},
      {"x IN (NULL, 1)", "x in (?)"},
      {"x IN (/* c */ 1)", "x in (?)"},
      {"x IN ('a', \"b\")", "x in (\"b\")"},
      {"SELECT (1),(1),(1),(1),(1),(1),(1)", "select (?),(?)"},
      {"((1,2),(3,4),(5,6))", "((?,?),(?,?))"},
      {"SELECT FIELD(id, 3, 1)", "select field(?)"},
      {"FIELD(id, 3, 1)", "field(id, ?, ?)"},
      {"VALUES (1,'x'),(2,'y')", "values (?)"},
      {"avalues (1,2)", "avalues (?,?)"},
      {"x VALUES (1,'x'),(2,'y')", "x values (?)"},
      {"insert t values (), (1) , x", "insert t values (?), x"},
      {"SELECT 1;", "select ?"},
      {"SELECT 1; ", "select ?"},
      {"SELECT 1;SELECT 2", "select ?;select ?"},
      {"SELECT 1 ; SELECT 2", "select ? ; select ?"},
      {"a;\n\n  b; c", "a; b; c"},
      {"", ""},
      {"   \n\t ", ""},
      {"/* only */ -- comments", ""},
      {"*/", "*/"},
      {"-", "-"},
  });
}

TEST_F(DigestTest, QuotedNamesDependOnFlags) {
  // Two blanks inside each kind of quoted name show whether it is copied as a unit. The same input
  // with flags 0 loses one blank in both places.
  RunCases({{"select \"a  b\" from [c  d]", "select \"a  b\" from [c  d]"}});
  RunCases({{"select \"a  b\" from [c  d]", "select \"a b\" from [c d]"}}, 0);
  // Without brackets a `--` comment needs white space after it.
  RunCases({{"a--b", "a--b"}}, 0);
  // The blank after `--` makes this a comment even without brackets; it is removed up to and
  // including the line feed, which joins `a` and `c`.
  RunCases({{"a-- b\nc", "ac"}}, 0);
}

// GetVerb is called directly on text that is already in digest form. It skips an opening
// parenthesis and a closed comment, but an unclosed comment yields no verb. An underscore may
// continue the word (`set_x`) but not start it (`_x`), and a high byte inside the word makes the
// result empty.
TEST_F(DigestTest, Verb) {
  struct V {
    const char* digest;
    const char* verb;
  };
  for (const V& v : std::initializer_list<V>{{"select ?", "select"},
                                             {"insert into t", "insert"},
                                             {"exec sp_who?", "exec"},
                                             {"with x as (select ?)", "with"},
                                             {"(select ?)", "select"},
                                             {"/*!40101 x*/ select ?", "select"},
                                             {"/*! x", ""},
                                             {"? + ?", ""},
                                             {"@x=?", ""},
                                             {"_x", ""},
                                             {"set_x y", "set_x"},
                                             {"sel\x80", ""},
                                             {"", ""}}) {
    SCOPED_TRACE(v.digest);
    EXPECT_EQ(GetVerb(v.digest), v.verb);
  }
}

TEST_F(DigestTest, BytesAbove7EBecomeSpaces) {
  // The two bytes C3 A9 become two spaces, which then shrink to one, and the space made from the
  // final FF is trimmed. A multi-byte character thus separates words just as one blank would.
  std::string q = "SELECT\xC3\xA9x FROM t\xFF";
  EXPECT_EQ(Digest(q, kAgentFlags, settings_).digest, "select x from t");
}

// The high bytes are replaced sixteen at a time: each one at every
// position across two such blocks and the tail behaves as a space there.
TEST_F(DigestTest, HighBytesBecomeSpacesAtEveryPosition) {
  const std::string base = "SELECT abc, defgh FROM tbl WHERE x = 'q' AND yy = 7";
  // 0x7F is the lowest byte that gets replaced and 0xFF the highest. 0x80 and 0xA0 lie between
  // them and have the sign bit set, which matters where char is signed.
  for (const char high : {'\x7F', '\x80', '\xA0', '\xFF'}) {
    for (size_t i = 0; i < base.size(); ++i) {
      SCOPED_TRACE(testing::Message()
                   << "byte " << static_cast<int>(static_cast<unsigned char>(high)) << " at " << i);
      std::string with_high = base, with_space = base;
      with_high[i] = high;
      with_space[i] = ' ';
      // The expected text comes from the same statement with a plain space at that position, since
      // a space inside a word or inside the literal changes the digest differently at each index.
      const std::string want = D(with_space);
      EXPECT_EQ(D(with_high), want);
    }
  }
}

// A VALUES group is `?` unless it holds only white space, wherever the
// first filled byte falls relative to the sixteen-byte scan.
TEST_F(DigestTest, ValuesGroupBlankOrFilledAtEveryOffset) {
  // Up to 40 blanks push the first filled byte past two boundaries of sixteen and into a third
  // block, so both the block scan and the byte loop get to decide.
  for (size_t k = 0; k <= 40; ++k) {
    SCOPED_TRACE(k);
    const std::string blanks(k, ' ');
    EXPECT_EQ(D("INSERT INTO t VALUES (" + blanks + ")"), "insert into t values ()");
    EXPECT_EQ(D("INSERT INTO t VALUES (" + blanks + "\t\n)"), "insert into t values ()");
    EXPECT_EQ(D("INSERT INTO t VALUES (" + blanks + "7)"), "insert into t values (?)");
    // A lone minus is enough to count as filled, although it is not a value.
    EXPECT_EQ(D("INSERT INTO t VALUES (" + blanks + "-" + blanks + ")"),
              "insert into t values (?)");
    EXPECT_EQ(D("INSERT INTO t VALUES (" + blanks + "), (" + blanks + "x)"),
              "insert into t values (?)");
    // The `)` inside the literal must not close the group. If it did, `b', 1)` would be left over
    // as text, and the trailing `x` shows that reading resumes right behind the real end.
    EXPECT_EQ(D("INSERT INTO t VALUES (" + blanks + "'a)b', 1) x"), "insert into t values (?) x");
  }
}

// IN-list numbers end wherever their digits do, also past sixteen bytes;
// a sign opens a number only when a number follows it.
TEST_F(DigestTest, InListNumbersOfEveryLength) {
  const std::string digits = "1234567890123456789012345";
  // Lengths 1 to 22 include 15, 16 and 17, so a run of digits ends before, at and after a
  // sixteen-byte block. The same digits are used as a plain, signed and fractional number and
  // within a string.
  for (size_t k = 1; k <= 22; ++k) {
    const std::string d = digits.substr(0, k);
    SCOPED_TRACE(d);
    EXPECT_EQ(D("SELECT 1 FROM t WHERE x IN (" + d + ", -" + d + ", +" + d + ", 1." + d + ", '" +
                d + "'," + d + ")"),
              "select ? from t where x in (?)");
    EXPECT_EQ(D("SELECT 1 FROM t WHERE x IN ('a" + d + "','b' , " + d + ".5e3, -0x" + d + ")"),
              "select ? from t where x in (?)");
    // A number running into a word ends the list; the sign before it stays.
    EXPECT_EQ(D("SELECT 1 FROM t WHERE x IN (" + d + ", -" + d + "abc, " + d + ") AND y = 2"),
              "select ? from t where x in (-?abc, ?) and y=?");
    // Here the number that runs into a word is the first item, so no folding has happened before
    // it: `-5x` style text gives `-?x`, and the next number keeps its own `?`.
    EXPECT_EQ(D("SELECT 1 FROM t WHERE x IN (-" + d + "x, " + d + ")"),
              "select ? from t where x in (-?x, ?)");
  }
  // With blanks between sign and digits the sign is not part of the number. The numbers and the
  // comma drop out of the list, and the two signs are left side by side.
  EXPECT_EQ(D("SELECT 1 FROM t WHERE x IN (-  5, - 7)"), "select ? from t where x in (--)");
}

// Runs of plain number items are skipped sixteen bytes at a time; every
// item that needs another rule (a second point, an exponent, a sign with no
// digit after it, a tab, a word) must still get it, wherever in the run it is.
TEST_F(DigestTest, InListNumberRuns) {
  // Each extra item moves the odd one by three bytes, or by two in the tight form, so it lands at
  // different places within a sixteen-byte block.
  for (int pad = 0; pad <= 6; ++pad) {
    std::string seven, seven_tight;
    for (int i = 0; i < pad; ++i) seven += "7, ", seven_tight += "7,";
    SCOPED_TRACE(pad);
    // After a name the second point is not a number's: it is kept.
    EXPECT_EQ(D("x IN (ab " + seven + "1.2.3, 4)"), "x in (ab.?, ?)");
    // No name comes before the number here, so `1.25` is read as one number and the second point
    // ends it, leaving `.x`. The list is then treated as ordinary text, which is why the 4 keeps a
    // separate `?`.
    EXPECT_EQ(D("SELECT 1 FROM t WHERE x IN (" + seven_tight + "1.25.x, 4) AND y = 2"),
              "select ? from t where x in (?.x, ?) and y=?");
  }
  // A sign directly before digits starts a new item even without a comma, so `50-60` still folds
  // away. In `- 8` the sign stands alone and survives as `-`. A stray point also survives, but a
  // blank before `.5` does not break the run.
  RunCases({
      {"x IN (1, 2, 3, 4, 5, 6, 7, 8, 9.5e3, 10)", "x in (?)"},
      {"x IN (10, 20, 30, 40, 50-60, 70+80,+90)", "x in (?)"},
      {"x IN (1, 2, 3, 4, 5, 6, 7,\t8, 9)", "x in (?)"},
      {"x IN (1, 2, 3, 4, 5, 6, 7, - 8, 9)", "x in (-)"},
      {"x IN (1, 2, 3, 4, 5, 6, 7, 8.5. 9)", "x in (?.?)"},
      {"x IN (1, 2, 3, 4, 5, 6, 7, 8 .5)", "x in (?)"},
      {"x IN (1, 2, 3, 4, 5, 6, 7, 8, 9 10 11) z", "x in (?) z"},
  });
  // The window ends inside the run.
  settings_.SetMaxDigestLength(64);
  // The list starts after 28 bytes, and byte 64 falls inside the item 12. The closing parenthesis
  // lies beyond the window, so the digest ends at the placeholder and no `)` is supplied.
  EXPECT_EQ(D("SELECT 1 FROM t WHERE x IN (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15)"),
            "select ? from t where x in (?");
  // The fraction stops the fast skip at 9.125, and the window then ends inside 11. Leaving the
  // fast path must not change how the cut list looks.
  EXPECT_EQ(D("SELECT 1 FROM t WHERE x IN (1, 2, 3, 4, 5, 6, 7, 8, 9.125, 10, 11)"),
            "select ? from t where x in (?");
}

TEST_F(DigestTest, LengthWindow) {
  // The first 20 bytes are `SELECT a FROM tablen`, which split `tablename`. Keeping the fragment
  // would give different digests for the same table at different offsets, so the word and the
  // space before it are dropped.
  settings_.SetMaxDigestLength(20);
  // Reading stops at 20 input bytes; the word crossing it goes with the byte before it.
  std::string q = "SELECT a FROM tablename WHERE x = 1";
  auto r = Digest(q, kAgentFlags, settings_);
  EXPECT_EQ(r.digest, "select a from");
  EXPECT_TRUE(r.truncated);

  std::string exact = "SELECT a FROM tabl";  // 18 bytes: fits
  auto e = Digest(exact, kAgentFlags, settings_);
  EXPECT_EQ(e.digest, "select a from tabl");
  EXPECT_FALSE(e.truncated);
}

TEST_F(DigestTest, MaxDigestLengthIsClamped) {
  // Zero, a negative value and 65001, the first one above the limit, are replaced by the maximum
  // of 65000 rather than by the nearest bound. The value 1 is accepted as it stands.
  for (int64_t v : {0, -1, 65001, 1000000}) {
    settings_.SetMaxDigestLength(v);
    EXPECT_EQ(settings_.max_digest_length, 65000) << v;
  }
  settings_.SetMaxDigestLength(1);
  EXPECT_EQ(settings_.max_digest_length, 1);
}

TEST_F(DigestTest, StopWordsCutAfterFirstOccurrence) {
  // The cut falls behind the first `where`, which is itself kept, so the later `order` and the
  // second WHERE are gone. The upper-case entry FROM makes no cut at the earlier `from`.
  settings_.SetStopWords({"where", "FROM", "order"});
  std::string q = "SELECT a FROM t WHERE x = 1 ORDER BY a WHERE";
  EXPECT_EQ(Digest(q, kAgentFlags, settings_).digest, "select a from t where");
}

TEST_F(DigestTest, PostTruncation) {
  // This limit applies to the finished digest, not to the input: `select abc` is exactly its first
  // 10 bytes. Such a cut also sets truncated, and the verb is still reported.
  settings_.SetTruncateDigestsLength(10);
  std::string q = "SELECT abc FROM tabled";  // digest of 22 bytes
  auto r = Digest(q, kAgentFlags, settings_);
  EXPECT_EQ(r.digest, "select abc");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.verb, "select");
}

TEST_F(DigestTest, ProtectRegexp) {
  // The pattern is matched against the original letter case, and the matched part keeps its digits
  // though it is still lowercased. In `Tbl_2024x1` the match ends before `x`, so the last digit
  // becomes `?`.
  ASSERT_TRUE(settings_.SetPreserveLiteralRegexp("Tbl_[0-9]+"));
  RunCases({{"SELECT * FROM Tbl_2024x1 WHERE a1 = 1", "select * from tbl_2024x? where a?=?"},
            {"SELECT [Tbl_12] , [Tbl_12x3]", "select [tbl_12] , [tbl_12x?]"}});
  // A lone `*` is not a usable regular expression but is accepted here as a setting that protects
  // names in general. Literal values are still replaced, as `a = 5` shows.
  ASSERT_TRUE(settings_.SetPreserveLiteralRegexp("*"));
  RunCases({{"SELECT Col1$x FROM [T2] WHERE a = 5", "select col1$x from [t2] where a=?"}});
}

TEST_F(DigestTest, BatchesAndSubqueriesShareTagsAndFlags) {
  // The three tags sit in the outer statement, a subquery and the second statement of the batch.
  // They must arrive in reading order in one result, with the verb taken from the first statement.
  std::string q = "/* a=1 */ SELECT (SELECT /* b=2 */ 1); /* c=3 */ SELECT 2";
  auto r = Digest(q, kAgentFlags, settings_);
  EXPECT_EQ(r.digest, "select (select ?); select ?");
  EXPECT_EQ(r.verb, "select");
  ASSERT_EQ(r.tags.size(), 3u);
  EXPECT_EQ(r.tags[0].Name, "a");
  EXPECT_EQ(r.tags[1].Name, "b");
  EXPECT_EQ(r.tags[2].Name, "c");
}

TEST_F(DigestTest, AgentWrapperUsesTheSettingsFlags) {
  // This overload has no flags argument and reads settings_.flags on the call, so the assignment
  // below takes effect at once. A second string is needed because the first has been overwritten.
  std::string q = "select [Tmp_5f3a2b]";
  EXPECT_EQ(digest::Digest(q, settings_).digest, "select [tmp_?]");
  settings_.flags = BracketNames | QuotedNames | PlainDigitsInNames;
  std::string q2 = "select [Tmp_5f3a2b]";
  EXPECT_EQ(digest::Digest(q2, settings_).digest, "select [tmp_?f?a?b]");
}

// Nesting one level per `(SELECT` and per `;` up to the largest window must
// run on the heap, not the stack.
TEST_F(DigestTest, DeepNestingDoesNotExhaustTheStack) {
  settings_.SetMaxDigestLength(65000);
  std::string nested;
  while (nested.size() + 8 <= 65063) nested += "(SELECT ";
  while (nested.size() < 65063) nested += ";";
  // The loops build 8132 copies of `(SELECT ` and pad with seven semicolons, 63 bytes beyond the
  // configured length. That is thousands of open levels with no closing parenthesis.
  auto r = Digest(nested, kAgentFlags, settings_);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.verb, "select");
  EXPECT_LE(r.digest.size(), 65063u);
  EXPECT_EQ(r.digest.substr(0, 16), "(select (select ");

  std::string batch;
  while (batch.size() < 65063) batch += "x;";
  // The loop overshoots by one byte because `x;` is two bytes long, so the text is cut back to the
  // same size as the nested case.
  batch.resize(65063);
  auto b = Digest(batch, kAgentFlags, settings_);
  EXPECT_EQ(b.digest.substr(0, 6), "x;x;x;");
  EXPECT_EQ(b.verb, "x");

  // `IN (SELECT` reaches nesting through the IN-list rule, a different route from the bare
  // parenthesis above, so it needs its own deep input.
  std::string in_list;
  while (in_list.size() < 65063) in_list += "a IN (SELECT ";
  in_list.resize(65063);
  auto i = Digest(in_list, kAgentFlags, settings_);
  EXPECT_EQ(i.digest.substr(0, 20), "a in (select a in (s");
}

const char* const kTokens[] = {
    "select ",  "SELECT",   " from ",  "FROM ",    "where ", " join ", "update ",    " set ",
    "insert ",  "into ",    "values ", " in ",     "IN (",   "(",      ")",          ",",
    "1",        "-2",       "'x'",     "[a1]",     "\"b\"",  ";",      " ",          "/* t=1 */",
    "-- c\n",   " null",    " true",   "=",        "a",      "b1",     " order by ", " group ",
    "explain ", "replace ", "field(",  "x'0A'",    "0x1F",   ".",      "-",          "+",
    "@p1",      "*/",       "/*",      "(select ", "<>",     "!=",     "tmp_5f",     "\\'",
    "''",       "in(",      "--"};

// Random bytes, fixed seed: no crash or sanitizer report, the digest is
// never longer than the input, and digesting again gives the same result.
TEST_F(DigestTest, RandomInputIsHandled) {
  // The standard fixes the output of mt19937_64 for a given seed, so a failing input comes back on
  // the next run. One generator serves all modes, so an added or removed draw changes the inputs
  // that follow it.
  std::mt19937_64 rng(20261214);
  const std::string alphabet =
      "selctfromwhrinvau SELECT FROM IN VALUES ()[]\"'`;,.-+*/=<>!:@?_0123456789xXbB\n\t\\";
  const std::vector<std::string> triggers = {"order by"};
  for (int mode = 0; mode < 3; ++mode) {
    // Starting each mode from default settings keeps the short window of mode 1 from carrying over
    // into mode 2, which adds triggers, patterns and stop words.
    settings_ = Settings();
    if (mode == 1) settings_.SetMaxDigestLength(64);
    if (mode == 2) {
      settings_.SetDigestFlagTriggers(kTriggerBoth, triggers);
      ASSERT_TRUE(settings_.SetColumnStripRegexp("x"));
      ASSERT_TRUE(settings_.SetPreserveLiteralRegexp("ab?c"));
      settings_.SetStopWords({"zz"});
    }
    for (int i = 0; i < 6000; ++i) {
      std::string in;
      if (i % 3 == 2) {
        // SQL-shaped token soup, to reach the folding and collapsing rules.
        for (size_t n = rng() % 60; n > 0; --n) in += kTokens[rng() % std::size(kTokens)];
      } else {
        // Lengths run from 0 to 299, so empty input is possible and inputs longer than the 64-byte
        // window of mode 1 are common.
        in.resize(rng() % 300);
        const bool raw = i % 3 == 1;
        for (auto& ch : in) ch = raw ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
      }
      // The three flag sets cover the default, the collapsing rules whose placeholders can be
      // longer than the text they replace, and no flags, where brackets and double quotes lose
      // their name rules.
      for (uint32_t flags : {kAgentFlags,
                             kAgentFlags | CollapseTables | CollapseSelectColumns |
                                 CollapseInsertColumns | CollapseUpdateColumns | CollectComments,
                             0u}) {
        // Both runs start from separate copies of the same input. What is compared is
        // repeatability, not whether a digest digests to itself.
        std::string a = in, b = in, ca, cb;
        auto ra = Digest(a, flags, settings_, {}, &ca);
        auto rb = Digest(b, flags, settings_, {}, &cb);
        // Because the result is written over the input, a digest longer than the input would have
        // run past the buffer's text. The ASSERT forms stop at the first failure and print the
        // input.
        ASSERT_LE(ra.digest.size(), in.size()) << in;
        ASSERT_EQ(ra.digest, rb.digest) << in;
        ASSERT_EQ(ra.verb, rb.verb);
        ASSERT_EQ(ra.tags, rb.tags);
        ASSERT_EQ(ca, cb);
      }
    }
  }
}

// A nested call may write more than it read (a collapse placeholder); its
// caller must not read those bytes back as input.
TEST_F(DigestTest, CallersResumeBehindNestedDigests) {
  // The empty literal shrinks from two bytes to one, so the write position falls behind the read
  // position, and the text after the semicolon has to be picked up from the right place.
  std::string q = "(select'';lues";
  EXPECT_EQ(Digest(q, kAgentFlags, settings_).digest, "(select?;lues");
  // The one-byte column `a` is replaced by a placeholder starting `<columns`, so the nested call
  // writes more than it read. The text behind it gives the buffer the room.
  std::string in = "(select 1; insert t set a) and more text after it";
  std::string copy = in;
  auto r = Digest(copy, kAgentFlags | CollapseInsertColumns, settings_);
  EXPECT_LE(r.digest.size(), in.size());
  // Just the first 32 bytes are compared, which end inside the placeholder.
  EXPECT_EQ(r.digest.substr(0, 32), "(select ?; insert t set <columns");
}

// An IN-list subquery that stops short of the input's end leaves no room for
// the `)` its caller adds: the caller must not write it over unread input
// (which then read back as `)))` and grew the digest past the input).
TEST_F(DigestTest, InListSubqueryThatStopsShort) {
  RunCases({
      {"x in(select--", "x in(select"},
      {"x in(select/*", "x in(select"},
      {"@pSELECTselect valuese5-3from in(SELECT--", "@pselectselect valuese?-?from in(select"},
      // With input to spare the `)` is still added.
      {"x in(select /*", "x in(select)"},
      {"x in (select a from t) and y in(1,2)", "x in (select a from t) and y in(?)"},
  });
}

TEST_F(DigestTest, HugeInputIsBoundedByTheWindow) {
  // The ten-million-byte word crosses the end of the default window, so it is dropped together
  // with the blank before it, leaving `select`.
  std::string q = "SELECT " + std::string(10'000'000, 'a') + " FROM t";
  auto r = Digest(q, kAgentFlags, settings_);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.digest, "select");
}

// Corpus of statements with their digests and query identifiers.
TEST_F(DigestTest, GoldenCorpus) {
  // ZI_DIGEST_GOLDEN is a macro holding the path of the corpus. Each data line has a statement,
  // its digest and its identifier in hex, separated by tabs; blank lines and those starting with
  // `#` are skipped.
  std::ifstream in(ZI_DIGEST_GOLDEN);
  ASSERT_TRUE(in) << ZI_DIGEST_GOLDEN;
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto t1 = line.find('\t');
    auto t2 = line.find('\t', t1 + 1);
    // Checking t2 covers t1 as well: if no tab was found, t1 + 1 wraps to 0, the second search
    // scans the whole line again and also finds none.
    ASSERT_NE(t2, std::string::npos) << line;
    std::string stmt = line.substr(0, t1);
    std::string want = line.substr(t1 + 1, t2 - t1 - 1);
    std::string id = line.substr(t2 + 1);
    SCOPED_TRACE(stmt);
    auto r = digest::Digest(stmt, settings_);
    EXPECT_EQ(r.digest, want);
    // The identifier is computed from the digest rather than the statement, so a change in
    // normalization shows up in both checks.
    EXPECT_EQ(base::Hex64(base::QueryId(r.digest)), id);
    ++n;
  }
  // Without this, a corpus emptied or reduced to comments would pass with nothing compared.
  EXPECT_GT(n, 10);
}

// Words, quoted names, literals and value lists are scanned sixteen bytes at
// a time where the buffer allows it and byte by byte near its end. Padding
// the statement with white space before and after moves every token across
// those boundaries; the digest must not change.
TEST_F(DigestTest, SameDigestWhereverTheTokensFallInTheBuffer) {
  constexpr uint32_t kPlain = kAgentFlags | PlainDigitsInNames;
  // The first case has names of 15, 16 and 17 letters, one on either side of a block and one
  // filling it. Several inputs appear twice, with and without PlainDigitsInNames, because the two
  // digit rules give different text. `col_null` and `falsey` contain NULL and FALSE but must stay
  // names.
  const struct {
    const char* in;
    uint32_t flags;
    const char* want;
  } cases[] = {
      {"SELECT ABCDEFGHIJKLMNO, ABCDEFGHIJKLMNOP, ABCDEFGHIJKLMNOPQ FROM T", kAgentFlags,
       "select abcdefghijklmno, abcdefghijklmnop, abcdefghijklmnopq from t"},
      {"SELECT Very_Long_Column_Name_Over_Sixteen_Bytes FROM Tbl_Name_Dollar$Sign WHERE x=1",
       kAgentFlags,
       "select very_long_column_name_over_sixteen_bytes from tbl_name_dollar$sign where x=?"},
      {"SELECT tmp_ABC1, col_DEADbeef7, a_b_c_d_e_f_1, abcdefghijklmnop_f1 FROM t", kAgentFlags,
       "select tmp_?, col_?, a_b_c_d_e_f_?, abcdefghijklmnop_? from t"},
      {"SELECT tmp_ABC1, col_DEADbeef7, a_b_c_d_e_f_1, abcdefghijklmnop_f1 FROM t", kPlain,
       "select tmp_abc?, col_deadbeef?, a_b_c_d_e_f_?, abcdefghijklmnop_f? from t"},
      {"SELECT * FROM [dbo].[Order Details_ab1] JOIN [Sales].[ABCDEFGHIJKLMNOPQRSTUVWXYZ9] ON 1=1",
       kAgentFlags,
       "select * from [dbo].[order details_?] join [sales].[abcdefghijklmnopqrstuvwxyz?] on ?=?"},
      {"SELECT * FROM [dbo].[Order Details_ab1] JOIN [Sales].[ABCDEFGHIJKLMNOPQRSTUVWXYZ9] ON 1=1",
       kPlain,
       "select * from [dbo].[order details_ab?] join [sales].[abcdefghijklmnopqrstuvwxyz?] on ?=?"},
      {"SELECT * FROM t WHERE id IN (1, 2.5, 3., 4.5e3, 0x1F, -7, 'abcdefghijklmnopqrst', 12abc)",
       kAgentFlags, "select * from t where id in (?abc)"},
      {"SELECT * FROM t WHERE id IN (1, 2.5, 3., 4.5e3, 0x1F, -7, 'abcdefghijklmnopqrst', 12abc)",
       kPlain, "select * from t where id in (??abc)"},
      {"SELECT * FROM t WHERE a = NULL AND b IS NULL AND c = TRUE AND d = false AND col_null = 1 "
       "AND falsey = 2",
       kAgentFlags,
       "select * from t where a=? and b is null and c=? and d=? and col_null=? and falsey=?"},
      {"INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'abcdefghijklmnopqrstuvwxyz'), (   ), (3, \"q\")",
       kAgentFlags, "insert into t (a, b) values (?)"},
      {"select 'it''s a string that is long enough' , \"quoted name\" from t", kAgentFlags,
       "select ? , \"quoted name\" from t"},
  };
  for (const auto& c : cases) {
    // Zero to 17 leading blanks try each offset within a block of sixteen, and the same number of
    // trailing blanks decides whether a full block can still be read near the end. Outer blanks
    // are trimmed, so one expected text serves the 324 combinations per case.
    for (int before = 0; before <= 17; ++before) {
      for (int after = 0; after <= 17; ++after) {
        SCOPED_TRACE(::testing::Message()
                     << c.in << " | " << before << " spaces before, " << after << " after");
        EXPECT_EQ(D(std::string(before, ' ') + c.in + std::string(after, ' '), c.flags), c.want);
      }
    }
  }
}

}  // namespace
}  // namespace zi::digest
