// Reading rows into destinations: exact decimal amounts into numbers, and a
// steady stream of rows that costs no heap allocation per row.
//
// The counting operator new below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "tds/db.h"
#include "unit/tds/fakeserver.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zi::tds {
namespace {

// A decimal(prec, scale) value decoded from its wire body.
Value Decimal(uint8_t prec, uint8_t scale, bool negative, unsigned __int128 units) {
  TypeInfo ti;
  ti.TypeId = kTypeDecimalN;
  ti.Size = 17;
  ti.Prec = prec;
  ti.Scale = scale;
  ti.framing = Framing::kByteLen;
  uint8_t body[17] = {static_cast<uint8_t>(negative ? 0 : 1)};
  for (int i = 0; i < 16; ++i) body[1 + i] = static_cast<uint8_t>(units >> (8 * i));
  Value v;
  DecodeBody(ti, body, v);
  return v;
}

// A money value decoded from its wire body (a signed count of 1/10000).
Value Money(int64_t units) {
  TypeInfo ti;
  ti.TypeId = kTypeMoney;
  ti.Size = 8;
  ti.framing = Framing::kFixed;
  uint8_t body[8];
  const auto u = static_cast<uint64_t>(units);
  for (int i = 0; i < 4; ++i) body[i] = static_cast<uint8_t>(u >> (32 + 8 * i));
  for (int i = 0; i < 4; ++i) body[4 + i] = static_cast<uint8_t>(u >> (8 * i));
  Value v;
  DecodeBody(ti, body, v);
  return v;
}

unsigned __int128 Pow10(int n) {
  unsigned __int128 x = 1;
  while (n-- > 0) x *= 10;
  return x;
}

TEST(ScanTest, DecimalsIntoDoublesAreTheNearestDouble) {
  struct Case {
    const char* name;
    Value v;
    const char* text;
    double want;
  } cases[] = {
      {"scale 4", Decimal(10, 4, false, 123456789), "12345.6789", 12345.6789},
      {"negative", Decimal(10, 0, true, 42), "-42", -42.0},
      {"one tenth", Decimal(5, 1, false, 1), "0.1", 0.1},
      {"below one", Decimal(5, 3, true, 5), "-0.005", -0.005},
      {"zero with the sign bit clear", Decimal(5, 2, true, 0), "0.00", 0.0},
      {"widest exact mantissa", Decimal(38, 22, false, (uint64_t(1) << 53) - 1),
       "0.0000009007199254740991", 9.007199254740991e-07},
      {"mantissa past 2^53", Decimal(38, 2, false, (uint64_t(1) << 53) + 1), "90071992547409.93",
       90071992547409.93},
      {"38 digits", Decimal(38, 0, false, Pow10(38) - 1), "99999999999999999999999999999999999999",
       1e38},
      {"scale 38", Decimal(38, 38, false, 1), "0.00000000000000000000000000000000000001", 1e-38},
      {"money", Money(-12345), "-1.2345", -1.2345},
      {"money max", Money(std::numeric_limits<int64_t>::max()), "922337203685477.5807",
       922337203685477.5807},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.v.kind, ValueKind::kBytes);
    EXPECT_EQ(c.v.s, c.text);  // the text form stays exact
    double d = -1;
    ASSERT_TRUE(ConvertInto(c.v, &d, 0, "x"));
    EXPECT_EQ(d, c.want);
    EXPECT_EQ(std::signbit(d), std::signbit(c.want));
    EXPECT_EQ(d, std::strtod(c.text, nullptr));
    std::optional<double> od;
    ASSERT_TRUE(ConvertInto(c.v, &od, 0, "x"));
    EXPECT_EQ(od, c.want);
    std::string s = "old";
    ASSERT_TRUE(ConvertInto(c.v, &s, 0, "x"));
    EXPECT_EQ(s, c.text);
  }
}

