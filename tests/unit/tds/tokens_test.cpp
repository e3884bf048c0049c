#include "tds/tokens.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "unit/tds/fixture.h"

namespace zi::tds {
namespace {

using testing::B;
using testing::BVarChar;
using testing::Bytes;
using testing::Cat;
using testing::H;
using testing::MemoryTransport;
using testing::U16;
using testing::U32;
using testing::U64;
using testing::UsVarChar;

Bytes Column(const Bytes& type_info, const std::string& name) {
  return Cat({U32(0), U16(0x0009), type_info, BVarChar(name)});
}
Bytes ColMetadata(std::initializer_list<Bytes> cols) {
  Bytes out = Cat({B({0x81}), U16(uint16_t(cols.size()))});
  for (const auto& c : cols) out.insert(out.end(), c.begin(), c.end());
  return out;
}
Bytes DoneTok(uint8_t token, uint16_t status, uint64_t count) {
  return Cat({B({token}), U16(status), U16(0xC1), U64(count)});
}
Bytes ErrorTok(uint8_t token, int32_t number, const std::string& msg) {
  Bytes body = Cat({U32(uint32_t(number)), B({1, 16}), UsVarChar(msg), BVarChar("srv"),
                    BVarChar("proc"), U32(7)});
  return Cat({B({token}), U16(uint16_t(body.size())), body});
}
Bytes EnvChange(const Bytes& body) { return Cat({B({0xE3}), U16(uint16_t(body.size())), body}); }

const Bytes kIntCol = Column(H("26 04"), "a");
const Bytes kNVarCharCol = Column(H("e7 10 00 09 04 d0 00 34"), "b");
const Bytes kDecimalCol = Column(H("6a 11 05 02"), "c");

std::string Render(const Item& item) {
  struct V {
    std::string operator()(const ReturnStatus& r) { return fmt::format("status {}", r.value); }
    std::string operator()(const Columns& c) {
      std::string s = "cols";
      for (const auto& col : c.columns) s += fmt::format(" {}:{}", col.ColName, col.ti.TypeId);
      return s;
    }
    std::string operator()(const Order& o) {
      std::string s = "order";
      for (auto c : o.columns) s += fmt::format(" {}", c);
      return s;
    }
    std::string operator()(const LoginAck& a) {
      return fmt::format("loginack {} {} {} {}", a.Interface, a.TDSVersion, a.ProgName, a.ProgVer);
    }
    std::string operator()(const FeatureExtAck& f) {
      std::string s = "featureextack";
      for (const auto& [id, data] : f.features) s += fmt::format(" {}={}", id, data.size());
      return s;
    }
    std::string operator()(const RowRef& r) {
      std::string s = "row";
      for (const auto& v : *r.values) s += fmt::format(" {}", v.DebugString());
      return s;
    }
    std::string operator()(const Done& d) {
      std::string s = fmt::format("done {} status={} count={}", d.token, d.Status, d.RowCount);
      for (const auto& e : d.errors) s += fmt::format(" err={}", e.Number);
      return s;
    }
    std::string operator()(const SspiToken& t) { return fmt::format("sspi {}", t.bytes.size()); }
    std::string operator()(const FedAuthInfo& f) {
      return fmt::format("fedauth {} {}", f.STSURL, f.ServerSPN);
    }
  };
  return std::visit(V{}, item);
}

// Reads one response to its end; the rendered items, then "error: ..." when
// it ended with an error.
std::vector<std::string> ReadAll(Session& s, const base::Signal* cancel = nullptr) {
  TokenProcessor tp(s, cancel);
  std::vector<std::string> out;
  for (int guard = 0; guard < 1000; ++guard) {
    auto item = tp.Next();
    if (!item) {
      out.push_back("error: " + item.error().message());
      break;
    }
    if (!item->has_value()) break;
    out.push_back(Render(**item));
  }
  return out;
}

std::vector<std::string> ReadWire(const Bytes& wire, uint64_t log_flags = 0,
                                  std::vector<std::string>* log = nullptr) {
  MemoryTransport t(wire);
  Session s(&t, 4096);
  s.log_flags = log_flags;
  if (log) s.log = [log](std::string_view line) { log->emplace_back(line); };
  return ReadAll(s);
}

using Lines = std::vector<std::string>;

TEST(TokenReader, ResultSetSplitAtEveryBoundary) {
  Bytes body = Cat({
      ColMetadata({kIntCol, kNVarCharCol, kDecimalCol}),
      H("d1 04 2a 00 00 00 04 00 68 00 69 00 05 01 39 30 00 00"),  // ROW 42, 'hi', 123.45
      H("d2 06 04 07 00 00 00"),                                   // NBCROW: b and c null
      DoneTok(0xFD, 0x10, 2),
  });
  const Lines want = {"cols a:38 b:231 c:106", "row 42 'hi' 0x3132332e3435", "row 7 NULL NULL",
                      "done 253 status=16 count=2"};
  EXPECT_EQ(ReadWire(testing::Reply(body)), want);
  for (size_t cut = 1; cut < body.size(); ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(ReadWire(testing::ReplySplit(body, {cut})), want);
  }
  // Every byte in a packet of its own.
  std::vector<size_t> cuts;
  for (size_t i = 1; i < body.size(); ++i) cuts.push_back(i);
  EXPECT_EQ(ReadWire(testing::ReplySplit(body, cuts)), want);
}

TEST(TokenReader, TokensOfTheTable) {
  struct Case {
    const char* name;
    Bytes body;
    Lines want;
  } cases[] = {
      {"return status",
       Cat({H("79 05 00 00 00"), DoneTok(0xFE, 0, 0)}),
       {"status 5", "done 254 status=0 count=0"}},
      {"empty column list",
       Cat({H("81 ff ff"), DoneTok(0xFD, 0, 0)}),
       {"cols", "done 253 status=0 count=0"}},
      {"order",
       Cat({H("a9 04 00 01 00 02 00"), DoneTok(0xFD, 0, 0)}),
       {"order 1 2", "done 253 status=0 count=0"}},
      {"login ack",
       Cat({H("ad 10 00 01 74 00 00 04"), BVarChar("SQL"), H("10 00 07 d0"), DoneTok(0xFD, 0, 0)}),
       {"loginack 1 1946157060 SQL 268437456", "done 253 status=0 count=0"}},
      {"feature ext ack",
       Cat({H("ae 02 03 00 00 00 aa bb cc 05 01 00 00 00 01 ff"), DoneTok(0xFD, 0, 0)}),
       {"featureextack 2=3", "done 253 status=0 count=0"}},
      {"sspi ends the response", Cat({H("ed 03 00 01 02 03"), DoneTok(0xFD, 0, 0)}), {"sspi 3"}},
      {"fedauthinfo ends the response",
       Cat({H("ee 0f 00 00 00 01 00 00 00 02 02 00 00 00 0d 00 00 00 61 00"), DoneTok(0xFD, 0, 0)}),
       {"fedauth  a"}},
      {"info makes no item",
       Cat({ErrorTok(0xAB, 5701, "changed db"), DoneTok(0xFD, 0, 0)}),
       {"done 253 status=0 count=0"}},
      {"done more keeps going",
       Cat({DoneTok(0xFD, 0x11, 3), DoneTok(0xFF, 0x10, 4), DoneTok(0xFD, 0, 0),
            DoneTok(0xFD, 0, 9)}),
       {"done 253 status=17 count=3", "done 255 status=16 count=4", "done 253 status=0 count=0"}},
      {"error list rides on done, not doneinproc",
       Cat({ErrorTok(0xAA, 208, "Invalid object name 'x'."), DoneTok(0xFF, 0x2, 0),
            DoneTok(0xFD, 0x2, 0)}),
       {"done 255 status=2 count=0", "done 253 status=2 count=0 err=208"}},
      {"server internal error",
       Cat({DoneTok(0xFD, 0x100, 0)}),
       {"error: SQL Server had internal error"}},
      {"unknown token", Cat({H("01")}), {"error: unknown token type returned: token(1)"}},
      {"truncated token", Cat({H("79 05 00")}), {"error: EOF"}},
      {"empty response", Bytes{}, {"error: EOF"}},
      {"bad type in row",
       Cat({ColMetadata({Column(H("02"), "x")})}),
       {"error: Invalid TDS stream: Invalid type 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadWire(testing::Reply(c.body)), c.want);
  }
}

TEST(TokenReader, ReturnValueFillsARegisteredOutputParameter) {
  Bytes body = Cat({H("ac 01 00"), BVarChar("@out"), H("01 00 00 00 00 00 00 26 04 04 2a 00 00 00"),
                    H("ac 02 00"), BVarChar("@other"),
                    H("01 00 00 00 00 00 00 26 04 04 01 00 00 00"), DoneTok(0xFE, 0, 0)});
  MemoryTransport t(testing::Reply(body));
  Session s(&t, 4096);
  OutParams outs{{"out", Value::Null()}};
  TokenProcessor tp(s, nullptr, &outs);
  auto item = tp.Next();
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs["out"].DebugString(), "42");
}

TEST(TokenReader, PacketTypeMustBeReply) {
  MemoryTransport t(testing::Packet(0x12, true, DoneTok(0xFD, 0, 0)));
  Session s(&t, 4096);
  EXPECT_EQ(ReadAll(s), Lines{"error: unexpected packet type in reply: got 18, expected 4"});
}

TEST(TokenReader, EnvChangeUpdatesTheSession) {
  Bytes body = Cat({
      EnvChange(Cat({B({1}), BVarChar("master2"), BVarChar("master")})),
      EnvChange(Cat({B({7}), H("05 09 04 d0 00 34 00")})),
      EnvChange(Cat({B({13}), BVarChar("partner"), BVarChar("")})),
      EnvChange(Cat({B({8}), H("08 01 02 03 04 05 06 07 08 00")})),
      EnvChange(Cat(
          {B({2}), BVarChar("us_english"), BVarChar(""), B({5}), BVarChar("1033"), BVarChar("")})),
      EnvChange(Cat({B({18}), H("00 00")})),
      EnvChange(Cat({B({20}), U16(13), B({0}), U16(1533), UsVarChar("other"), U16(0)})),
      DoneTok(0xFD, 0, 0),
  });
  MemoryTransport t(testing::Reply(body));
  Session s(&t, 4096);
  Lines log;
  s.log_flags = kLogTransaction;
  s.log = [&](std::string_view l) { log.emplace_back(l); };
  EXPECT_EQ(ReadAll(s), Lines{"done 253 status=0 count=0"});
  EXPECT_EQ(s.database, "master2");
  EXPECT_EQ(s.partner, "partner");
  EXPECT_EQ(s.tranid, 0x0807060504030201u);
  EXPECT_EQ(s.routed_server, "other");
  EXPECT_EQ(s.routed_port, 1533);
  EXPECT_EQ(log, Lines{"BEGIN TRANSACTION 807060504030201\n"});

  MemoryTransport t2(testing::Reply(
      Cat({EnvChange(Cat({B({9}), H("00 08 01 02 03 04 05 06 07 08")})), DoneTok(0xFD, 0, 0)})));
  Session s2(&t2, 4096);
  s2.tranid = 0x0807060504030201u;
  s2.log_flags = kLogTransaction;
  s2.log = [&](std::string_view l) { log.emplace_back(l); };
  ReadAll(s2);
  EXPECT_EQ(s2.tranid, 0u);
  EXPECT_EQ(log.back(), "COMMIT TRANSACTION 807060504030201\n");
}

TEST(TokenReader, EnvChangeErrors) {
  struct Case {
    const char* name;
    Bytes env;
    std::string want;
  } cases[] = {
      {"collation size", Cat({B({7}), H("04 09 04 d0 00 00")}),
       "error: Invalid TDS stream: Invalid SQL Collation size value returned from server: 4"},
      {"transaction id size", Cat({B({8}), H("04 01 02 03 04 00")}),
       "error: Invalid TDS stream: invalid size of transaction identifier: 4"},
      {"packet size text", Cat({B({4}), BVarChar("abc"), BVarChar("4096")}),
       "error: Invalid TDS stream: Invalid Packet size value returned from server (abc): "
       "strconv.Atoi: parsing "
       "\"abc\": invalid syntax"},
      {"record longer than token", Cat({B({1}), H("09 61 00")}),
       "error: Invalid TDS stream: ENVCHANGE record is longer than its token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadWire(testing::Reply(Cat({EnvChange(c.env), DoneTok(0xFD, 0, 0)}))),
              Lines{c.want});
  }
}

TEST(TokenReader, UnknownEnvChangeWarnsAndSkipsTheToken) {
  Lines log;
  auto got =
      ReadWire(testing::Reply(Cat({EnvChange(H("63 01 02 03")), DoneTok(0xFD, 0, 0)})), 0, &log);
  EXPECT_EQ(got, Lines{"done 253 status=0 count=0"});
  EXPECT_EQ(log, Lines{"WARN: Unknown ENVCHANGE record detected with type id = 99\n"});
}

TEST(TokenReader, PacketSizeChangeAppliesToFollowingPackets) {
  Bytes first = Cat({EnvChange(Cat({B({4}), BVarChar("8192"), BVarChar("4096")}))});
  Bytes wire = Cat({testing::Packet(4, false, first),
                    testing::Packet(4, true, Cat({H("79 01 00 00 00"), Bytes(6000, 0x79)}), 2)});
  MemoryTransport t(wire);
  Session s(&t, 4096);
  TokenProcessor tp(s);
  auto item = tp.Next();
  ASSERT_TRUE(item) << item.error().message();
  EXPECT_EQ(s.buf.packet_size(), 8192u);
  EXPECT_EQ(Render(**item), "status 1");
}

TEST(TokenReader, LogLines) {
  Lines log;
  ReadWire(testing::Reply(Cat(
               {ErrorTok(0xAA, 208, "bad"), ErrorTok(0xAB, 5701, "note"), DoneTok(0xFD, 0x12, 3)})),
           kLogErrors | kLogMessages | kLogRows | kLogDebug, &log);
  EXPECT_EQ(log, (Lines{"got token tokenError", "got ERROR 208 bad", "bad", "got token tokenInfo",
                        "got INFO 5701 note", "note", "got token tokenDone",
                        "got DONE or DONEPROC status=18", "(3 row(s) affected)\n"}));
}

TEST(ProcessResponse, WalksAWholeResponse) {
  struct Case {
    const char* name;
    Bytes body;
    std::string want;  // rows affected or the error
  } cases[] = {
      {"counts", Cat({DoneTok(0xFF, 0x10, 2), DoneTok(0xFE, 0x11, 5), DoneTok(0xFD, 0x10, 3)}),
       "5"},
      {"server error",
       Cat({ErrorTok(0xAA, 208, "Invalid object name 'x'."), DoneTok(0xFD, 0x2, 0)}),
       "mssql: Invalid object name 'x'. (208)"},
      {"last error of the list",
       Cat({ErrorTok(0xAA, 1, "first"), ErrorTok(0xAA, 2, "second"), DoneTok(0xFD, 0x2, 0)}),
       "mssql: second (2)"},
      {"first failing done wins",
       Cat({ErrorTok(0xAA, 1, "one"), DoneTok(0xFD, 0x3, 0), ErrorTok(0xAA, 2, "two"),
            DoneTok(0xFD, 0x2, 0)}),
       "mssql: one (1)"},
      {"error bit without error token", Cat({DoneTok(0xFD, 0x2, 0)}),
       "mssql: Request failed but didn't provide reason (0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTransport t(testing::Reply(c.body));
    Session s(&t, 4096);
    auto r = ProcessResponse(s);
    std::string got = r ? std::to_string(r->rows_affected)
                        : r.error().message() + " (" + std::to_string(r.error().number()) + ")";
    EXPECT_EQ(got, c.want);
    if (!r) {
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kServer);
    }
  }
}

TEST(ProcessResponse, KeepsColumnsReturnStatusAndLastRow) {
  MemoryTransport t(
      testing::Reply(Cat({ColMetadata({kIntCol}), H("d1 04 01 00 00 00"), H("d1 04 02 00 00 00"),
                          H("79 07 00 00 00"), DoneTok(0xFD, 0x10, 2)})));
  Session s(&t, 4096);
  int32_t status = 0;
  s.return_status = &status;
  auto r = ProcessResponse(s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows_affected, 2u);
  ASSERT_EQ(r->last_row.size(), 1u);
  EXPECT_EQ(r->last_row[0].i, 2);
  EXPECT_EQ(status, 7);
  ASSERT_EQ(s.columns.size(), 1u);
  EXPECT_EQ(s.columns[0].ColName, "a");
}

const Bytes kAttention = B({0x06, 0x01, 0x00, 0x08, 0, 0, 1, 0});

TEST(Cancellation, SendsAttentionAndDrainsUntilAcknowledged) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string want;
  } cases[] = {
      {"ack in the same response",
       testing::Reply(Cat({ColMetadata({kIntCol}), H("d1 04 01 00 00 00"), DoneTok(0xFD, 0x1, 0),
                           DoneTok(0xFD, 0x20, 0)})),
       "context canceled"},
      {"ack in the next response",
       Cat({testing::Reply(
                Cat({ColMetadata({kIntCol}), H("d1 04 01 00 00 00"), DoneTok(0xFD, 0x10, 1)})),
            testing::Reply(DoneTok(0xFD, 0x20, 0))}),
       "context canceled"},
      {"no ack",
       Cat({testing::Reply(Cat({ColMetadata({kIntCol}), DoneTok(0xFD, 0x10, 1)})),
            testing::Reply(DoneTok(0xFD, 0x0, 0))}),
       "did not get cancellation confirmation from the server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTransport t(c.wire);
    Session s(&t, 4096);
    base::Signal cancel;
    TokenProcessor tp(s, &cancel);
    auto first = tp.Next();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_TRUE(t.writes.empty());
    cancel.Fire();
    auto r = tp.Next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    ASSERT_EQ(t.writes.size(), 1u);
    EXPECT_EQ(t.writes[0], kAttention);
    auto after = tp.Next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
  }
}

// A transport whose server stays silent until ATTENTION arrives; the
// cancellation fires while the reader waits.
class SilentUntilAttention : public MemoryTransport {
 public:
  SilentUntilAttention(Bytes data, base::Signal* cancel)
      : MemoryTransport(std::move(data)), cancel_(cancel) {}
  base::Result<bool> WaitReadable(base::Duration) override {
    if (!writes.empty()) return true;
    ++waits;
    cancel_->Fire();
    return false;
  }
  int waits = 0;

