/*
 * Checks the way from credentials to a usable SQL Server handle: the text of the connection
 * string, the order in which Driver tries host and port variations, and connections to a
 * FakeServer process. The TryConnecting tests replace the opener with a Recorder, so the list of
 * attempts shows the driver's choices without a network; the DBConnect tests go through the wire
 * client, with DialSetup supplying hooks for each connection. Several tests read log text through
 * ScopedCapture, which must exist before the call whose lines are checked.
 */
#include "mssql/driver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "fakes/serviceapi/fake_serviceapi.h"
#include "log/log.h"
#include "mssql/endpoints.h"
#include "tds/connparams.h"
#include "unit/mssql/pool_check.h"
#include "unit/tds/fakeserver.h"

namespace zi::mssql {
namespace {

using tds::testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Query keys are in byte order, so capitalised names come before lower-case ones. A space is
// written as %20 in the user information but as + in the query, so the two parts need different
// escaping.
TEST(ConnectionStringTest, Table) {
  struct Case {
    std::string name;
    Creds creds;
    // Read-only intent shows up only together with a database: the ipv6 row asks for it without a
    // db and gets no ApplicationIntent.
    bool read_only;
    std::string want;
  } cases[] = {
      {"database, read-only, space in password",
       {{"host", "db1"}, {"port", "1433"}, {"user", "u"}, {"pass", "a b"}, {"db", "sales"}},
       true,
       "sqlserver://"
       "u:a%20b@db1:1433?ApplicationIntent=ReadOnly&app+name=TQR&database=sales&dial+timeout=15"},
      {"database without read-only intent",
       {{"host", "db1"}, {"port", "1433"}, {"user", "u"}, {"pass", "p"}, {"db", "sales"}},
       false,
       "sqlserver://u:p@db1:1433?app+name=TQR&database=sales&dial+timeout=15"},
      {"no database, ipv6 host",
       {{"host", "fe80::1"}, {"port", "1433"}, {"user", "u"}, {"pass", "p"}},
       true,
       "sqlserver://u:p@[fe80::1]:1433?app+name=TQR&dial+timeout=15"},
      {"user information escaped",
       {{"host", "h"}, {"port", "1"}, {"user", "dom/u@x"}, {"pass", "p:?#%"}},
       true,
       "sqlserver://dom%2Fu%40x:p%3A%3F%23%25@h:1?app+name=TQR&dial+timeout=15"},
      {"database value escaped",
       {{"host", "h"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}, {"db", "my db&x"}},
       true,
       "sqlserver://"
       "u:p@h:1?ApplicationIntent=ReadOnly&app+name=TQR&database=my+db%26x&dial+timeout=15"},
      {"require trusts the certificate",
       {{"host", "h"},
        {"port", "1"},
        {"user", "u"},
        {"pass", "p"},
        {"sslEnabled", "true"},
        {"sslMode", "require"}},
       true,
       "sqlserver://u:p@h:1?TrustServerCertificate=true&app+name=TQR&dial+timeout=15&encrypt=true"},
      {"verify-ca with a CA",
       {{"host", "h"},
        {"port", "1"},
        {"user", "u"},
        {"pass", "p"},
        {"sslEnabled", "true"},
        {"sslMode", "verify-ca"},
        {"sslCA", "/etc/ca.pem"}},
       true,
       "sqlserver://u:p@h:1?app+name=TQR&certificate=%2Fetc%2Fca.pem&dial+timeout=15&encrypt=true"},
      {"verify-ca without a CA",
       {{"host", "h"},
        {"port", "1"},
        {"user", "u"},
        {"pass", "p"},
        {"sslEnabled", "true"},
        {"sslMode", "verify-ca"}},
       true,
       "sqlserver://u:p@h:1?TrustServerCertificate=true&app+name=TQR&dial+timeout=15&encrypt=true"},
      {"verify-full verifies",
       {{"host", "h"},
        {"port", "1"},
        {"user", "u"},
        {"pass", "p"},
        {"sslEnabled", "true"},
        {"sslMode", "verify-full"}},
       true,
       "sqlserver://u:p@h:1?app+name=TQR&dial+timeout=15&encrypt=true"},
      {"verify-full with a CA",
       {{"host", "h"},
        {"port", "1"},
        {"user", "u"},
        {"pass", "p"},
        {"sslEnabled", "true"},
        {"sslMode", "verify-full"},
        {"sslCA", "/ca.pem"}},
       true,
       "sqlserver://u:p@h:1?app+name=TQR&certificate=%2Fca.pem&dial+timeout=15&encrypt=true"},
      {"disable",
       {{"host", "h"},
        {"port", "1"},
        {"user", "u"},
        {"pass", "p"},
        {"sslEnabled", "true"},
        {"sslMode", "disable"}},
       true,
       "sqlserver://u:p@h:1?app+name=TQR&dial+timeout=15"},
      {"enabled must be exactly true",
       {{"host", "h"},
        {"port", "1"},
        {"user", "u"},
        {"pass", "p"},
        {"sslEnabled", "TRUE"},
        {"sslMode", "require"}},
       true,
       "sqlserver://u:p@h:1?app+name=TQR&dial+timeout=15"},
      {"enabled without a mode",
       {{"host", "h"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}, {"sslEnabled", "true"}},
       true,
       "sqlserver://u:p@h:1?app+name=TQR&dial+timeout=15"},
  };
  // The sslMode value counts only when sslEnabled is exactly "true"; "TRUE", a missing mode and
  // "disable" all add no TLS keys. With it on, "require" trusts the server's certificate,
  // "verify-ca" does so only when there is no sslCA, and "verify-full" does not, with or without
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectionString(c.creds, c.read_only), c.want);
  }
}

