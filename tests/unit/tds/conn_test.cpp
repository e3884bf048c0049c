// The wire client against the test SQL Server: login in every encryption
// mode, refused logins, batches, RPC parameters, cancellation and broken
// connections.
#include "tds/conn.h"

#include <gtest/gtest.h>

#include <string>

#include "tds/connector.h"
#include "unit/tds/fakeserver.h"

namespace zi::tds {
namespace {

using testing::FakeServer;

const char* kBase = R"json({
  "server": {"name": "FAKESQL", "encryption": "%ENC%", "default_database": "master",
             "databases": ["master", "shop"]},
  "logins": [{"user": "sa", "password": "Passw0rd!"}],
  "queries": [
    {"text": "select 1;", "results": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]},
    {"text": "select two", "results": [
       {"columns": [{"name": "a", "type": "int"}, {"name": "b", "type": "nvarchar(10)", "nullable": true}],
        "rows": [[1, "x"], [2, null]]},
       {"columns": [{"name": "c", "type": "int"}], "rows": [[3]]}]},
    {"text": "select none", "results": [{"rows_affected": 0}]},
    {"text": "select bad", "error": {"number": 208, "message": "Invalid object name 'nope'.", "class": 16}},
    {"text": "update t", "results": [{"rows_affected": 3}, {"rows_affected": 4}]},
    {"text": "select big", "results": [{"generate": {"shape": "query_stats", "rows": 20000}}]},
    {"text": "select drop", "fault": "drop"},
    {"regex": "^select echo", "results": [{"columns": [
        {"name": "i", "type": "bigint"}, {"name": "b", "type": "varbinary(64)"},
        {"name": "t", "type": "datetime2(7)"}],
       "rows": [[{"param": "@p1"}, {"param": "@p2"}, {"param": "@p3"}]]}]},
    {"procedure": "dbo.myproc", "results": [{"columns": [{"name": "v", "type": "bigint"}],
       "rows": [[{"param": "@p1"}]]}]}
  ]
})json";

std::string Scenario(const std::string& enc) {
  std::string s = kBase;
  s.replace(s.find("%ENC%"), 5, enc);
  return s;
}

base::Result<std::unique_ptr<Conn>> Connect(const std::string& cs) {
  auto c = Connector::New(cs);
  if (!c) return std::unexpected(c.error());
  auto li = c->Connect(Context{}, &Conn::Login);
  if (!li) return std::unexpected(li.error());
  return std::unique_ptr<Conn>(static_cast<Conn*>(li->release()));
}

