// The pooled database handle: destinations, "no rows", error numbers, the
// open-connection limit with waiters, early close and broken connections.
#include "tds/db.h"

#include <gtest/gtest.h>

#include <thread>

#include "unit/tds/fakeserver.h"

namespace zi::tds {
namespace {

using testing::FakeServer;

const char* kScenario = R"json({
  "logins": [{"user": "sa", "password": "Passw0rd!"}],
  "queries": [
    {"text": "select 1;", "results": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]},
    {"text": "select kinds", "results": [{"columns": [
        {"name": "t", "type": "nvarchar(20)"}, {"name": "vb", "type": "varbinary(8)"},
        {"name": "n", "type": "nvarchar(20)", "nullable": true}, {"name": "f", "type": "float"},
        {"name": "dec", "type": "decimal(10,4)"}, {"name": "money", "type": "money"},
        {"name": "i", "type": "bigint"}, {"name": "si", "type": "smallint"}, {"name": "ti", "type": "tinyint"},
        {"name": "dt", "type": "datetime"}, {"name": "bit", "type": "bit"}, {"name": "nf", "type": "float", "nullable": true},
        {"name": "itext", "type": "varchar(10)"}],
       "rows": [["héllo", "0x0102", null, 1.5, "12345.6789", "3.25", 9000000000, -7, 200,
                 "2024-05-06T07:08:09.123", true, null, "42"]]}]},
    {"text": "select empty", "results": [{"columns": [{"name": "a", "type": "int"}], "rows": []}]},
    {"text": "select bad", "error": {"number": 1205, "message": "deadlock victim", "class": 13}},
    {"text": "select big", "results": [{"generate": {"shape": "query_stats", "rows": 50000}}]},
    {"text": "select drop", "fault": "drop"}
  ]
})json";

TEST(DbTest, DestinationsAndErrors) {
  FakeServer srv(kScenario);
  ASSERT_NE(srv.port(), 0);
  auto conn = Connector::New(srv.ConnString("encrypt=disable"));
  ASSERT_TRUE(conn);
  DB db(*conn);
  db.SetMaxOpenConns(3);
  db.SetMaxIdleConns(3);
  ASSERT_TRUE(db.Ping());

  std::string t, dec_text, i_text;
  std::vector<uint8_t> vb;
  std::optional<std::string> n = "x";
  double f = 0, dec = 0, money = 0, i_as_float = 0;
  int64_t i = 0;
  int16_t si = 0;
  int8_t ti = 0;  // 200 does not fit: checked below
  int32_t itext = 0;
  base::Time dt;
  bool bit = false;
  std::optional<double> nf = 1.0;
  auto it = db.Query("select kinds");
  ASSERT_TRUE(it) << it.error().message();
  ASSERT_TRUE(it->Next());
  auto r = it->Scan({&t, &vb, &n, &f, &dec, &money, &i, &si, &ti, &dt, &bit, &nf, &itext});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sql: Scan error on column index 8, name \"ti\": converting 200 to a int8: value out "
            "of range");
  int32_t ti32 = 0;
  r = it->Scan({&t, &vb, &n, &f, &dec, &money, &i, &si, &ti32, &dt, &bit, &nf, &itext});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(t, "héllo");
  EXPECT_EQ(vb, (std::vector<uint8_t>{1, 2}));
  EXPECT_FALSE(n.has_value());
  EXPECT_EQ(f, 1.5);
  EXPECT_EQ(dec, 12345.6789);
  EXPECT_EQ(money, 3.25);
  EXPECT_EQ(i, 9000000000);
  EXPECT_EQ(si, -7);
  EXPECT_EQ(ti32, 200);
  EXPECT_EQ(dt, base::Time(std::chrono::sys_days(std::chrono::year(2024) / 5 / 6)) +
                    std::chrono::hours(7) + std::chrono::minutes(8) +
                    std::chrono::milliseconds(9123));
  EXPECT_TRUE(bit);
  EXPECT_FALSE(nf.has_value());
  EXPECT_EQ(itext, 42);
  // Text destinations take numbers and decimals as their text; a NULL into
  // plain text is an error of the read.
  r = it->Scan({&t, &vb, &t, &f, &dec_text, &money, &i_text, &si, &ti32, &dt, &bit, &nf, &itext});
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().message(),
      "sql: Scan error on column index 2, name \"n\": converting NULL to string is unsupported");
  r = it->Scan(
      {&t, &vb, &n, &i_as_float, &dec_text, &money, &i_text, &si, &ti32, &dt, &bit, &nf, &itext});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(dec_text, "12345.6789");
  EXPECT_EQ(i_text, "9000000000");
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Err());

  int32_t a = 0;
  auto none = db.QueryRow("select empty", {}, {&a});
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsNoRows(none.error()));

  auto one = db.QueryRow("select 1;", {}, {&a});
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(a, 1);

  auto bad = db.QueryRow("select bad", {}, {&a});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), base::ErrorKind::kServer);
  EXPECT_EQ(bad.error().number(), 1205);
  auto ex = db.Exec("select bad");
  ASSERT_FALSE(ex);
  EXPECT_EQ(ex.error().number(), 1205);
  EXPECT_EQ(db.GetStats().open, 1);  // every request above reused one connection
}