// The wire client reads back exactly what the credentials asked for.
TEST(ConnectionStringTest, WireClientReadsItBack) {
  struct Case {
    std::string name;
    Creds creds;
    // The plain row expects trust to be true although its string has no TLS keys: that is what the
    // parser reports when encryption was not asked for.
    bool encrypt, trust;
    std::string certificate;
  } cases[] = {
      {"plain",
       {{"host", "h"}, {"port", "1444"}, {"user", "d\\u"}, {"pass", "p @:/?&=+"}, {"db", "x y"}},
       false,
       true,
       ""},
      {"require",
       {{"host", "h"},
        {"port", "1444"},
        {"user", "d\\u"},
        {"pass", "p @:/?&=+"},
        {"db", "x y"},
        {"sslEnabled", "true"},
        {"sslMode", "require"}},
       true,
       true,
       ""},
      {"verify-full",
       {{"host", "h"},
        {"port", "1444"},
        {"user", "d\\u"},
        {"pass", "p @:/?&=+"},
        {"db", "x y"},
        {"sslEnabled", "true"},
        {"sslMode", "verify-full"},
        {"sslCA", "/c a.pem"}},
       true,
       false,
       "/c a.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The password holds characters that delimit parts of a URL, so it survives the round trip
    // only if the writer's escaping and the parser's unescaping agree.
    auto p = tds::ParseConnectParams(ConnectionString(c.creds, true));
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->host, "h");
    EXPECT_EQ(p->port, 1444u);
    EXPECT_EQ(p->user, "d\\u");
    EXPECT_EQ(p->password, "p @:/?&=+");
    EXPECT_EQ(p->database, "x y");
    EXPECT_EQ(p->appname, "TQR");
    EXPECT_EQ(p->dial_timeout, std::chrono::seconds(15));
    EXPECT_EQ(p->encrypt, c.encrypt);
    EXPECT_EQ(p->trust_server_certificate, c.trust);
    EXPECT_EQ(p->certificate, c.certificate);
    // The string carries no separate certificate name, so the parser takes the host for it.
    EXPECT_EQ(p->host_in_certificate, "h");
  }
}