TEST(ConnTest, PlainLoginAndBatch) {
  FakeServer srv(Scenario("off"));
  ASSERT_NE(srv.port(), 0);
  auto c = Connect(srv.ConnString("encrypt=disable&database=shop"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->encryption(), EncryptMode::kOff);
  EXPECT_EQ((*c)->session().database, "shop");
  EXPECT_EQ((*c)->session().login_ack.TDSVersion, 0x74000004u);
  ASSERT_TRUE((*c)->Ping());

  auto rows = (*c)->Query("select two", {});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ((*rows)->ColumnNames(), (std::vector<std::string>{"a", "b"}));
  std::vector<Value> v;
  std::vector<std::string> seen;
  for (;;) {
    auto n = (*rows)->Next(v);
    ASSERT_TRUE(n) << n.error().message();
    if (!*n) break;
    seen.push_back(v[0].DebugString() + "," + v[1].DebugString());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1,'x'", "2,NULL"}));
  EXPECT_TRUE((*rows)->HasNextResultSet());
  ASSERT_TRUE((*rows)->Close());
  rows->reset();

  // No result set: the iterator ends at once.
  auto none = (*c)->Query("select none", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->Columns().empty());
  auto n = (*none)->Next(v);
  ASSERT_TRUE(n);
  EXPECT_FALSE(*n);
  none->reset();

  // A server error before any row reaches the caller with its number.
  auto bad = (*c)->Query("select bad", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "mssql: Invalid object name 'nope'.");
  EXPECT_EQ(bad.error().kind(), base::ErrorKind::kServer);
  EXPECT_EQ(bad.error().number(), 208);

  auto bulk = (*c)->Prepare("insertbulk t");
  ASSERT_FALSE(bulk);
  auto stmt = (*c)->Prepare("update t");
  ASSERT_TRUE(stmt);
  EXPECT_EQ(stmt->NumInput(), -1);
  auto via_stmt = stmt->Exec({});
  ASSERT_TRUE(via_stmt) << via_stmt.error().message();
  EXPECT_EQ(*via_stmt, 7u);
  auto affected = (*c)->Exec("update t", {});
  ASSERT_TRUE(affected) << affected.error().message();
  EXPECT_EQ(*affected, 7u);
  EXPECT_TRUE((*c)->Ping());
}

TEST(ConnTest, LoginErrors) {
  FakeServer srv(Scenario("off"));
  ASSERT_NE(srv.port(), 0);
  struct Case {
    std::string cs, want;
  };
  const Case cases[] = {
      {"sqlserver://sa:wrong@127.0.0.1:" + std::to_string(srv.port()) + "?encrypt=disable",
       "login error: mssql: Login failed for user 'sa'."},
      {srv.ConnString("encrypt=disable&database=nope"), "login error: mssql: "},
      // The server has no certificate: it answers "not supported".
      {srv.ConnString("encrypt=true&trustServerCertificate=true"),
       "server does not support encryption"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.cs);
    auto c = Connect(tc.cs);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with(tc.want)) << c.error().message();
  }
}

// A named instance is found through the test server's own Browser
// responder, which reports the instance's TCP port; the login then reaches
// the server on that port and sends the instance name in its pre-login.
TEST(ConnTest, NamedInstanceThroughTheBrowser) {
  std::string scenario = Scenario("off");
  scenario.insert(scenario.rfind('}'),
                  R"(, "instances": [{"name": "MSSQLSERVER"}, {"name": "SQLEXPRESS"}])");
  FakeServer srv(scenario, /*tls=*/false, /*verbose=*/false, /*browser=*/true);
  ASSERT_NE(srv.browser_port(), 0);
  struct Case {
    std::string instance, error;  // error empty: the login works
  } cases[] = {
      {"sqlexpress", ""},
      {"OTHER", "no instance matching 'OTHER' returned from host '127.0.0.1'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.instance);
    auto c =
        Connector::New("sqlserver://sa:Passw0rd!@127.0.0.1/" + tc.instance + "?encrypt=disable");
    ASSERT_TRUE(c) << c.error().message();
    c->SetBrowserPort(static_cast<uint16_t>(srv.browser_port()));
    auto li = c->Connect(Context{}, &Conn::Login);
    if (!tc.error.empty()) {
      ASSERT_FALSE(li);
      EXPECT_EQ(li.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(li) << li.error().message();
    std::unique_ptr<Conn> conn(static_cast<Conn*>(li->release()));
    auto rows = conn->Query("select 1;", {});
    ASSERT_TRUE(rows) << rows.error().message();
  }
}

TEST(ConnTest, EncryptionModes) {
  const auto& certs = testing::TestCerts();
  ASSERT_FALSE(certs.ca.empty());
  FakeServer srv(Scenario("off"), /*tls=*/true);
  ASSERT_NE(srv.port(), 0);
  struct Case {
    std::string opts;
    EncryptMode want;
  };
  const Case cases[] = {
      {"encrypt=disable", EncryptMode::kOff},
      {"", EncryptMode::kLoginOnly},
      {"encrypt=false&certificate=" + certs.ca, EncryptMode::kLoginOnly},
      {"encrypt=true&trustServerCertificate=true", EncryptMode::kFull},
      {"encrypt=true&certificate=" + certs.ca, EncryptMode::kFull},
      {"encrypt=true&certificate=" + certs.ca + "&hostNameInCertificate=localhost",
       EncryptMode::kFull},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.opts);
    auto c = Connect(srv.ConnString(tc.opts));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ((*c)->encryption(), tc.want);
    // Several round trips after the login, with a result over many packets.
    for (int i = 0; i < 2; ++i) {
      auto rows = (*c)->Query("select big", {});
      ASSERT_TRUE(rows) << rows.error().message();
      std::vector<Value> v;
      int count = 0;
      while (true) {
        auto n = (*rows)->Next(v);
        ASSERT_TRUE(n) << n.error().message();
        if (!*n) break;
        ++count;
      }
      EXPECT_EQ(count, 20000);
    }
  }
}

// With login-only encryption the password must not leave in the clear,
// however many packets LOGIN7 takes.
TEST(ConnTest, LoginOnlyEncryptionCarriesTheWholeLogin) {
  FakeServer srv(Scenario("off"), /*tls=*/true, /*verbose=*/true);
  ASSERT_NE(srv.port(), 0);
  auto c = Connect(srv.ConnString("packet+size=512&app+name=" + std::string(400, 'a')));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->encryption(), EncryptMode::kLoginOnly);
  EXPECT_TRUE((*c)->Ping());
  std::string login7;
  while (auto line = srv.proc().ReadErrLine(std::chrono::seconds(10))) {
    if (line->find("tdsserver: login7 ") != std::string::npos) {
      login7 = *line;
      break;
    }
  }
  EXPECT_NE(login7.find("'packets': 2, 'tls_packets': 2"), std::string::npos) << login7;
}

TEST(ConnTest, CertificateChecks) {
  const auto& certs = testing::TestCerts();
  ASSERT_FALSE(certs.ca.empty());
  FakeServer srv(Scenario("off"), /*tls=*/true);
  ASSERT_NE(srv.port(), 0);
  // The server certificate itself is not a CA: trusting only it fails the
  // chain, and so does a wrong expected name.
  struct Case {
    std::string opts, want;
  };
  const Case cases[] = {
      {"encrypt=true&certificate=" + certs.cert, "TLS Handshake failed: "},
      {"encrypt=true&certificate=" + certs.ca + "&hostNameInCertificate=other.example",
       "TLS Handshake failed: "},
      {"encrypt=true", "TLS Handshake failed: "},  // system roots do not know the test CA
      {"encrypt=true&certificate=/nonexistent/ca.pem",
       "cannot read certificate \"/nonexistent/ca.pem\": "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.opts);
    auto c = Connect(srv.ConnString(tc.opts));
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with(tc.want)) << c.error().message();
  }
}

TEST(ConnTest, RpcParameters) {
  FakeServer srv(Scenario("off"), /*tls=*/false, /*verbose=*/true);
  ASSERT_NE(srv.port(), 0);
  auto c = Connect(srv.ConnString("encrypt=disable"));
  ASSERT_TRUE(c) << c.error().message();
  Timestamp ts = Timestamp::FromTime(base::Time(std::chrono::seconds(1714979289)));
  auto rows = (*c)->Query("select echo @p1, @p2, @p3",
                          {Value::Int(5), Value::Bytes("\x01\x02"), Value::Time(ts)});
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<Value> v;
  auto n = (*rows)->Next(v);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_TRUE(*n);
  EXPECT_EQ(v[0].DebugString(), "5");
  EXPECT_EQ(v[1].s, std::string("\x01\x02"));
  ASSERT_EQ(v[2].kind, ValueKind::kTimestamp);
  EXPECT_EQ(v[2].ts.ToTime(), ts.ToTime());
  rows->reset();
  // What the server received: sp_executesql by id with the declaration list.
  std::string rpc;
  while (auto line = srv.proc().ReadErrLine(std::chrono::seconds(10))) {
    if (line->find("tdsserver: rpc ") != std::string::npos) {
      rpc = *line;
      break;
    }
  }
  EXPECT_NE(rpc.find("'proc': 10"), std::string::npos) << rpc;
  EXPECT_NE(rpc.find("'@p1 bigint,@p2 varbinary(2),@p3 datetimeoffset(7)'"), std::string::npos)
      << rpc;
  EXPECT_NE(rpc.find("'headers': [{'type': 2, 'transaction': 0, 'outstanding': 1}]"),
            std::string::npos)
      << rpc;

  auto proc = (*c)->Query("dbo.myproc", {Value::Int(42)});
  ASSERT_TRUE(proc) << proc.error().message();
  n = (*proc)->Next(v);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(v[0].DebugString(), "42");
}

TEST(ConnTest, EarlyCloseCancelsAndConnectionStaysUsable) {
  FakeServer srv(Scenario("off"), /*tls=*/false, /*verbose=*/true);
  ASSERT_NE(srv.port(), 0);
  auto c = Connect(srv.ConnString("encrypt=disable&packet size=512"));
  ASSERT_TRUE(c) << c.error().message();
  auto rows = (*c)->Query("select big", {});
  ASSERT_TRUE(rows);
  std::vector<Value> v;
  for (int i = 0; i < 2; ++i) ASSERT_TRUE((*rows)->Next(v).value_or(false));
  ASSERT_TRUE((*rows)->Close());
  rows->reset();
  EXPECT_TRUE((*c)->Good());
  auto again = (*c)->Query("select 1;", {});
  ASSERT_TRUE(again) << again.error().message();
  auto n = (*again)->Next(v);
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(v[0].DebugString(), "1");
  bool attention = false;
  while (auto line = srv.proc().ReadErrLine(std::chrono::seconds(10))) {
    if (line->find("tdsserver: attention") != std::string::npos) {
      attention = true;
      break;
    }
  }
  EXPECT_TRUE(attention);
}

TEST(ConnTest, DroppedConnectionIsBad) {
  FakeServer srv(Scenario("off"));
  ASSERT_NE(srv.port(), 0);
  auto c = Connect(srv.ConnString("encrypt=disable"));
  ASSERT_TRUE(c);
  auto r = (*c)->Query("select drop", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsBadConnection(r.error())) << r.error().message();
  EXPECT_FALSE((*c)->Good());
  auto p = (*c)->Ping();
  ASSERT_FALSE(p);
  EXPECT_TRUE(IsBadConnection(p.error()));
}

}  // namespace
}  // namespace zi::tds