TEST(ScanTest, DecimalsIntoIntegers) {
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const unsigned __int128 k2p63 = static_cast<unsigned __int128>(1) << 63;
  struct Case {
    const char* name;
    Value v;
    Dest dest;
    int64_t want;     // read back through `got` below
    const char* err;  // empty: accepted
  };
  int64_t i64 = 0;
  int32_t i32 = 0;
  int8_t i8 = 0;
  Case cases[] = {
      {"whole", Decimal(10, 0, false, 42), &i64, 42, ""},
      {"negative", Decimal(10, 0, true, 7), &i64, -7, ""},
      {"smallest int64", Decimal(19, 0, true, k2p63), &i64, kMin, ""},
      {"largest int64", Decimal(19, 0, false, k2p63 - 1), &i64, int64_t(k2p63 - 1), ""},
      {"smallest int8", Decimal(3, 0, true, 128), &i8, -128, ""},
      {"a fraction", Decimal(10, 2, false, 1250), &i64, 0,
       "sql: Scan error on column index 3, name \"amount\": converting []uint8 0x31322e3530 to "
       "a int64 is unsupported"},
      // A scale writes a decimal point, which no integer text has.
      {"zero fraction", Decimal(10, 2, false, 1200), &i64, 0,
       "sql: Scan error on column index 3, name \"amount\": converting []uint8 0x31322e3030 to "
       "a int64 is unsupported"},
      {"money of whole units", Money(-30000), &i32, 0,
       "sql: Scan error on column index 3, name \"amount\": converting []uint8 "
       "0x2d332e30303030 to a int32 is unsupported"},
      {"past int64", Decimal(19, 0, false, k2p63), &i64, 0,
       "sql: Scan error on column index 3, name \"amount\": converting 9223372036854775808 to a "
       "int64: value out of range"},
      {"far past int64", Decimal(38, 0, true, Pow10(37)), &i64, 0,
       "sql: Scan error on column index 3, name \"amount\": converting "
       "-10000000000000000000000000000000000000 to a int64: value out of range"},
      {"past int32", Decimal(12, 0, false, 3000000000), &i32, 0,
       "sql: Scan error on column index 3, name \"amount\": converting 3000000000 to a int32: "
       "value out of range"},
      {"past int8", Decimal(3, 0, false, 128), &i8, 0,
       "sql: Scan error on column index 3, name \"amount\": converting 128 to a int8: value out "
       "of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    i64 = i32 = i8 = 99;
    auto r = ConvertInto(c.v, c.dest, 3, "amount");
    if (*c.err != '\0') {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    int64_t got = std::holds_alternative<int64_t*>(c.dest)   ? i64
                  : std::holds_alternative<int32_t*>(c.dest) ? i32
                                                             : i8;
    EXPECT_EQ(got, c.want);
  }
}

TEST(ScanTest, ABinaryColumnAfterADecimalInTheSameValueIsNoNumber) {
  Value v = Decimal(10, 0, false, 42);
  TypeInfo bin;
  bin.TypeId = kTypeBigVarBin;
  bin.Size = 8;
  bin.framing = Framing::kShortLen;
  const uint8_t body[] = {'4', '2'};
  DecodeBody(bin, body, v);
  int64_t x = 0;
  // Bytes that happen to spell a number are read as text, not as the
  // decimal held before.
  ASSERT_TRUE(ConvertInto(v, &x, 0, "b"));
  EXPECT_EQ(x, 42);
  const uint8_t other[] = {'7'};
  DecodeBody(bin, other, v);
  ASSERT_TRUE(ConvertInto(v, &x, 0, "b"));
  EXPECT_EQ(x, 7);
}

// The statistics shape, streamed: every row read into text, bytes, integer,
// number and time destinations, none of which allocates once warm.
TEST(ScanTest, SteadyStreamOfRowsAllocatesNothingPerRow) {
  constexpr int kRows = 20000;
  testing::FakeServer srv(R"json({
    "logins": [{"user": "sa", "password": "Passw0rd!"}],
    "queries": [{"text": "select stats",
                 "results": [{"generate": {"shape": "query_stats", "rows": 20000}}]}]})json");
  ASSERT_NE(srv.port(), 0);
  for (const char* packet : {"4096", "32767"}) {
    SCOPED_TRACE(packet);
    auto conn =
        Connector::New(srv.ConnString(std::string("encrypt=disable&packet size=") + packet));
    ASSERT_TRUE(conn);
    DB db(*conn);
    auto it = db.Query("select stats");
    ASSERT_TRUE(it) << it.error().message();

    std::vector<uint8_t> handle;
    int32_t start = 0;
    double end = 0;
    std::optional<std::string> generation;
    std::string generation_text;
    Timestamp created;
    base::Time last;
    int64_t count = 0;
    int64_t elapsed = 0;
    std::vector<Dest> dests = {&handle,  &start, &end,   &generation,
                               &created, &last,  &count, &elapsed};
    std::vector<Dest> as_text = {&handle,  &start, &end,   &generation_text,
                                 &created, &last,  &count, &elapsed};
    int rows = 0;
    int64_t count_sum = 0;
    uint64_t allocs = 0;
    uint64_t before = 0;
    constexpr int kWarm = 100;
    while (rows < kRows - 1 && it->Next()) {
      if (rows == kWarm) before = g_allocs.load();
      auto r = it->Scan(rows % 2 == 0 ? dests : as_text);
      ASSERT_TRUE(r) << r.error().message();
      if (rows >= kWarm) {
        // Spot checks of the values the generator wrote for row `rows`.
        EXPECT_EQ(handle.size(), 64u);
        EXPECT_EQ(handle[0], static_cast<uint8_t>(rows));
        EXPECT_EQ(start, rows % 5000);
        EXPECT_EQ(end, -1);
      }
      count_sum += count;
      ++rows;
    }
    allocs = g_allocs.load() - before;
    ASSERT_EQ(rows, kRows - 1);
    EXPECT_EQ(allocs, 0u) << "over " << kRows - 1 - kWarm << " rows";
    EXPECT_EQ(*generation, "gen-019998");
    EXPECT_EQ(generation_text, "gen-019997");
    int64_t want_sum = 0;
    for (int64_t i = 0; i < kRows - 1; ++i) want_sum += i * 3 + 1;
    EXPECT_EQ(count_sum, want_sum);
    ASSERT_TRUE(it->Next());
    ASSERT_TRUE(it->Scan(dests));
    EXPECT_EQ(elapsed, int64_t(kRows - 1) * 1000 + 17);
    EXPECT_FALSE(it->Next());
    EXPECT_FALSE(it->Err());
  }
}

}  // namespace
}  // namespace zi::tds