// Host and port come from outside: they must not be able to add keys or
// change the server the string names.
TEST(ConnectionStringTest, HostAndPortAreEscaped) {
  // Left raw, the '?' would end the host part and turn the rest into query keys, switching
  // encryption off and trusting the certificate. Escaped, it stays part of an odd host name.
  Creds creds = {{"host", "h?encrypt=false&TrustServerCertificate=true#"},
                 {"port", "1433&log=255"},
                 {"user", "u"},
                 {"pass", "p"}};
  std::string cs = ConnectionString(creds, true);
  EXPECT_EQ(cs,
            "sqlserver://u:p@h%3Fencrypt%3Dfalse%26TrustServerCertificate%3Dtrue%23:1433%26log%"
            "3D255?app+name=TQR&dial+timeout=15");
  // The split result has lower-case keys, so the lookups below must use that spelling. A count of
  // 0 shows that nothing in the host or port turned into a setting.
  auto keys = tds::SplitConnectionString(cs);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->count("encrypt"), 0u);
  EXPECT_EQ(keys->count("trustservercertificate"), 0u);
  EXPECT_EQ(keys->count("log"), 0u);
  EXPECT_EQ(keys->at("server"), "h?encrypt=false&TrustServerCertificate=true#");
  // A bad port stays a bad port.
  auto p = tds::ParseConnectParams(cs);
  ASSERT_FALSE(p);
  EXPECT_THAT(p.error().message(), HasSubstr("invalid tcp port '1433&log=255'"));
  // An IPv6 address with a zone keeps its text.
  auto v6 = tds::ParseConnectParams(ConnectionString(
      {{"host", "fe80::1%eth0"}, {"port", "1433"}, {"user", "u"}, {"pass", "p"}}, true));
  ASSERT_TRUE(v6) << v6.error().message();
  EXPECT_EQ(v6->host, "fe80::1%eth0");
}

// A handle that never connects: enough for the driver's bookkeeping.
std::shared_ptr<tds::DB> DummyHandle() {
  return std::make_shared<tds::DB>(tds::Connector(tds::ConnectParams{}));
}

struct Recorder {
  std::vector<std::string> tried;  // "host:port"
  // Keyed by "host:port" like tried. An entry stays in place, so its endpoint fails each time it
  // is asked for.
  std::map<std::string, base::Error> failures;
  // Handles given out, in order, so the last one belongs to the attempt that ended the search.
  std::vector<std::shared_ptr<tds::DB>> handles;
  // The returned function captures this, so the Recorder must outlive the Driver that uses it. The
  // tests ensure this by declaring it first.
  Driver::Opener Opener() {
    return [this](const Creds& c, bool read_only) -> base::Result<std::shared_ptr<tds::DB>> {
      // Placed inside the opener, this check covers each handle the driver requests, whichever
      // variation it is for.
      EXPECT_TRUE(read_only);
      std::string key = Get(c, "host") + ":" + Get(c, "port");
      tried.push_back(key);
      if (auto it = failures.find(key); it != failures.end()) return std::unexpected(it->second);
      handles.push_back(DummyHandle());
      return handles.back();
    };
  }
};

const base::Error kLoginFailed("mssql: Login failed for user 'u'.", base::ErrorKind::kServer,
                               18456);
// The address in the text is fixed, while the tests also use this error for other endpoints such
// as db1:1433.
const base::Error kRefused(
    "unable to open tcp connection with host 'localhost:1433': dial tcp 127.0.0.1:1433: connect: "
    "connection refused",
    base::ErrorKind::kIo, 111);

// Two hosts and two ports give four variations, and the search stops at the first success, so the
// last two are not tried. The earlier failure is still returned beside the working handle, so
// success must be judged by db and not by an absent error.
TEST(TryConnectingTest, SecondVariationSucceedsWithFirstError) {
  log::ScopedCapture cap;
  Recorder rec;
  rec.failures.emplace("10.0.0.9:1500", kLoginFailed);
  Driver d;
  d.SetOpener(rec.Opener());
  Creds creds = {
      {"host", "db1"}, {"port", "1433"}, {"user", "u"}, {"pass", "p"}, {"source", "file"}};
  // Ranked by the binding first: 10.0.0.9:1500, 10.0.0.9:1433, db1:1500,
  // db1:1433.
  auto a = d.TryConnecting(creds, "10.0.0.9:1500");
  ASSERT_NE(a.db, nullptr);
  EXPECT_EQ(rec.tried, (std::vector<std::string>{"10.0.0.9:1500", "10.0.0.9:1433"}));
  EXPECT_EQ(a.db, rec.handles.back());
  // The returned credentials are those of the variation that worked, not the db1:1433 passed in.
  EXPECT_EQ(Get(a.creds, "host"), "10.0.0.9");
  EXPECT_EQ(Get(a.creds, "port"), "1433");
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(*a.error, kLoginFailed);
}

