// The wire client against a test server that misbehaves on purpose: every
// stall, drip and endless stream ends in a clear error instead of a hang,
// and a connection whose reader failed is never handed out again.
#include <gtest/gtest.h>

#include <string>

#include "tds/conn.h"
#include "tds/db.h"
#include "unit/tds/fakeserver.h"

namespace zi::tds {
namespace {

using testing::FakeServer;

std::string LoginScenario(const std::string& mode) {
  return R"json({"hostile": ")json" + mode + R"json(", "hostile_drip_interval": 0.02})json";
}

// Connects under a short connect deadline instead of the 15 s dial timeout.
base::Result<std::unique_ptr<LoggedIn>> ConnectWithin(const FakeServer& srv, base::Duration limit,
                                                      const std::string& extra = "") {
  auto c = Connector::New(srv.ConnString("encrypt=disable" + extra));
  if (!c) return std::unexpected(c.error());
  Context ctx{base::Clock::Real().Now() + limit, nullptr};
  return c->Connect(ctx, &Conn::Login);
}

TEST(HostileLogin, StallsAndDripsEndAtTheConnectDeadline) {
  for (const char* mode : {"stall_prelogin", "drip_prelogin", "stall_login"}) {
    SCOPED_TRACE(mode);
    FakeServer srv(LoginScenario(mode));
    ASSERT_NE(srv.port(), 0);
    auto r = ConnectWithin(srv, std::chrono::milliseconds(400));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), base::ErrorKind::kTimeout) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("login timed out: ")) << r.error().message();
    EXPECT_NE(r.error().message().find("i/o timeout"), std::string::npos);
  }
}