 private:
  base::Signal* cancel_;
};

TEST(Cancellation, InterruptsAWaitForTheFirstPacket) {
  base::Signal cancel;
  SilentUntilAttention t(testing::Reply(DoneTok(0xFD, 0x20, 0)), &cancel);
  Session s(&t, 4096);
  TokenProcessor tp(s, &cancel);
  auto r = tp.Next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCanceled);
  EXPECT_EQ(t.waits, 1);
  ASSERT_EQ(t.writes.size(), 1u);
  EXPECT_EQ(t.writes[0], kAttention);
}

TEST(Cancellation, AttentionSendFailureIsReturned) {
  MemoryTransport t(testing::Reply(Cat({ColMetadata({kIntCol}), DoneTok(0xFD, 0x20, 0)})));
  t.fail_writes = true;
  Session s(&t, 4096);
  base::Signal cancel;
  cancel.Fire();
  TokenProcessor tp(s, &cancel);
  auto r = tp.Next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write failed");
}

// Values that break their own declarations end the response with an
// "Invalid TDS stream" error naming the column and its type.
TEST(TokenReader, StrictDecodingNamesTheColumn) {
  const Bytes kVarbinary4 = Column(H("a5 04 00"), "vb");
  const Bytes kVarbinaryMax = Column(H("a5 ff ff"), "blob");
  const Bytes kDateCol = Column(H("28"), "d");
  const Bytes kDateTimeCol = Column(H("6f 08"), "dt");
  const Bytes kTimeCol = Column(H("29 07"), "t");
  const struct {
    const char* name;
    Bytes body;
    std::string want;
  } cases[] = {
      {"value longer than its declared maximum",
       Cat({ColMetadata({kVarbinary4}), H("d1 05 00 01 02 03 04 05")}),
       "column \"vb\" (varbinary(4)): value of 5 bytes is longer than its declared maximum of 4"},
      {"plp chunks hold less than the total",
       Cat({ColMetadata({kVarbinaryMax}), H("d1"), U64(4), U32(2), H("01 02"), U32(0)}),
       "column \"blob\" (varbinary(max)): PLP value announces 4 bytes but its chunks hold 2"},
      {"plp chunks exceed the total",
       Cat({ColMetadata({kVarbinaryMax}), H("d1"), U64(2), U32(4), H("01 02 03 04"), U32(0)}),
       "column \"blob\" (varbinary(max)): PLP value announces 2 bytes but its chunks exceed that "
       "with 4"},
      {"decimal digits beyond the precision",
       Cat({ColMetadata({Column(H("6a 05 02 00"), "n")}), H("d1 05 01 64 00 00 00")}),
       "column \"n\" (decimal(2, 0)): decimal value has more digits than its precision 2"},
      {"date after 9999-12-31", Cat({ColMetadata({kDateCol}), H("d1 03 db b9 37")}),
       "column \"d\" (date): date 3652059 days after 0001-01-01 outside its range"},
      {"datetime before 1753",
       Cat({ColMetadata({kDateTimeCol}), H("d1 08"), U32(uint32_t(-53691)), U32(0)}),
       "column \"dt\" (datetime): datetime -53691 days after 1900-01-01 outside its range"},
      {"time of day past midnight", Cat({ColMetadata({kTimeCol}), H("d1 05 00 c0 69 2a c9")}),
       "column \"t\" (time(7)): time of day 864000000000 outside its range"},
      {"row before any column metadata", Cat({H("d1 2a 00 00 00")}),
       "row before any column metadata"},
      {"error token length disagrees with its content",
       Cat({H("aa 15 00"), U32(208), H("01 10"), UsVarChar("m"), BVarChar(""), BVarChar(""), U32(1),
            H("00")}),
       "ERROR/INFO token length 21 disagrees with its content of 16 bytes"},
      {"loginack length disagrees with its content",
       Cat({H("ad 0b 00 01 74 00 00 04"), BVarChar("S"), H("10 00 07 d0")}),
       "LOGINACK token length 11 disagrees with its content of 12 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadWire(testing::Reply(c.body));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "error: Invalid TDS stream: " + c.want);
  }
  // Scale above precision is refused with the column metadata.
  auto scale = ReadWire(testing::Reply(ColMetadata({Column(H("6a 05 02 03"), "n")})));
  EXPECT_EQ(scale.back(),
            "error: Invalid TDS stream: decimal precision 2 and scale 3 outside 1..38 with the "
            "scale at most the precision");
  // The largest valid time of day still decodes.
  auto ok = ReadWire(testing::Reply(
      Cat({ColMetadata({kTimeCol}), H("d1 05 ff bf 69 2a c9"), DoneTok(0xFD, 0, 0)})));
  ASSERT_EQ(ok.size(), 3u);
  EXPECT_EQ(ok[1].substr(0, 4), "row ");
}

TEST(TokenReader, CapsWhatOneResponseMayMakeTheClientHold) {
  const Bytes kBlob = Column(H("a5 ff ff"), "blob");
  // A value announced above the cap fails before anything is read.
  {
    MemoryTransport t(testing::Reply(Cat({ColMetadata({kBlob}), H("d1"), U64(2000), U32(0)})));
    Session s(&t, 4096);
    s.buf.SetMaxValueSize(1024);
    EXPECT_EQ(ReadAll(s).back(),
              "error: Invalid TDS stream: column \"blob\" (varbinary(max)): value of 2000 bytes is "
              "larger than the 1 KiB cap (connection string key \"max value size\")");
  }
  // So does one of unknown length whose chunks pass it.
  {
    Bytes row = Cat({H("d1 fe ff ff ff ff ff ff ff")});
    for (int i = 0; i < 3; ++i) row = Cat({row, U32(512), Bytes(512, 0x61)});
    MemoryTransport t(testing::Reply(Cat({ColMetadata({kBlob}), row, U32(0)})));
    Session s(&t, 4096);
    s.buf.SetMaxValueSize(1024);
    EXPECT_EQ(ReadAll(s).back(),
              "error: Invalid TDS stream: column \"blob\" (varbinary(max)): value of 1536 bytes is "
              "larger than the 1 KiB cap (connection string key \"max value size\")");
  }
  // Login tokens: 64 KiB.
  EXPECT_EQ(ReadWire(testing::Reply(Cat({H("ae 02"), U32(65537), H("00")}))).back(),
            "error: Invalid TDS stream: FEATUREEXTACK announces 65537 bytes of feature data, more "
            "than the 64 KiB cap");
  EXPECT_EQ(ReadWire(testing::Reply(Cat({H("ee"), U32(0xFFFFFFFF)}))).back(),
            "error: Invalid TDS stream: FEDAUTHINFO of 4294967295 bytes is larger than the 64 KiB "
            "cap");
  // A flood of ERROR tokens keeps a few, the latest among them, and counts the rest.
  Bytes flood;
  for (int i = 1; i <= 100; ++i) flood = Cat({flood, ErrorTok(0xAA, i, "e")});
  MemoryTransport t(testing::Reply(Cat({flood, DoneTok(0xFD, 0x2, 0)})));
  Session s(&t, 4096);
  TokenProcessor tp(s);
  auto item = tp.Next();
  ASSERT_TRUE(item && item->has_value());
  const auto& done = std::get<Done>(**item);
  EXPECT_EQ(done.errors.size(), kMaxErrorsKept);
  EXPECT_EQ(done.errors.front().Number, 1);
  EXPECT_EQ(done.GetError().Number, 100);
  EXPECT_EQ(done.errors_omitted, 100 - kMaxErrorsKept);
}

}  // namespace
}  // namespace zi::tds