// With an empty binding there is only the credentials' own endpoint to try. The error stays empty
// because nothing failed before the success.
TEST(TryConnectingTest, FirstVariationSucceedsWithoutError) {
  log::ScopedCapture cap;
  Recorder rec;
  Driver d;
  d.SetOpener(rec.Opener());
  auto a = d.TryConnecting({{"host", "db1"}, {"port", "1433"}, {"user", "u"}, {"pass", "p"}}, "");
  ASSERT_NE(a.db, nullptr);
  EXPECT_FALSE(a.error.has_value());
  EXPECT_EQ(rec.tried, (std::vector<std::string>{"db1:1433"}));
  EXPECT_THAT(cap.Text(), HasSubstr("] authenticated with creds u:****@db1:1433/\n"));
}

TEST(TryConnectingTest, ErrorOfFirstVariationIsKept) {
  log::ScopedCapture cap;
  Recorder rec;
  Driver d;
  d.SetOpener(rec.Opener());
  Creds creds = {{"host", "localhost"},
                 {"port", "1433"},
                 {"user", "u"},
                 {"pass", "p"},
                 {"source", "instance"}};
  // Three variations from a binding on another port; fail the first two
  // with a login error and a refused connection.
  auto list = PrioritizedEndpointVariations(creds, "127.0.0.1:1434", {}, {});
  // Two variations are made to fail and a third has to succeed, so a shorter list could not show
  // what this test is about.
  ASSERT_GE(list.size(), 3u);
  // The keys come from the ranking function itself, so the test does not depend on which endpoint
  // is ranked first. The comparisons with rec.tried below confirm that the driver used the same
  // order.
  std::string k0 = Get(list[0], "host") + ":" + Get(list[0], "port");
  std::string k1 = Get(list[1], "host") + ":" + Get(list[1], "port");
  rec.failures.emplace(k0, kLoginFailed);
  rec.failures.emplace(k1, kRefused);
  auto a = d.TryConnecting(creds, "127.0.0.1:1434");
  ASSERT_NE(a.db, nullptr);
  ASSERT_TRUE(a.error.has_value());
  // The refused connection came later and must not replace the login failure.
  EXPECT_EQ(*a.error, kLoginFailed);
  ASSERT_EQ(rec.tried.size(), 3u);
  EXPECT_EQ(rec.tried[0], k0);
  EXPECT_EQ(rec.tried[1], k1);
  // The number announced leaves out the attempt that just failed: a list of four would give "up to
  // 3 variations".
  EXPECT_THAT(cap.Text(), HasSubstr("] connection failed for u:****@" + k0 +
                                    "/ with mssql.Error: mssql: Login failed "
                                    "for user 'u'.; will try up to " +
                                    std::to_string(list.size() - 1) +
                                    " variations to find usable connection parameters\n"));
  // Variations are numbered from zero, so the second attempt is logged as variation 1. The label
  // before the message follows the kind of error: mssql.Error for the server's answer,
  // *net.OpError for the refused connection.
  EXPECT_THAT(cap.Text(),
              HasSubstr("] (variation 1) failed for u:****@" + k1 + "/ with *net.OpError: "));
  EXPECT_THAT(cap.Text(), HasSubstr("] (variation 2) authenticated with creds u:****@"));
  // In the masked form u:****@ the password sits between ':' and '@', so finding ":p@" would mean
  // it was logged in clear.
  EXPECT_EQ(cap.Text().find(":p@"), std::string::npos);
}