TEST(HostileLogin, EndlessAnswersStopAtTheLoginTokenCap) {
  const struct {
    const char* mode;
    base::ErrorKind kind;
    const char* error;
  } cases[] = {
      {"endless_prelogin", base::ErrorKind::kProtocol,
       "invalid PRELOGIN response: longer than the 64 KiB cap"},
      {"endless_featureextack", base::ErrorKind::kProtocol,
       "login error: Invalid TDS stream: FEATUREEXTACK announces 4294967295 bytes of feature "
       "data, more than the 64 KiB cap"},
      {"endless_fedauthinfo", base::ErrorKind::kProtocol,
       "login error: Invalid TDS stream: FEDAUTHINFO of 4294967295 bytes is larger than the 64 "
       "KiB cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeServer srv(LoginScenario(c.mode));
    ASSERT_NE(srv.port(), 0);
    auto r = ConnectWithin(srv, std::chrono::seconds(20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(HostileLogin, RoutingLoopStopsAfterOneRedirection) {
  FakeServer srv(R"json({"server": {"routing": {"host": "127.0.0.1", "port": "self"}}})json");
  ASSERT_NE(srv.port(), 0);
  auto r = ConnectWithin(srv, std::chrono::seconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kProtocol);
  EXPECT_EQ(r.error().message(),
            "login error: the server routed the login a second time (to '127.0.0.1:" +
                std::to_string(srv.port()) + "'); at most 1 redirection is followed");
}

const char* kQueries = R"json({
  "queries": [
    {"text": "select 1;", "results": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]},
    {"text": "stall", "fault": "stall"},
    {"text": "stall_no_ack", "fault": "stall_no_ack"},
    {"text": "stall_mid_packet", "fault": "stall_mid_packet"},
    {"text": "drip", "fault": "drip"},
    {"text": "endless_empty_packets", "fault": "endless_empty_packets"},
    {"text": "endless_errors", "fault": "endless_errors"},
    {"text": "unknown_token", "fault": "unknown_token"},
    {"text": "internal_error_done", "fault": "internal_error_done"},
    {"text": "wrong_packet_type", "fault": "wrong_packet_type"},
    {"text": "oversized_packet", "fault": "oversized_packet"},
    {"text": "attention_without_ack", "fault": "attention_without_ack"},
    {"text": "server error", "error": {"number": 1205, "message": "deadlock victim", "class": 13}}
  ],
  "hostile_drip_interval": 0.02
})json";

// A pool of one connection.
std::unique_ptr<DB> OneConnectionDb(const FakeServer& srv) {
  auto c = Connector::New(srv.ConnString("encrypt=disable"));
  if (!c) return nullptr;
  auto db = std::make_unique<DB>(*c);
  db->SetMaxOpenConns(1);
  db->SetMaxIdleConns(1);
  return db;
}

// The next statement runs on a fresh connection and succeeds.
void ExpectFreshConnectionWorks(DB& db) {
  EXPECT_EQ(db.GetStats().open, 0) << "the failed connection was kept";
  db.SetStatementTimeout(kStatementTimeout);
  int32_t one = 0;
  auto r = db.QueryRow("select 1;", {}, {&one});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(one, 1);
}

TEST(HostileStatement, DeadlineEndsStallsDripsAndEndlessAnswers) {
  FakeServer srv(kQueries);
  ASSERT_NE(srv.port(), 0);
  auto db = OneConnectionDb(srv);
  ASSERT_TRUE(db);
  struct Case {
    const char* query;
    const char* outcome;  // how the cancellation ended
  };
  // The server that acknowledges gets a generous wait (it ends at the
  // acknowledgement); the others a short one.
  const Case cases[] = {
      {"stall", "cancelled, connection closed"},
      {"stall_no_ack", "no cancellation acknowledgement within 200ms, connection closed"},
      {"stall_mid_packet", "no cancellation acknowledgement within 200ms, connection closed"},
      {"drip", "no cancellation acknowledgement within 200ms, connection closed"},
      {"endless_empty_packets", "no cancellation acknowledgement within 200ms, connection closed"},
      {"endless_errors", "no cancellation acknowledgement within 200ms, connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const bool acks = std::string_view(c.query) == "stall";
    for (bool exec : {false, true}) {
      db->SetStatementTimeout(std::chrono::milliseconds(300),
                              acks ? std::chrono::seconds(20) : std::chrono::milliseconds(200));
      base::Error err("none");
      if (exec) {
        auto r = db->Exec(c.query);
        ASSERT_FALSE(r);
        err = r.error();
      } else {
        auto it = db->Query(c.query);
        if (it) {
          while (it->Next()) {
          }
          ASSERT_TRUE(it->Err().has_value());
          err = *it->Err();
        } else {
          err = it.error();
        }
      }
      EXPECT_EQ(err.kind(), base::ErrorKind::kTimeout) << err.message();
      EXPECT_TRUE(err.message().starts_with("statement timed out after 300ms (")) << err.message();
      EXPECT_TRUE(err.message().ends_with(c.outcome)) << err.message();
      ExpectFreshConnectionWorks(*db);
    }
  }
}

TEST(HostileStatement, ReaderErrorsNeverReuseTheConnection) {
  FakeServer srv(kQueries);
  ASSERT_NE(srv.port(), 0);
  auto db = OneConnectionDb(srv);
  ASSERT_TRUE(db);
  struct Case {
    const char* query;
    const char* error;
  };
  const Case cases[] = {
      {"unknown_token", "unknown token type returned: token(1)"},
      {"internal_error_done", "SQL Server had internal error"},
      {"wrong_packet_type", "unexpected packet type in reply: got 1, expected 4"},
      {"oversized_packet", "invalid packet size, it is longer than buffer size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The pool retries a broken connection twice, then reports the error.
    auto r = db->Exec(c.query);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    ExpectFreshConnectionWorks(*db);
  }
}

TEST(HostileStatement, EndlessValueStopsAtTheValueCap) {
  FakeServer srv(R"json({"queries": [{"text": "endless_plp", "fault": "endless_plp"}]})json");
  ASSERT_NE(srv.port(), 0);
  auto c = Connector::New(srv.ConnString("encrypt=disable&max+value+size=1048576"));
  ASSERT_TRUE(c);
  DB db(*c);
  db.SetMaxOpenConns(1);
  auto it = db.Query("endless_plp");
  ASSERT_TRUE(it) << it.error().message();
  EXPECT_FALSE(it->Next());
  ASSERT_TRUE(it->Err().has_value());
  // The chunks are 4000 bytes: the value stops at the first one past 1 MiB.
  EXPECT_EQ(it->Err()->message(),
            "Invalid TDS stream: column \"v\" (nvarchar(max)): value of 1052000 bytes is larger "
            "than the 1 MiB cap (connection string key \"max value size\")");
  ASSERT_TRUE(it->Close() || true);
  EXPECT_EQ(db.GetStats().open, 0);
}

TEST(HostileStatement, MissingCancellationAcknowledgementDiscardsTheConnection) {
  FakeServer srv(kQueries);
  ASSERT_NE(srv.port(), 0);
  auto db = OneConnectionDb(srv);
  ASSERT_TRUE(db);
  auto it = db->Query("attention_without_ack");
  ASSERT_TRUE(it) << it.error().message();
  auto closed = it->Close();  // before the rows are read: ATTENTION
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "did not get cancellation confirmation from the server");
  ExpectFreshConnectionWorks(*db);
}

TEST(HostileStatement, ServerErrorKeepsTheConnection) {
  FakeServer srv(kQueries);
  ASSERT_NE(srv.port(), 0);
  auto db = OneConnectionDb(srv);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Ping());
  auto r = db->Exec("server error");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mssql: deadlock victim");
  EXPECT_EQ(db->GetStats().open, 1);
  EXPECT_EQ(db->GetStats().idle, 1);
}

}  // namespace
}  // namespace zi::tds
