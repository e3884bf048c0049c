/*
 * Table-driven checks of how credential text becomes a lookup container and how one set of
 * credentials is found and printed. ParseCredsFile works on JSON text and NewCredsContainer on a
 * path; both give a CredsFile that pairs a container with an optional error, and
 * GetCredsForHostPort then picks an entry by host and port. Tests that check both halves after a
 * failure expect an empty container beside the error. Each test builds its own input, so they can
 * run in any order.
 */
#include "mssql/creds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace zi::mssql {
namespace {

// The split is at the last colon, so "fe80::1:1433" gives host "fe80::1" and port "1433". Blanks
// around either part are trimmed, but a part made only of blanks is reported as extra spaces,
// while a part that is absent counts as a missing ':'.
TEST(GetHostPortFromBindingTest, Table) {
  struct Case {
    std::string text;
    std::string host, port, error;
  } cases[] = {
      {"db1:1433", "db1", "1433", ""},
      {" db1 : 1433 ", "db1", "1433", ""},
      {"*:*", "*", "*", ""},
      {"fe80::1:1433", "fe80::1", "1433", ""},
      {"db1", "", "", "expected ':'"},
      {":1433", "", "", "expected ':'"},
      {"db1:", "", "", "expected ':'"},
      {"a:1,b:2", "", "", "unexpected ','"},
      {"  :1433", "", "", "extra spaces"},
      {"db1:  ", "", "", "extra spaces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = GetHostPortFromBinding(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ParseCredsFileTest, ContentsAndErrors) {
  struct Case {
    std::string name;
    std::string content;
    // A flat object counts as one entry and a keyed object as one per member. An error means 0: in
    // "bad member name" the valid "db1:1433" is dropped together with the bad "db1".
    size_t entries;
    std::string error;
  } cases[] = {
      {"empty", "", 0, ""},
      {"blank", " \n\t ", 0, ""},
      {"array", "[{\"host\":\"x\"}]", 0, "invalid json (does not start with '{')"},
      {"empty object", "{}", 0, ""},
      {"flat", R"({"host":"h","port":"1433","user":"u","pass":"p"})", 1, ""},
      {"keyed", R"({"db1:1433":{"user":"a"},"*:1433":{"user":"b"}})", 2, ""},
      {"bad member name", R"({"db1:1433":{"user":"a"},"db1":{"user":"b"}})", 0,
       "invalid host:port \"db1\" (expected ':')"},
      {"member with comma", R"({"a:1,b:2":{"user":"a"}})", 0,
       "invalid host:port \"a:1,b:2\" (unexpected ',')"},
      {"number value", R"({"db1:1433":{"port":1433}})", 0,
       "json: cannot unmarshal number into value of type string"},
      {"mixed", R"({"user":"u","x:1":{"user":"a"}})", 0,
       "json: cannot unmarshal string into value of type map[string]string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CredsFile f = ParseCredsFile(c.content);
    EXPECT_EQ(f.container.Len(), c.entries);
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so an empty optional is
      // not dereferenced here.
      EXPECT_FALSE(f.error.has_value()) << f.error->message();
    } else {
      ASSERT_TRUE(f.error.has_value());
      EXPECT_EQ(f.error->message(), c.error);
    }
  }
}

TEST(ParseCredsFileTest, SyntaxErrorIsReported) {
  CredsFile f = ParseCredsFile("{\"host\": ");
  ASSERT_TRUE(f.error.has_value());
  EXPECT_FALSE(f.error->message().empty());
  EXPECT_EQ(f.container.Len(), 0u);
}

// Both inputs contain the password hunter2, and comparing the whole message proves that only a
// position and a reason are reported. The first text is 38 characters long, so column 39 is just
// past its end; in the second, column 18 is the h of the unquoted word.
TEST(ParseCredsFileTest, SyntaxErrorDoesNotQuoteTheInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"*:*\": {\"user\": \"u\", \"pass\": \"hunter2",
       "parse error at line 1, column 39: syntax error while parsing value - invalid string: "
       "missing closing quote"},
      {"{\"*:*\": {\"pass\": hunter2}}",
       "parse error at line 1, column 18: syntax error while parsing value - invalid literal"},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    CredsFile f = ParseCredsFile(content);
    ASSERT_TRUE(f.error.has_value());
    EXPECT_EQ(f.error->message(), want);
  }
}

// For db1:1433 the entries "db1:1433", "*:1433" and "*:*" all match, with zero, one and two
// wildcards, so "first" wins. An empty host and port match only "*:*".
TEST(CredsContainerTest, LookupPrefersFewestWildcards) {
  CredsFile f = ParseCredsFile(R"({"db1:1433":{"user":"first"},"*:1433":{"user":"second"},
                                    "db3:*":{"user":"third"},"*:*":{"user":"any"}})");
  ASSERT_FALSE(f.error.has_value());
  struct Case {
    std::string host, port, user;
  } cases[] = {
      {"db1", "1433", "first"},  {"db2", "1433", "second"}, {"db3", "1500", "third"},
      {"db3", "1433", "second"},  // equal scores: either is fine, but never the catch-all
      {"db9", "9", "any"},       {"", "", "any"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + ":" + c.port);
    auto found = f.container.GetCredsForHostPort({c.host, c.port});
    ASSERT_TRUE(found.has_value());
    if (c.host == "db3" && c.port == "1433") {
      EXPECT_TRUE(Get(*found, "user") == "second" || Get(*found, "user") == "third");
    } else {
      EXPECT_EQ(Get(*found, "user"), c.user);
    }
  }
}