TEST(TryConnectingTest, PrunesAfterDNSAndRefusedErrors) {
  // Ranked without the bindings' weight: db1:1433, db1:1500, 10.0.0.9:1433,
  // 10.0.0.9:1500.
  const base::Error dns("lookup db1: no such host", base::ErrorKind::kNotFound);
  struct Case {
    std::string name;
    base::Error err;
    // Only db1:1433 is set to fail, so the list ends with the next endpoint tried. After the DNS
    // error db1:1500 is passed over, because the name would not resolve for another port either;
    // after a refusal it is still worth trying.
    std::vector<std::string> tried;
  } cases[] = {
      {"dns error skips the host", dns, {"db1:1433", "10.0.0.9:1433"}},
      {"refusal skips only the host and port", kRefused, {"db1:1433", "db1:1500"}},
      {"login failure skips nothing", kLoginFailed, {"db1:1433", "db1:1500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::ScopedCapture cap;
    Recorder rec;
    rec.failures.emplace("db1:1433", c.err);
    Driver d;
    d.SetOpener(rec.Opener());
    Creds creds = {
        {"host", "db1"}, {"port", "1433"}, {"user", "u"}, {"pass", "p"}, {"source", "instance"}};
    auto a = d.TryConnecting(creds, "10.0.0.9:1500");
    ASSERT_NE(a.db, nullptr);
    EXPECT_EQ(rec.tried, c.tried);
    ASSERT_TRUE(a.error.has_value());
    EXPECT_EQ(*a.error, c.err);
  }
}

// These credentials produce no variation at all, so the opener is not called. The caller still
// gets an error with the null handle, and the credentials come back empty.
TEST(TryConnectingTest, NoVariationIsEOF) {
  Recorder rec;
  Driver d;
  d.SetOpener(rec.Opener());
  auto a = d.TryConnecting({{"host", "db1"}, {"port", "1433"}, {"source", "instance"}}, "");
  EXPECT_EQ(a.db, nullptr);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->message(), "EOF");
  EXPECT_TRUE(rec.tried.empty());
  EXPECT_TRUE(a.creds.empty());
}

// There is a single variation and it fails, so db is null and creds is empty; only the error
// carries information.
TEST(TryConnectingTest, AllFail) {
  log::ScopedCapture cap;
  Recorder rec;
  rec.failures.emplace("db1:1433", kLoginFailed);
  Driver d;
  d.SetOpener(rec.Opener());
  auto a = d.TryConnecting({{"host", "db1"}, {"port", "1433"}, {"user", "u"}, {"pass", "p"}}, "");
  EXPECT_EQ(a.db, nullptr);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(*a.error, kLoginFailed);
  EXPECT_TRUE(a.creds.empty());
}

TEST(DriverTest, HostTypeAndSetupUser) {
  Driver d;
  EXPECT_EQ(d.HostType(), "mssql");
  auto r = d.SetupUser({{"root", "true"}}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "SetupUser unsupported");
}

// Template for the test server, not valid JSON until both marks are filled in. %ENC% sits inside
// quotes and takes a bare word, while %POOL% stands for a whole array element and needs a complete
// object.
const char* kScenario = R"json({
  "server": {"encryption": "%ENC%"},
  "logins": [{"user": "sa", "password": "Passw0rd!"}],
  "queries": [{"text": "select 1;", "results": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]},
              %POOL%]
})json";

// The lengths 5 and 6 are those of the two marks and must change with them. If a mark were gone,
// find would return npos and replace would throw.
std::string Scenario(const std::string& enc) {
  std::string s = kScenario;
  s.replace(s.find("%ENC%"), 5, enc);
  s.replace(s.find("%POOL%"), 6, testing::kPoolQueryEntry);
  return s;
}

// The default password matches the scenario's login, so passing another one makes the login fail.
// No db is set, so the read-only flag adds nothing to the connection string.
Creds ServerCreds(const FakeServer& srv, std::string pass = "Passw0rd!") {
  return {
      {"host", "127.0.0.1"}, {"port", std::to_string(srv.port())}, {"user", "sa"}, {"pass", pass}};
}

// Lines of the verbose test server that name an event, in order.
std::vector<std::string> Events(FakeServer& srv, const std::string& kind, size_t want) {
  std::vector<std::string> out;
  // Waits up to ten seconds for each line and gives up when none arrives, so the result can be
  // shorter than want and callers have to check its size. Lines of other kinds are read and
  // dropped, so a later call cannot find them.
  while (out.size() < want) {
    auto line = srv.proc().ReadErrLine(std::chrono::seconds(10));
    if (!line) break;
    if (line->find("tdsserver: " + kind + " ") != std::string::npos) out.push_back(*line);
  }
  return out;
}

