/*
 * Checks command-line parsing and the marks OptionSet keeps, using options bound to plain
 * variables. One table runs argument lists through Parse and compares the returned names, the
 * leftover arguments and the bound variables, while a second compares exact error texts. The
 * remaining tests call Set, RestoreMarks and Define directly, to separate an option's value from
 * the mark that says it was set. Each table row gets a fresh Vars and a fresh set, so nothing
 * carries over between rows.
 */
#include "config/option_set.h"

#include <gtest/gtest.h>

#include "config/values.h"

namespace zi::config {
namespace {

// Targets of the bound options. The set built by Make writes through pointers into this object, so
// it must outlive that set.
struct Vars {
  bool verbose = false;
  bool help = false;
  int n = 0;
  std::string name = "default";
  StringSlice list{"a"};
};

// help and h are bound to the same bool, which lets a test see how a mark on one name shows on the
// other.
OptionSet Make(Vars& v) {
  OptionSet set;
  set.Define("verbose", "", Bind(&v.verbose, "verbose"));
  set.Define("help", "", Bind(&v.help, "help"));
  set.Define("h", "", Bind(&v.help, "h"));
  set.Define("n", "", Bind(&v.n, "n"));
  set.Define("name", "", Bind(&v.name, "name"));
  set.Define("list", "", Bind(&v.list, "list"));
  return set;
}

TEST(OptionSetParse, CommandLineSyntax) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool verbose;
    int n;
    std::string name;
    std::vector<std::string> set;   // names set, in order
    std::vector<std::string> rest;  // arguments left
  };
  // The first equals sign separates name from value, so --name=x=y stores x=y. A value taken from
  // the next argument is not examined: --name followed by --n=3 stores that text and leaves n at
  // 0. A bool does not consume the next argument, so after --verbose the word false is the first
  // non-option and -n=1 stays unread.
  const Case cases[] = {
      {"one dash, next argument", {"-n", "5", "-name", "x"}, false, 5, "x", {"n", "name"}, {}},
      {"two dashes, equals", {"--n=5", "--name=x=y"}, false, 5, "x=y", {"n", "name"}, {}},
      {"empty value after equals", {"--name="}, false, 0, "", {"name"}, {}},
      {"value that looks like an option", {"--name", "--n=3"}, false, 0, "--n=3", {"name"}, {}},
      {"bool alone is true", {"-verbose", "-n=1"}, true, 1, "default", {"verbose", "n"}, {}},
      {"bool takes value only with equals",
       {"--verbose", "false", "-n=1"},
       true,
       0,
       "default",
       {"verbose"},
       {"false", "-n=1"}},
      {"bool with equals", {"--verbose=false"}, false, 0, "default", {"verbose"}, {}},
      {"stops at first non-option",
       {"-n=2", "cmd", "-n=3"},
       false,
       2,
       "default",
       {"n"},
       {"cmd", "-n=3"}},
      {"single dash is not an option", {"-", "-n=3"}, false, 0, "default", {}, {"-", "-n=3"}},
      {"double dash ends options", {"-n=2", "--", "-n=3"}, false, 2, "default", {"n"}, {"-n=3"}},
      {"later value wins", {"-n=2", "-n=4"}, false, 4, "default", {"n", "n"}, {}},
      {"empty argument list", {}, false, 0, "default", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Vars v;
    OptionSet set = Make(v);
    auto r = set.Parse(c.args);
    ASSERT_TRUE(r) << r.error().message();
    // Names are listed per occurrence, not per option: -n=2 -n=4 returns n twice while the
    // variable ends at 4.
    EXPECT_EQ(*r, c.set);
    // The terminator -- is swallowed, so the leftovers start after it, but a lone dash stays in
    // the list as an ordinary argument.
    EXPECT_EQ(set.Args(), c.rest);
    EXPECT_EQ(v.verbose, c.verbose);
    EXPECT_EQ(v.n, c.n);
    EXPECT_EQ(v.name, c.name);
  }
}

TEST(OptionSetParse, ErrorTexts) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Syntax errors echo the argument as typed, whereas later errors name the option with one dash
  // even if two were given. Rejected values are quoted with escapes, so a tab appears as \t. An
  // int with too large a value is reported as out of range, not as a parse error.
  const Case cases[] = {
      {{"---n=1"}, "bad flag syntax: ---n=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"-nope=1"}, "flag provided but not defined: -nope"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-n=abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n", "1e+06"}, "invalid value \"1e+06\" for flag -n: parse error"},
      {{"-n=99999999999"}, "invalid value \"99999999999\" for flag -n: value out of range"},
      {{"-verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"-list="}, "invalid value \"\" for flag -list: empty list"},
      {{"-name=\"q\"", "-n=\t"}, "invalid value \"\\t\" for flag -n: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Vars v;
    OptionSet set = Make(v);
    auto r = set.Parse(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(OptionSet, SetMarksAndSharedVariables) {
  Vars v;
  OptionSet set = Make(v);
  EXPECT_FALSE(set.IsSet("help"));
  ASSERT_TRUE(set.Parse({"-h"}));
  EXPECT_TRUE(v.help);
  EXPECT_TRUE(set.IsSet("h"));
  EXPECT_TRUE(set.IsSet("help")) << "an option bound to the same variable counts as set";
  EXPECT_FALSE(set.IsSet("verbose"));
  EXPECT_FALSE(set.IsSet("no-such"));

  auto r = set.Set("no-such", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such flag -no-such");
  // Set returns the bare reason. The longer text with the value and the option name, as in
  // ErrorTexts, appears when the same failure comes through Parse.
  EXPECT_EQ(set.Set("n", "x").error().message(), "parse error");
  // A refused value must leave no mark, or n would look configured while still holding its
  // default.
  EXPECT_FALSE(set.IsSet("n"));
  ASSERT_TRUE(set.Set("n", "9"));
  EXPECT_TRUE(set.IsSet("n"));

  set.RestoreMarks({});
  EXPECT_FALSE(set.IsSet("h"));
  EXPECT_EQ(v.n, 9) << "clearing marks keeps values";
}

TEST(OptionSet, DefinitionKeepsDefaultTextAndRefusesRedefinition) {
  Vars v;
  OptionSet set = Make(v);
  ASSERT_TRUE(set.Set("name", "changed"));
  // The default text was captured by Define and stays default, while value reads the bound
  // variable as it is now.
  EXPECT_EQ(set.Lookup("name")->default_text, "default");
  EXPECT_EQ(set.Lookup("name")->value->String(), "changed");
  int other = 0;
  try {
    set.Define("n", "again", Bind(&other, "n"));
    FAIL() << "no fault";
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "flag redefined: n");
  }
  std::vector<std::string> order;
  set.VisitAll([&](const Option& o) { order.push_back(o.name); });
  // Visiting goes by name, not by order of definition: verbose was defined first and comes last.
  // The refused second definition of n adds no entry.
  EXPECT_EQ(order, (std::vector<std::string>{"h", "help", "list", "n", "name", "verbose"}));
}

}  // namespace
}  // namespace zi::config