// Without a "*:*" entry a lookup can come back empty. Port 1434 against 1433 shows that a matching
// host is not enough.
TEST(CredsContainerTest, NoCatchAllMeansNoMatchForEmptyHost) {
  CredsFile f = ParseCredsFile(R"({"db1:1433":{"user":"a"}})");
  EXPECT_FALSE(f.container.GetCredsForHostPort({"", ""}).has_value());
  EXPECT_FALSE(f.container.GetCredsForHostPort({"db1", "1434"}).has_value());
}

// A flat file names no binding key, so its single entry answers for x:1 although its own host is
// h. Editing the result must not alter what the next lookup returns.
TEST(CredsContainerTest, LookupReturnsACopy) {
  CredsFile f = ParseCredsFile(R"({"host":"h","user":"u"})");
  auto a = f.container.GetCredsForHostPort({"x", "1"});
  ASSERT_TRUE(a.has_value());
  (*a)["user"] = "changed";
  EXPECT_EQ(Get(*f.container.GetCredsForHostPort({"x", "1"}), "user"), "u");
}

TEST(NewCredsContainerTest, Files) {
  std::string dir = testing::TempDir() + "/creds_test";
  std::filesystem::create_directories(dir);
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(dir + "/ok.json") << R"({"host":"h","port":"1433","user":"u","pass":"p"})";
  std::ofstream(dir + "/blank.json") << "  \n";

  // An empty path means no file was asked for and is not an error, unlike a path that cannot be
  // opened.
  EXPECT_FALSE(NewCredsContainer("").error.has_value());
  EXPECT_EQ(NewCredsContainer("").container.Len(), 0u);

  CredsFile ok = NewCredsContainer(dir + "/ok.json");
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.container.Len(), 1u);

  CredsFile blank = NewCredsContainer(dir + "/blank.json");
  EXPECT_FALSE(blank.error.has_value());
  EXPECT_EQ(blank.container.Len(), 0u);

  CredsFile missing = NewCredsContainer(dir + "/missing.json");
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->message(), "open " + dir + "/missing.json: no such file or directory");
  EXPECT_EQ(missing.container.Len(), 0u);
  std::filesystem::remove_all(dir);
}

// Names come out sorted, and KeyList puts a star after those with an empty value. The mask tells
// empty from set without giving the length: "secret" becomes four stars and an empty password
// three.
TEST(RenderingTest, KeyListAndMask) {
  struct Case {
    Creds creds;
    std::string keys, masked;
  } cases[] = {
      {{{"host", "h"}, {"port", "1"}, {"user", "u"}, {"pass", "secret"}, {"db", ""}},
       "(db*,host,pass,port,user)",
       R"(map[string]string{"db":"", "host":"h", "pass":"****", "port":"1", "user":"u"})"},
      {{{"pass", ""}, {"user", "a\"b"}},
       "(pass*,user)",
       R"(map[string]string{"pass":"***", "user":"a\"b"})"},
      {{}, "()", "map[string]string{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    EXPECT_EQ(KeyList(c.creds), c.keys);
    EXPECT_EQ(MaskedRendering(c.creds), c.masked);
    EXPECT_EQ(MaskedRendering(c.creds).find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace zi::mssql