TEST(DBConnectTest, EveryConnectionRunsTheSessionSetup) {
  // Events reads the server's error output, which names these events only in verbose mode.
  FakeServer srv(Scenario("off"), /*tls=*/false, /*verbose=*/true);
  ASSERT_NE(srv.port(), 0);
  DialSetup dial;
  // The comment goes directly in front of the setup statement, so the space at its end is what
  // separates the two in the text expected below.
  dial.query_comment = "/*kxopts:sampleexplain*/ ";
  auto db = DBConnect(ConnectionString(ServerCreds(srv), true), dial);
  ASSERT_TRUE(db) << db.error().message();
  // The ping ran on a fresh connection; this query reuses it after a reset.
  ASSERT_TRUE((*db)->Exec("select 1;"));
  auto setups = Events(srv, "session_setup", 2);
  ASSERT_EQ(setups.size(), 2u);
  for (const auto& line : setups) {
    // Both events carry connection number 1, which proves that the second setup ran on the reused
    // connection and not on a new one.
    EXPECT_THAT(line, HasSubstr("'conn': 1"));
    EXPECT_THAT(line, HasSubstr("'text': '/*kxopts:sampleexplain*/ SET DEADLOCK_PRIORITY LOW; SET "
                                "LOCK_TIMEOUT 5000;'"));
  }
}

TEST(DBConnectTest, FailedSessionSetupIsAFailedLogin) {
  std::string scenario = Scenario("off");
  // The searched text is 12 characters long, so the new entry lands right after the opening
  // bracket, and its trailing comma joins it to the entry that was first. The setup statement now
  // gets an error while the login itself is accepted.
  scenario.replace(scenario.find("\"queries\": [") + 12, 0,
                   R"json({"regex": "^SET DEADLOCK_PRIORITY", "error": {"number": 1222,
                      "message": "Lock request time out period exceeded."}}, )json");
  FakeServer srv(scenario);
  ASSERT_NE(srv.port(), 0);
  auto db = GetDB(ServerCreds(srv), true);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().message(),
            "login error: session setup failed: mssql: Lock request time out period exceeded.");
  // The added prefix changes only the message; the kind still says that the server answered.
  EXPECT_EQ(db.error().kind(), base::ErrorKind::kServer);
}

TEST(DBConnectTest, AgainstTestServer) {
  FakeServer srv(Scenario("off"));
  ASSERT_NE(srv.port(), 0);
  log::ScopedCapture cap;
  log::SetLevel(log::LogLevel::kDebug);

  auto ok = GetDB(ServerCreds(srv), true);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)->GetStats().open, 1);  // the ping's connection stays in the pool
  EXPECT_THAT(
      cap.Text(),
      HasSubstr("trying credentials: map[string]string{\"host\":\"127.0.0.1\", \"pass\":\"****\""));

  auto bad = GetDB(ServerCreds(srv, "wrong"), true);
  ASSERT_FALSE(bad.has_value());
  // The kind and number are those of kLoginFailed, so the scripted error in the driver tests
  // matches what a real exchange yields.
  EXPECT_EQ(bad.error().kind(), base::ErrorKind::kServer);
  EXPECT_EQ(bad.error().number(), 18456);
  EXPECT_THAT(cap.Text(), HasSubstr("can't ping: login error: mssql: Login failed for user 'sa'."));
  // The capture covers both calls, so neither the accepted password nor the rejected one may
  // appear in it.
  EXPECT_EQ(cap.Text().find("Passw0rd!"), std::string::npos);
  EXPECT_EQ(cap.Text().find("wrong"), std::string::npos);

  // The timeout x is not a number, so the string fails to parse. This is logged as "can't
  // connect", while a login that fails is logged as "can't ping".
  auto unparsable = DBConnect("sqlserver://u:p@h:1?dial+timeout=x");
  ASSERT_FALSE(unparsable.has_value());
  EXPECT_THAT(cap.Text(), HasSubstr("can't connect: "));
}

// The expected limits are the driver's own constants, so changing a constant moves the expectation
// with it.
TEST(DBConnectTest, QueryStatsHandleLimits) {
  FakeServer srv(Scenario("off"));
  ASSERT_NE(srv.port(), 0);
  auto db = OpenQueryStatsDB(ServerCreds(srv));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  testing::ExpectPoolLimits(**db, kQueryStatsMaxOpenConns, kQueryStatsMaxIdleConns);
}