TEST(DbTest, FourthQueryWaitsForAConnection) {
  FakeServer srv(kScenario);
  ASSERT_NE(srv.port(), 0);
  auto conn = Connector::New(srv.ConnString("encrypt=disable&packet size=512"));
  ASSERT_TRUE(conn);
  DB db(*conn);
  db.SetMaxOpenConns(3);
  db.SetMaxIdleConns(3);
  std::vector<RowIter> held;
  for (int k = 0; k < 3; ++k) {
    auto it = db.Query("select big");
    ASSERT_TRUE(it) << it.error().message();
    ASSERT_TRUE(it->Next());
    held.push_back(std::move(*it));
  }
  EXPECT_EQ(db.GetStats().open, 3);
  std::atomic<bool> done{false};
  std::thread fourth([&] {
    int32_t a = 0;
    auto r = db.QueryRow("select 1;", {}, {&a});
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_EQ(a, 1);
    done = true;
  });
  while (db.GetStats().waiting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(db.GetStats().open, 3);
  // Closing a partly read result cancels it and hands its connection over.
  ASSERT_TRUE(held[0].Close());
  fourth.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(db.GetStats().waits, 1u);
  EXPECT_LE(db.GetStats().open, 3);
}

TEST(DbTest, BrokenConnectionsAreDiscarded) {
  FakeServer srv(kScenario);
  ASSERT_NE(srv.port(), 0);
  auto conn = Connector::New(srv.ConnString("encrypt=disable"));
  ASSERT_TRUE(conn);
  DB db(*conn);
  db.SetMaxOpenConns(3);
  db.SetMaxIdleConns(3);
  ASSERT_TRUE(db.Ping());
  auto r = db.Exec("select drop");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsBadConnection(r.error())) << r.error().message();
  EXPECT_EQ(db.GetStats().open, 0);
  ASSERT_TRUE(db.Ping());  // a new connection
  EXPECT_EQ(db.GetStats().open, 1);
}

// A caller that holds a large answer open for work of its own gives that time
// back to the statement's deadline; without it the next read, past the
// deadline, ends the statement. The answer is far larger than what is read
// ahead, so reads continue after the pause. The deadline runs on the real
// clock, so the pause is a real one.
TEST(DbTest, TimeGivenBackToTheDeadlineIsNotCountedAgainstTheServer) {
  FakeServer srv(kScenario);
  ASSERT_NE(srv.port(), 0);
  auto conn = Connector::New(srv.ConnString("encrypt=disable"));
  ASSERT_TRUE(conn);
  const auto timeout = std::chrono::milliseconds(2500);
  const auto pause = std::chrono::milliseconds(2700);
  for (bool give_back : {true, false}) {
    SCOPED_TRACE(give_back ? "given back" : "not given back");
    DB db(*conn);
    db.SetStatementTimeout(timeout);
    auto it = db.Query("select big");
    ASSERT_TRUE(it) << it.error().message();
    ASSERT_TRUE(it->Next());
    std::this_thread::sleep_for(pause);
    if (give_back) {
      ASSERT_TRUE(it->ExtendDeadline(pause));
    }
    // Far past what was read ahead before the pause.
    size_t rows = 0;
    while (rows < 5000 && it->Next()) ++rows;
    if (give_back) {
      EXPECT_FALSE(it->Err().has_value()) << it->Err()->message();
      EXPECT_EQ(rows, 5000u);
      EXPECT_TRUE(it->Close());
    } else {
      ASSERT_TRUE(it->Err().has_value());
      EXPECT_NE(it->Err()->message().find("statement timed out"), std::string::npos)
          << it->Err()->message();
    }
    EXPECT_TRUE(it->ExtendDeadline(pause)) << "once the rows are done it changes nothing";
  }
}

}  // namespace
}  // namespace zi::tds