namespace zi::tds {
namespace {

std::string WindowsScenario(bool target_info, bool ess) {
  return std::string(R"json({
  "logins": [{"user": "CORP\\alice", "password": "Al1ce!", "windows": true}],
  "ntlm": {"domain": "CORP", "target_info": )json") +
         (target_info ? "true" : "false") +
         ", \"extended_session_security\": " + (ess ? "true" : "false") + R"json(},
  "queries": [{"text": "select 1;", "results": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]}]
})json";
}

TEST(ConnTest, WindowsLogin) {
  struct Case {
    bool target_info, ess;
    std::string password;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {true, true, "Al1ce!", true, ""},   // NTLMv2 + LMv2
      {false, true, "Al1ce!", true, ""},  // NTLM2 session response
      // A challenge without extended session security would take LM/NTLMv1
      // responses, which an eavesdropper can crack: refused.
      {false, false, "Al1ce!", false,
       "login error: NTLM: the server's challenge lacks extended session security; refusing to "
       "answer with LM/NTLMv1 responses"},
      {true, true, "wrong", false, "login error: mssql: Login failed for user"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.target_info) + std::to_string(tc.ess) + tc.password);
    FakeServer srv(WindowsScenario(tc.target_info, tc.ess));
    ASSERT_NE(srv.port(), 0);
    auto c = Connect("server=127.0.0.1;port=" + std::to_string(srv.port()) +
                     ";user id=CORP\\alice;password=" + tc.password +
                     ";encrypt=disable;workstation id=WS1");
    if (tc.ok) {
      ASSERT_TRUE(c) << c.error().message();
      EXPECT_TRUE((*c)->Ping());
    } else {
      ASSERT_FALSE(c);
      EXPECT_TRUE(c.error().message().starts_with(tc.error)) << c.error().message();
    }
  }
}

TEST(ConnTest, RoutingAndFailOver) {
  FakeServer target(Scenario("off"));
  ASSERT_NE(target.port(), 0);
  std::string routing = Scenario("off");
  routing.replace(
      routing.find("\"server\": {") + 11, 0,
      "\"routing\": {\"host\": \"127.0.0.1\", \"port\": " + std::to_string(target.port()) + "}, ");
  FakeServer router(routing);
  ASSERT_NE(router.port(), 0);
  auto c = Connect(router.ConnString("encrypt=disable"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE((*c)->Routing().has_value());
  EXPECT_TRUE((*c)->Ping());

  int dead_port;
  {
    FakeServer gone(Scenario("off"));
    dead_port = gone.port();
  }
  auto f = Connect(
      "server=127.0.0.1;port=" + std::to_string(dead_port) +
      ";user id=sa;password=Passw0rd!;encrypt=disable;failoverpartner=127.0.0.1;failoverport=" +
      std::to_string(target.port()));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE((*f)->Ping());
}

}  // namespace
}  // namespace zi::tds