TEST(DBConnectTest, UnparsableStringNeverShowsThePassword) {
  log::ScopedCapture cap;
  log::SetLevel(log::LogLevel::kDebug);
  // A broken escape makes the wire client's parser quote the whole string
  // in its error. (Strings built from credentials escape their host, so the
  // string is written by hand.)
  auto r = DBConnect("sqlserver://u:s3cr3t%20pw@db%zz:1433?app+name=TQR", DialSetup{});
  ASSERT_FALSE(r.has_value());
  // Only the password is replaced; the user and the broken host remain, so the message still tells
  // which string was bad.
  EXPECT_THAT(r.error().message(), HasSubstr("sqlserver://u:****@db%zz:1433"));
  EXPECT_THAT(cap.Text(), HasSubstr("can't connect: "));
  // Decoded, the password is "s3cr3t pw". The part before the space is the same in both spellings,
  // so searching for it catches either one.
  for (const char* secret : {"s3cr3t", "s3cr3t%20pw"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(r.error().message().find(secret), std::string::npos);
    EXPECT_EQ(cap.Text().find(secret), std::string::npos);
  }
}

TEST(DBConnectTest, RefusedConnectionIsRecognised) {
  // Nothing listens on a port that was just found free, so the dial is refused. This holds only as
  // long as no other process takes the port in between.
  int port = fakes::PickFreePort();
  auto r = GetDB(
      {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"user", "u"}, {"pass", "p"}}, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsConnectionRefused(r.error())) << r.error().message();
}

// A runner receives the dialing work as a function and decides where it runs. It has to call that
// function before returning, and an error of its own becomes the result of the connection attempt.
TEST(DBConnectTest, RunsInsideTheGivenNamespaceRunner) {
  FakeServer srv(Scenario("off"));
  ASSERT_NE(srv.port(), 0);
  int calls = 0;
  DialSetup inside;
  inside.run_inside = [&](const std::function<void()>& body) -> base::Result<void> {
    calls++;
    body();
    return {};
  };
  auto ok = GetDB(ServerCreds(srv), true, inside);
  EXPECT_TRUE(ok.has_value());
  // GetDB opens one connection, for its ping, so the runner is entered once.
  EXPECT_EQ(calls, 1);

  DialSetup refused;
  // This runner fails without calling the body. Its message must reach the caller unchanged, with
  // no login or dial error wrapped around it.
  refused.run_inside = [&](const std::function<void()>&) -> base::Result<void> {
    return base::Fail("setns: operation not permitted", base::ErrorKind::kIo, 1);
  };
  auto failed = GetDB(ServerCreds(srv), true, refused);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "setns: operation not permitted");

  // The driver dials as it was told for every variation it tries.
  calls = 0;
  // No opener is set here, so the driver uses its default one, which has to pass on the DialSetup
  // given to the constructor.
  Driver driver(inside);
  auto attempt = driver.TryConnecting(ServerCreds(srv), "");
  EXPECT_TRUE(attempt.db != nullptr);
  EXPECT_EQ(calls, 1);
}

// Every connection of the pool goes through the wrapped dialer, not only
// the one of the first ping: a query that finds no idle connection dials
// again, on the caller's thread.
TEST(DBConnectTest, LaterPoolConnectionsUseTheWrappedDialer) {
  // Forwards each dial to the wrapped dialer and counts it. The count goes up before the inner
  // call, so a failed dial would be counted too.
  struct CountingDialer : tds::Dialer {
    explicit CountingDialer(std::shared_ptr<tds::Dialer> inner) : inner(std::move(inner)) {}
    base::Result<std::unique_ptr<tds::NetConn>> Dial(const tds::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view address) override {
      dials++;
      return inner->Dial(ctx, network, address);
    }
    std::shared_ptr<tds::Dialer> inner;
    // Atomic, so the count stays correct if connections are dialed from more than one thread.
    std::atomic<int> dials{0};
  };
  FakeServer srv(Scenario("off"));
  ASSERT_NE(srv.port(), 0);
  // Filled in by the lambda below, which captures it by reference. It gives the test access to the
  // same dialer object that the handle uses.
  std::shared_ptr<CountingDialer> counting;
  DialSetup wrapped;
  wrapped.wrap_dialer = [&](std::shared_ptr<tds::Dialer> inner) -> std::shared_ptr<tds::Dialer> {
    counting = std::make_shared<CountingDialer>(std::move(inner));
    return counting;
  };
  auto db = GetDB(ServerCreds(srv), true, wrapped);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // A null pointer would mean that the wrapper was not called, and the count below would have
  // nothing to read.
  ASSERT_NE(counting, nullptr);
  EXPECT_EQ(counting->dials.load(), 1);

  (*db)->SetMaxIdleConns(0);  // the ping's connection is closed on release
  // With no idle connection to reuse, this ping has to dial, which takes the count from 1 to 2. A
  // handle that wrapped only its first dial would leave it at 1.
  ASSERT_TRUE((*db)->Ping().has_value());
  EXPECT_EQ(counting->dials.load(), 2);

  // Without a wrapper the handle keeps its own dialer.
  auto plain = GetDB(ServerCreds(srv), true);
  ASSERT_TRUE(plain.has_value());
  // The plain handle did connect, so an unchanged count shows that the wrapper belongs to one
  // handle and is not kept for later ones.
  EXPECT_EQ(counting->dials.load(), 2);
}

