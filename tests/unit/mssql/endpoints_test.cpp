/*
 * Checks how candidate connection parameters for SQL Server are made, ranked, thinned out and
 * logged. Listening addresses are parsed from a comma-separated bindings text, combined with the
 * host and port in the credentials, then multiplied by extra users and passwords. The resulting
 * list is ordered by two scores, one measured against the credentials and one against the
 * bindings, and entries are cleared after certain connection errors. Lists are compared whole, so
 * order and duplicates count as much as content. Small helpers build the credential maps and
 * reduce them to host and port pairs for those comparisons.
 */
#include "mssql/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/log.h"

namespace zi::mssql {
namespace {

using ::testing::HasSubstr;

using HP = std::pair<std::string, std::string>;

// Keeps the order and any duplicates of the list, so comparing the result with a table also checks
// the order in which the endpoints come.
std::vector<HP> HostPorts(const std::vector<Creds>& list) {
  std::vector<HP> out;
  for (const auto& c : list) out.emplace_back(Get(c, "host"), Get(c, "port"));
  return out;
}

// The first four keys are set even for empty arguments, so Make("", "") models blank values and
// not missing keys. The source key is added only when it is given, so by default the map has none.
Creds Make(std::string host, std::string port, std::string user = "u", std::string pass = "p",
           std::string source = "") {
  Creds c = {{"host", host}, {"port", port}, {"user", user}, {"pass", pass}};
  if (!source.empty()) c["source"] = source;
  return c;
}

TEST(ParseBindingsTest, SplitsAndDropsItems) {
  // Of the seven items, "x" has no colon and the empty one has nothing to match, so five remain.
  // The space before "b" and the brackets around "::1" stay in the host, and "12ab" is cut to the
  // port "12".
  std::vector<hostport> got = ParseBindings("a:1, b:2,x,[::1]:1433,host:12ab,,0.0.0.0:4567");
  std::vector<hostport> want = {
      {"a", "1"}, {" b", "2"}, {"[::1]", "1433"}, {"host", "12"}, {"0.0.0.0", "4567"}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ParseBindings("").empty());
  // Greedy host part, digits only in the port, and "." stopping at a line end.
  struct Case {
    std::string item;
    // In "h:12:x" no digit follows the last colon, so the match falls back to "h" and "12". An
    // item gives at most one pair: "a:1\nb:2" stops after the first line, while "x\nh:7" finds its
    // pair on the second.
    std::vector<hostport> want;
  } cases[] = {
      {"a:1:2", {{"a:1", "2"}}},
      {"fe80::1:1433", {{"fe80::1", "1433"}}},
      {"h:12:x", {{"h", "12"}}},
      {":5", {{"", "5"}}},
      {"h:", {}},
      {"x\nh:7", {{"h", "7"}}},
      {"a:1\nb:2", {{"a", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(ParseBindings(c.item), c.want);
  }
}

TEST(EndpointVariationsTest, CreationOrder) {
  struct Case {
    std::string name;
    Creds creds;
    std::string bindings;
    // Empty when no complete pair can be formed, as for a host without a port and no bindings. An
    // every-interface host such as "%" stays as it is, and is expanded to loopback names only once
    // there is a binding.
    std::vector<HP> want;
  } cases[] = {
      {"binding equals credentials", Make("db1", "1433"), "db1:1433", {{"db1", "1433"}}},
      {"loopback credentials, bound port differs",
       Make("localhost", "1433"),
       "127.0.0.1:1434",
       {{"localhost", "1433"},
        {"127.0.0.1", "1433"},
        {"127.0.0.1", "1434"},
        {"::1", "1433"},
        {"::1", "1434"},
        {"localhost", "1434"}}},
      {"port 4567 ignored among several",
       Make("db1", "1433"),
       "0.0.0.0:4567,10.0.0.5:1433",
       {{"db1", "1433"}, {"10.0.0.5", "1433"}}},
      {"port 4567 used alone",
       Make("db1", "1433"),
       "0.0.0.0:4567",
       {{"db1", "1433"},
        {"db1", "4567"},
        {"127.0.0.1", "1433"},
        {"127.0.0.1", "4567"},
        {"::1", "1433"},
        {"::1", "4567"},
        {"localhost", "1433"},
        {"localhost", "4567"}}},
      {"no host or port in credentials", Make("", ""), "10.0.0.5:1433", {{"10.0.0.5", "1433"}}},
      {"host without port and no bindings", Make("db1", ""), "", {}},
      {"every-interface host without bindings", Make("%", "1433"), "", {{"%", "1433"}}},
      {"every-interface host with a binding",
       Make("0.0.0.0", "1433"),
       "10.1.1.1:1433",
       {{"0.0.0.0", "1433"},
        {"127.0.0.1", "1433"},
        {"::1", "1433"},
        {"localhost", "1433"},
        {"10.1.1.1", "1433"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = EndpointVariations(c.creds, c.bindings);
    EXPECT_EQ(HostPorts(got), c.want);
    for (const auto& v : got) {
      EXPECT_EQ(Get(v, "user"), "u");  // other keys are carried along
      EXPECT_EQ(Get(v, "pass"), "p");
    }
  }
}

// Users form the outer loop and passwords the inner one, with the variation's own values first: u
// with p and q, then x with p and q. An extra equal to the own value adds nothing. A blank own
// pair gives no entry, yet a password without a user is still tried.
TEST(CredentialVariationsTest, Pairs) {
  struct Case {
    std::string name;
    Creds v;
    std::vector<std::string> users, passwords;
    std::vector<HP> want;  // (user, pass)
  } cases[] = {
      {"own pair only", Make("h", "1", "u", "p"), {}, {}, {{"u", "p"}}},
      {"no user and no password", Make("h", "1", "", ""), {}, {}, {}},
      {"password only", Make("h", "1", "", "p"), {}, {}, {{"", "p"}}},
      {"extras, duplicates of own skipped",
       Make("h", "1", "u", "p"),
       {"u", "x"},
       {"p", "q"},
       {{"u", "p"}, {"u", "q"}, {"x", "p"}, {"x", "q"}}},
      {"extras only", Make("h", "1", "", ""), {"x"}, {"q"}, {{"x", "q"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HP> got;
    for (const auto& v : CredentialVariations(c.v, c.users, c.passwords)) {
      EXPECT_EQ(Get(v, "host"), "h");
      got.emplace_back(Get(v, "user"), Get(v, "pass"));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(EndpointScoreTest, API) {
  struct Case {
    std::string name;
    Creds v, creds;
    // The sum of three parts: host, 1 for an equal port, and 48, 32, 16 or 0 for the login. The
    // host part is 256 for the same host, 192 for another plain name, 64 for a dotted address and
    // 0 for IPv6. When the credentials' host is local, these shrink to 8, 6 and 2. So db2:1434
    // against db1:1433 gives 192 + 0 + 48 = 240.
    uint32_t want;
  } cases[] = {
      {"identical", Make("db1", "1433"), Make("db1", "1433"), 256 + 1 + 48},
      {"dotted host", Make("10.0.0.5", "1433"), Make("db1", "1433"), 64 + 1 + 48},
      {"ipv6 host", Make("::1", "1433"), Make("db1", "1433"), 0 + 1 + 48},
      {"plain host, other port", Make("db2", "1434"), Make("db1", "1433"), 192 + 48},
      {"same local host", Make("localhost", "1433"), Make("localhost", "1433"), 8 + 1 + 48},
      {"dotted from local", Make("127.0.0.1", "1433"), Make("localhost", "1433"), 2 + 1 + 48},
      {"plain from local", Make("myhost", "1433"), Make("0.0.0.0", "1433"), 6 + 1 + 48},
      {"same user, other password", Make("db1", "1433", "u", "x"), Make("db1", "1433"),
       256 + 1 + 32},
      {"other user, no password", Make("db1", "1433", "x", ""), Make("db1", "1433"), 256 + 1 + 16},
      {"other user and password", Make("db1", "1433", "x", "y"), Make("db1", "1433"), 256 + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndpointScoreAPI(c.v, c.creds), c.want);
  }
}

TEST(EndpointScoreTest, Binding) {
  struct Case {
    std::string name;
    Creds v;
    std::string bindings;
    uint32_t want;
  } cases[] = {
      {"loopback, any-interface binding", Make("127.0.0.1", "1433"), "0.0.0.0:1433", 1 + 16 + 32},
      {"localhost counts as 127.0.0.1", Make("localhost", "1433"), "0.0.0.0:1433", 1 + 16 + 32},
      {"ipv6 loopback counts as 127.0.0.1", Make("::1", "1433"), "[::1]:1433", 1 + 16 + 32},
      {"host match on a later item", Make("10.0.0.5", "1433"), "10.0.0.5:1434,10.0.0.5:1433",
       1 + 2 + 32},
      {"host only", Make("10.0.0.5", "1433"), "10.0.0.5:1434", 2},
      {"port only", Make("db1", "1433"), "10.0.0.5:1433", 1},
      {"nothing", Make("db1", "1433"), "10.0.0.5:1434", 0},
      {"names are not addresses (port 0)", Make("db1", "1433"), "db1:1433", 0},
      {"invalid port", Make("10.0.0.5", "99999"), "10.0.0.5:1433", 2},
      {"empty items skipped", Make("10.0.0.5", "1433"), " , 10.0.0.5:1433 ,", 1 + 2 + 32},
      {"no bindings", Make("10.0.0.5", "1433"), "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndpointScoreBinding(c.v, c.bindings), c.want);
  }
}

TEST(PrioritizedEndpointVariationsTest, Order) {
  struct Case {
    std::string name;
    Creds creds;
    std::string bindings;
    std::vector<HP> want;
  } cases[] = {
      // API scores: localhost:1433 57, 127.0.0.1:1433 51, 127.0.0.1:1434 50,
      // ::1:1433 49, ::1:1434 48, localhost:1434 56. Without the bindings'
      // weight (not "file", not "environment") the creation order of equal
      // scores cannot show, so this checks the plain descending order.
      {"api source",
       Make("localhost", "1433", "u", "p", "instance"),
       "127.0.0.1:1434",
       {{"localhost", "1433"},
        {"localhost", "1434"},
        {"127.0.0.1", "1433"},
        {"127.0.0.1", "1434"},
        {"::1", "1433"},
        {"::1", "1434"}}},
      // With the bindings' weight: every loopback variation on 1434 scores
      // 49 * 65536 and keeps its creation order.
      {"file source",
       Make("localhost", "1433", "u", "p", "file"),
       "127.0.0.1:1434",
       {{"localhost", "1434"},
        {"127.0.0.1", "1434"},
        {"::1", "1434"},
        {"localhost", "1433"},
        {"127.0.0.1", "1433"},
        {"::1", "1433"}}},
      {"environment source with bindings",
       Make("db1", "1433", "u", "p", "environment"),
       "10.0.0.5:1433",
       {{"10.0.0.5", "1433"}, {"db1", "1433"}}},
      {"api credentials without user and password",
       Make("db1", "1433", "", "", "instance"),
       "",
       {}},
      {"file credentials without user and password",
       Make("db1", "1433", "", "", "file"),
       "",
       {{"db1", "1433"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostPorts(PrioritizedEndpointVariations(c.creds, c.bindings, {}, {})), c.want);
  }
}

TEST(PrioritizedEndpointVariationsTest, EqualScoresKeepCreationOrder) {
  // Two extra passwords give the same score (same user, other password); the
  // sort must not swap them.
  Creds creds = Make("db1", "1433", "u", "p", "instance");
  // The own password scores 256 + 1 + 48 = 305 and each extra 256 + 1 + 32 = 289. The extras are
  // given as b, a, c, out of alphabetical order, so a sort that fell back on comparing text would
  // show.
  auto got = PrioritizedEndpointVariations(creds, "", {}, {"b", "a", "c"});
  std::vector<std::string> passwords;
  for (const auto& v : got) passwords.push_back(Get(v, "pass"));
  EXPECT_EQ(passwords, (std::vector<std::string>{"p", "b", "a", "c"}));
}

TEST(PruneEndpointsTest, Table) {
  const base::Error dns("lookup a: no such host", base::ErrorKind::kNotFound);
  const base::Error refused(
      "unable to open tcp connection with host 'a:1': dial tcp 10.0.0.1:1: connect: connection "
      "refused",
      base::ErrorKind::kIo, 111);
  const base::Error login("mssql: Login failed for user 'u'.", base::ErrorKind::kServer, 18456);
  const base::Error timeout("dial tcp 10.0.0.1:1: i/o timeout", base::ErrorKind::kTimeout);
  struct Case {
    std::string name;
    base::Error err;
    size_t failed;
    // One flag per list entry. Entries are cleared in place and not erased, so the positions of
    // the others, and an index held by a caller, stay valid. The failed entry itself is kept.
    std::vector<bool> kept;
  } cases[] = {
      {"dns clears same host", dns, 0, {true, false, true, false, true}},
      {"refused clears same host and port", refused, 0, {true, true, true, false, true}},
      {"login failure clears nothing", login, 0, {true, true, true, true, true}},
      {"timeout clears nothing", timeout, 0, {true, true, true, true, true}},
      {"only later entries", dns, 3, {true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With index 0 (a:1) failed, a name lookup error clears a:2 and the second a:1, because the
    // host is unusable on every port. A refused connection speaks for one port, so it clears just
    // the second a:1. From index 3 onwards only b:2 follows, which is another host.
    EndpointList list = {Make("a", "1"), Make("a", "2"), Make("b", "1"), Make("a", "1"),
                         Make("b", "2")};
    PruneEndpoints(list, c.failed, c.err);
    std::vector<bool> kept;
    for (const auto& e : list) kept.push_back(e.has_value());
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(PruneEndpointsTest, DebugLines) {
  log::ScopedCapture cap;
  log::SetLevel(log::LogLevel::kDebug);
  // Each list holds the failed entry and a later twin, so there is something to clear. The
  // expected texts run to the line end, which shows that a DNS failure names the host alone and a
  // refusal names host and port.
  EndpointList list = {Make("a", "1"), Make("a", "1")};
  PruneEndpoints(list, 0, base::Error("lookup a: no such host", base::ErrorKind::kNotFound));
  list = {Make("b", "7"), Make("b", "7")};
  PruneEndpoints(list, 0,
                 base::Error("dial tcp: connect: connection refused", base::ErrorKind::kIo, 111));
  EXPECT_THAT(cap.Text(), HasSubstr("DNS error trying to connect to a\n"));
  EXPECT_THAT(cap.Text(), HasSubstr("Connection refused trying to connect to b:7\n"));
}

// A set password becomes four asterisks and an empty or missing one three, so the log still tells
// the two apart. Other missing keys print as nothing, which turns empty credentials into
// ":***@:/".
TEST(LoggingDSNTest, Masking) {
  struct Case {
    Creds creds;
    bool mask;
    std::string want;
  } cases[] = {
      {{{"user", "u"}, {"pass", "secret"}, {"host", "h"}, {"port", "1"}, {"db", "d"}},
       true,
       "u:****@h:1/d"},
      {{{"user", "u"}, {"pass", ""}, {"host", "h"}, {"port", "1"}}, true, "u:***@h:1/"},
      {{{"user", "u"}, {"pass", "secret"}, {"host", "h"}, {"port", "1"}}, false, "u:secret@h:1/"},
      {{}, true, ":***@:/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LoggingDSN(c.creds, c.mask), c.want);
  }
}

TEST(LogConnTest, Lines) {
  log::ScopedCapture cap;
  log::SetLevel(log::LogLevel::kInfo);
  Creds creds = {{"user", "u"}, {"pass", "secret"}, {"host", "h"}, {"port", "1"}, {"db", "d"}};
  // Variation 0 is printed without a number, while 2 adds "(variation 2)" before the message.
  LogConnSuccess(creds, 0);
  LogConnSuccess(creds, 2);
  // The first text goes before the masked DSN and the second after the error, which is introduced
  // by its kind, "mssql.Error: ".
  LogConnFailure("connection failed for ",
                 "; will try up to 3 variations to find usable connection parameters", creds,
                 base::Error("mssql: Login failed for user 'u'.", base::ErrorKind::kServer, 18456));
  auto lines = cap.Lines();
  // Must stop the test on a mismatch, since the lines are indexed below.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("[INFO] pid[" + std::to_string(::getpid()) +
                                            "] authenticated with creds u:****@h:1/d\n"));
  EXPECT_THAT(lines[1],
              ::testing::EndsWith("] (variation 2) authenticated with creds u:****@h:1/d\n"));
  EXPECT_THAT(
      lines[2],
      ::testing::EndsWith(
          "] connection failed for u:****@h:1/d with mssql.Error: mssql: Login failed for user "
          "'u'.; will try up to 3 variations to find usable connection parameters\n"));
  EXPECT_THAT(lines[2], HasSubstr("[WARN]"));
  // Searches the whole capture, so a password that leaked into any of the three lines is found.
  EXPECT_EQ(cap.Text().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace zi::mssql