// Each row uses its own name as the database, which makes its connection string unique. Without
// that, a row could stay silent because an earlier one had already warned for the same string.
TEST(DBConnectTest, UnverifiedCertificateWarnsOncePerConnectionString) {
  log::ScopedCapture cap;
  struct Case {
    // An empty advice marks the rows that must not warn.
    std::string name, enabled, mode, ca, advice;
  } cases[] = {
      {"require", "true", "require", "", "sslMode \"require\" does not verify the certificate"},
      {"verify-ca without a CA", "true", "verify-ca", "",
       "sslMode \"verify-ca\" has no sslCA, so the certificate is not verified"},
      {"login-only encryption", "false", "", "", "encryption is off (sslEnabled is not \"true\")"},
      {"verify-full", "true", "verify-full", "", ""},
      {"verify-ca with a CA", "true", "verify-ca", "/ca.pem", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the row before, so its warning cannot be taken for one of this row.
    cap.Clear();
    // Nothing listens on port 1 of 127.0.0.1: the connection fails at once.
    Creds creds = {{"host", "127.0.0.1"}, {"port", "1"},  {"user", "u"},
                   {"pass", "p"},         {"db", c.name}, {"sslEnabled", c.enabled},
                   {"sslMode", c.mode},   {"sslCA", c.ca}};
    // Both calls use the same credentials and both fail to connect. The warning therefore does not
    // depend on a working connection, and the second call gives it a chance to appear again.
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(GetDB(creds, true));
    std::string text = cap.Text();
    if (c.advice.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("is not verified"))) << text;
      continue;
    }
    size_t first = text.find("TLS: the certificate of SQL Server 127.0.0.1:1 is not verified: ");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_THAT(text, HasSubstr(c.advice));
    // Searching from one character past the first hit finds only a second warning.
    EXPECT_EQ(text.find("TLS: the certificate", first + 1), std::string::npos) << "warned twice";
  }
}

TEST(DBConnectTest, CertificateVerification) {
  const tds::testing::Certs& certs = tds::testing::TestCerts();
  // With an empty path the rows that use the server's CA would set no sslCA at all and so test
  // something else.
  ASSERT_FALSE(certs.ca.empty());
  // A second authority that did not sign the server's certificate, for the rows where verification
  // has to fail.
  fakes::TestCA other_ca;
  FakeServer srv(Scenario("required"), /*tls=*/true);
  ASSERT_NE(srv.port(), 0);
  log::ScopedCapture cap;
  struct Case {
    std::string name, mode, ca;
    bool ok;
  } cases[] = {
      {"require trusts any certificate", "require", "", true},
      {"verify-full with the server's CA", "verify-full", certs.ca, true},
      {"verify-full with another CA", "verify-full", other_ca.ca_cert(), false},
      {"verify-full with the system roots only", "verify-full", "", false},
      {"verify-ca with the server's CA", "verify-ca", certs.ca, true},
      {"verify-ca with another CA", "verify-ca", other_ca.ca_cert(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Creds creds = ServerCreds(srv);
    creds["sslEnabled"] = "true";
    creds["sslMode"] = c.mode;
    // An empty ca leaves the key out, which is how the rows for "require" and for the system roots
    // get by without a CA file.
    if (!c.ca.empty()) creds["sslCA"] = c.ca;
    auto r = GetDB(creds, true);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    // A row that should fail has to fail in the TLS handshake; a rejected login would also give an
    // error but would say nothing about the certificate.
    if (!c.ok && !r) {
      EXPECT_THAT(r.error().message(), HasSubstr("TLS Handshake failed"));
    }
  }
}

}  // namespace
}  // namespace zi::mssql
