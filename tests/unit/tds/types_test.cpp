/*
 * Checks both directions of the TDS type codec against literal wire bytes. On the reading side,
 * hex is wrapped in an in-memory reply packet, parsed by ReadTypeInfo and then ReadValue, and
 * compared as the DebugString or error text. On the writing side, MakeParam picks a type for a
 * Value, and the bytes of WriteTypeInfo followed by WriteValue are compared as hex, along with the
 * SQL declaration from MakeDecl. The last tests cover null framing, types the writer rejects, and
 * how dates outside the encodable range are clamped. ReadValue depends on the type info parsed
 * just before it, so the order of these calls matters.
 */
#include "tds/types.h"

#include <gtest/gtest.h>

#include "unit/tds/fixture.h"

namespace zi::tds {
namespace {

using testing::B;
using testing::Bytes;
using testing::Cat;
using testing::H;
using testing::MemoryTransport;

// Decodes TYPE_INFO followed by one value from a single reply packet.
// Returns the value's DebugString or the error text.
std::string Decode(const Bytes& body, ValueKind* kind = nullptr) {
  MemoryTransport t(testing::Reply(body));
  // The buffer reads through a pointer to the local transport, so the transport is declared first
  // and outlives it.
  PacketBuffer buf(&t, 4096);
  // EXPECT rather than ASSERT, because the fatal gtest macros return without a value and so cannot
  // be used in a function returning a string.
  EXPECT_TRUE(buf.ReadNextPacket().has_value());
  auto ti = ReadTypeInfo(buf);
  // Errors are folded into the returned string, which lets one expected-text column cover both
  // successful and failing rows.
  if (!ti) return "error: " + ti.error().message();
  Value v;
  auto r = ReadValue(buf, *ti, v);
  if (!r) return "error: " + r.error().message();
  // Written only once the value has been read, so after a failed decode the caller's kind keeps
  // what it held before.
  if (kind) *kind = v.kind;
  // A value must use up exactly its own bytes, or the next read from the stream would start in the
  // wrong place. Printing the right value is therefore not enough: leftover bytes replace the
  // result with this text, which no row expects.
  if (!buf.AtMessageEnd()) return "trailing bytes left";
  return v.DebugString();
}

// The prefix is taken by value and grown in place; n of zero or less returns it unchanged.
// Repeat("0x", "39", 38) gives 0x followed by 76 hex digits, the ASCII codes of 38 nines.
std::string Repeat(std::string prefix, const std::string& unit, int n) {
  while (n-- > 0) prefix += unit;
  return prefix;
}

// One row of the decoding table. The hex and expected text are std::string rather than literals
// because many rows splice a collation constant or a repeated pattern into them.
struct Case {
  const char* name;
  std::string hex;
  std::string want;
};

// collation bytes: LcidAndFlags little-endian, then the sort id
const std::string kCyrillic = "19 04 00 00 00";     // LCID 1049, sort id 0
// Shares its LCID with kCyrillic so that only the sort id can explain a difference: byte c0
// decodes to U+0410 with kCyrillic but to U+00C0 here.
const std::string kLatinSort52 = "19 04 00 00 34";  // LCID 1049 but sort id 52
// Used for double-byte handling: 82 a0 becomes one character, while a lead byte 82 with nothing
// after it becomes U+FFFD instead of an error.
const std::string kJapanese = "11 04 00 00 00";     // LCID 1041
// Has the same low LCID byte as kBig5 (0x0804 against 0x0404), yet the two need different code
// pages, so the lookup has to use more than the low byte.
const std::string kChinese = "04 08 00 00 00";      // LCID 2052
const std::string kKorean = "12 04 00 00 00";       // LCID 1042
const std::string kBig5 = "04 04 00 00 00";         // LCID 1028
const std::string kGreek = "08 04 00 00 00";        // LCID 1032
// With no code page to apply, the byte is expected to come through unconverted, so the wanted text
// '\xC0' is not valid UTF-8.
const std::string kHindi = "39 04 00 00 00";        // LCID 1081: no code page

// Covers fixed-size, nullable, character, chunked, legacy large-object and variant encodings, with
// malformed sizes and scales placed next to the valid forms. A type that gains a new size or error
// path needs a row here.
TEST(TypeCodec, DecodesEveryTypeFromBytes) {
  // Each row is TYPE_INFO followed by the value. In "decimaln 123.45", 6a is the type, 11 the
  // maximum size, 05 the precision and 02 the scale; the value is then 05 bytes long, 01 means
  // positive, and 39 30 00 00 is 12345 little-endian. Scale 2 makes that 123.45, returned as ASCII
  // bytes and so printed as 0x3132332e3435. Money puts its high four bytes first: 00000000 then
  // 01000000 is 1, or 0.0001. In the chunked rows, fe followed by seven ff means the total length
  // is unknown, and a zero-length chunk ends the data.
  const Case cases[] = {
      {"null type", "1f", "NULL"},
      {"tinyint", "30 ff", "255"},
      {"smallint", "34 fe ff", "-2"},
      {"int", "38 ff ff ff ff", "-1"},
      {"bigint", "7f 00 00 00 00 00 00 00 80", "-9223372036854775808"},
      {"intn 1", "26 01 01 ff", "255"},
      {"intn 2", "26 02 02 00 80", "-32768"},
      {"intn 4", "26 04 04 2a 00 00 00", "42"},
      {"intn 8", "26 08 08 01 00 00 00 00 00 00 00", "1"},
      {"intn null", "26 04 00", "NULL"},
      {"intn bad size", "26 04 03 01 02 03",
       "error: Invalid TDS stream: Invalid size for INTNTYPE: 3"},
      {"bit", "32 02", "true"},
      {"bitn false", "68 01 01 00", "false"},
      {"bitn null", "68 01 00", "NULL"},
      {"bitn bad size", "68 01 02 00 00", "error: Invalid TDS stream: Invalid size for BITNTYPE"},
      {"real", "3b 00 00 c0 3f", "1.5"},
      {"float", "3e 00 00 00 00 00 00 04 40", "2.5"},
      {"fltn 4", "6d 04 04 00 00 c0 3f", "1.5"},
      {"fltn 8", "6d 08 08 00 00 00 00 00 00 04 40", "2.5"},
      {"fltn bad size", "6d 08 02 00 00", "error: Invalid TDS stream: Invalid size for FLTNTYPE"},
      {"money 1", "3c 00 00 00 00 01 00 00 00", "0x302e30303031"},         // "0.0001"
      {"money -12345", "3c ff ff ff ff c7 cf ff ff", "0x2d312e32333435"},  // "-1.2345"
      {"smallmoney", "7a 10 27 00 00", "0x312e30303030"},                  // "1.0000"
      {"moneyn 4", "6e 04 04 10 27 00 00", "0x312e30303030"},
      {"moneyn null", "6e 08 00", "NULL"},
      {"moneyn bad size", "6e 08 05 00 00 00 00 00",
       "error: Invalid TDS stream: Invalid size for MONEYNTYPE"},
      {"decimaln 123.45", "6a 11 05 02 05 01 39 30 00 00", "0x3132332e3435"},
      {"numericn 0.005", "6c 11 05 03 05 01 05 00 00 00", "0x302e303035"},
      {"decimaln -5", "6a 11 05 00 05 00 05 00 00 00", "0x2d35"},
      {"decimaln 0.00", "6a 11 05 02 05 00 00 00 00 00", "0x302e3030"},
      {"decimaln 38 nines", "6a 11 26 00 11 01 ff ff ff ff 3f 22 8a 09 7a c4 86 5a a8 4c 3b 4b",
       Repeat("0x", "39", 38)},
      {"decimaln null", "6a 11 05 02 00", "NULL"},
      {"datetime 997ms", "3d 00 00 00 00 2b 01 00 00", "1900-01-01T00:00:00.997Z"},
      {"datetime before 1900", "3d ff ff ff ff 00 00 00 00", "1899-12-31T00:00:00Z"},
      {"smalldatetime", "3a 01 00 3d 00", "1900-01-02T01:01:00Z"},
      {"datetimn 8", "6f 08 08 00 00 00 00 2c 01 00 00", "1900-01-01T00:00:01Z"},
      {"datetimn 4", "6f 04 04 00 00 01 00", "1900-01-01T00:01:00Z"},
      {"datetimn bad size", "6f 08 05 00 00 00 00 00",
       "error: Invalid TDS stream: Invalid size for DATETIMENTYPE"},
      {"date min", "28 03 00 00 00", "0001-01-01T00:00:00Z"},
      {"date max", "28 03 da b9 37", "9999-12-31T00:00:00Z"},
      {"date bad size", "28 02 00 00", "error: Invalid TDS stream: Invalid size for DATENTYPE"},
      {"time 7", "29 07 05 07 1b 33 86 08", "0001-01-01T01:01:01.1234567Z"},
      {"time 0", "29 00 03 3d 00 00", "0001-01-01T00:01:01Z"},
      {"time bad scale", "29 08",
       "error: Invalid TDS stream: Invalid scale for TIME/DATETIME2/DATETIMEOFFSET type"},
      {"datetime2 3", "2a 03 07 43 dd 37 00 90 40 0b", "2020-01-01T01:01:01.123Z"},
      {"datetimeoffset +2h", "2b 00 08 00 00 00 90 40 0b 78 00", "2020-01-01T02:00:00+02:00"},
      {"datetimeoffset -1h", "2b 00 08 00 00 00 90 40 0b c4 ff", "2019-12-31T23:00:00-01:00"},
      {"datetime2 null", "2a 07 00", "NULL"},
      {"guid as received", "24 10 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f",
       "0x000102030405060708090a0b0c0d0e0f"},
      {"varchar cp1251", "a7 0a 00 " + kCyrillic + " 02 00 c0 41",
       "'\xD0\x90"
       "A'"},
      {"varchar sort id wins", "a7 0a 00 " + kLatinSort52 + " 01 00 c0", "'\xC3\x80'"},
      {"varchar cp932 pair", "a7 0a 00 " + kJapanese + " 03 00 82 a0 41",
       "'\xE3\x81\x82"
       "A'"},
      {"varchar cp932 lead at end", "a7 0a 00 " + kJapanese + " 02 00 41 82", "'A\xEF\xBF\xBD'"},
      {"varchar cp936", "a7 0a 00 " + kChinese + " 02 00 c4 e3", "'\xE4\xBD\xA0'"},
      {"varchar cp949", "a7 0a 00 " + kKorean + " 02 00 b0 a1", "'\xEA\xB0\x80'"},
      {"varchar cp950", "a7 0a 00 " + kBig5 + " 02 00 a4 40", "'\xE4\xB8\x80'"},
      {"char cp1253", "af 0a 00 " + kGreek + " 01 00 e1", "'\xCE\xB1'"},
      {"varchar no code page", "a7 0a 00 " + kHindi + " 01 00 c0", "'\xC0'"},
      {"varchar null", "a7 0a 00 " + kCyrillic + " ff ff", "NULL"},
      {"old varchar default 1252", "27 0a 01 80", "'\xE2\x82\xAC'"},
      {"nvarchar", "e7 0a 00 " + kCyrillic + " 04 00 68 00 69 00", "'hi'"},
      {"nchar surrogate pair", "ef 0a 00 " + kCyrillic + " 04 00 3d d8 00 de",
       "'\xF0\x9F\x98\x80'"},
      {"nvarchar odd", "e7 0a 00 " + kCyrillic + " 03 00 68 00 69",
       "error: Invalid TDS stream: Invalid UCS2 encoding: odd byte count 3"},
      {"nvarchar(max) chunks",
       "e7 ff ff " + kCyrillic +
           " fe ff ff ff ff ff ff ff 02 00 00 00 61 00 04 00 00 00 62 00 63 00 00 00 00 00",
       "'abc'"},
      {"nvarchar(max) known length",
       "e7 ff ff " + kCyrillic + " 02 00 00 00 00 00 00 00 02 00 00 00 61 00 00 00 00 00", "'a'"},
      {"nvarchar(max) null", "e7 ff ff " + kCyrillic + " ff ff ff ff ff ff ff ff", "NULL"},
      {"varchar(max) cp1251",
       "a7 ff ff " + kCyrillic + " fe ff ff ff ff ff ff ff 01 00 00 00 c0 00 00 00 00",
       "'\xD0\x90'"},
      {"plp truncated", "a5 ff ff fe ff ff ff ff ff ff ff 05 00 00 00 01 02",
       "error: Invalid TDS stream: Reading PLP type failed: EOF"},
      {"varbinary", "a5 08 00 03 00 01 02 03", "0x010203"},
      {"binary null", "ad 08 00 ff ff", "NULL"},
      {"varbinary(max)",
       "a5 ff ff fe ff ff ff ff ff ff ff 01 00 00 00 0a 01 00 00 00 0b 00 00 00 00", "0x0a0b"},
      {"old varbinary", "25 08 02 0a 0b", "0x0a0b"},
      {"text",
       "23 10 00 00 00 " + kCyrillic + " 01 02 00 74 00 31 00 10 000102030405060708090a0b0c0d0e0f" +
           " 00 00 00 00 00 00 00 00 02 00 00 00 c0 c1",
       "'\xD0\x90\xD0\x91'"},
      {"text null", "23 10 00 00 00 " + kCyrillic + " 00 00", "NULL"},
      {"ntext",
       "63 10 00 00 00 " + kCyrillic + " 00 01 aa 00 00 00 00 00 00 00 00 02 00 00 00 78 00",
       "'x'"},
      {"image", "22 10 00 00 00 00 01 aa 00 00 00 00 00 00 00 00 01 00 00 00 7f", "0x7f"},
      {"image null length", "22 10 00 00 00 00 01 aa 00 00 00 00 00 00 00 00 ff ff ff ff", "NULL"},
      {"xml", "f1 00 fe ff ff ff ff ff ff ff 04 00 00 00 3c 00 61 00 00 00 00 00", "'<a'"},
      {"xml with schema", "f1 01 01 64 00 01 73 00 01 00 63 00 ff ff ff ff ff ff ff ff", "NULL"},
      {"udt",
       "f0 ff ff 01 64 00 01 73 00 01 74 00 01 00 61 00 fe ff ff ff ff ff ff ff 01 00 00 00 99 00 "
       "00 00 00",
       "0x99"},
      {"variant int", "62 10 00 00 00 06 00 00 00 38 00 2a 00 00 00", "42"},
      {"variant null", "62 10 00 00 00 00 00 00 00", "NULL"},
      {"variant nvarchar", "62 10 00 00 00 0d 00 00 00 e7 07 " + kCyrillic + " 08 00 68 00 69 00",
       "'hi'"},
      {"variant varchar", "62 10 00 00 00 0a 00 00 00 a7 07 " + kCyrillic + " 08 00 c0",
       "'\xD0\x90'"},
      {"variant decimal", "62 10 00 00 00 09 00 00 00 6a 02 05 02 01 39 30 00 00",
       "0x3132332e3435"},
      {"variant real widened", "62 10 00 00 00 06 00 00 00 3b 00 00 00 c0 3f", "1.5"},
      {"variant datetime2", "62 10 00 00 00 09 00 00 00 2a 01 00 3d 00 00 90 40 0b",
       "2020-01-01T00:01:01Z"},
      {"variant varbinary", "62 10 00 00 00 06 00 00 00 a5 02 08 00 01 02", "0x0102"},
      {"variant bad base type", "62 10 00 00 00 03 00 00 00 22 00 00",
       "error: Invalid TDS stream: Invalid variant typeid"},
      {"unknown type", "01", "error: Invalid TDS stream: Invalid type 1"},
  };
  for (const auto& c : cases) {
    // All rows fail at the same EXPECT line, so the trace is what identifies the row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(testing::H(c.hex)), c.want);
  }
}

// DebugString prints 1.5 for all three float inputs, so the main table cannot tell their kinds
// apart. Only the fixed four-byte real stays kFloat32; the nullable form and a real inside a
// variant are widened to kFloat64.
TEST(TypeCodec, FloatKinds) {
  ValueKind kind{};
  Decode(H("3b 00 00 c0 3f"), &kind);
  EXPECT_EQ(kind, ValueKind::kFloat32);
  Decode(H("6d 04 04 00 00 c0 3f"), &kind);
  EXPECT_EQ(kind, ValueKind::kFloat64);
  Decode(H("62 10 00 00 00 06 00 00 00 3b 00 00 00 c0 3f"), &kind);
  EXPECT_EQ(kind, ValueKind::kFloat64);
  // Decimals are kept as their ASCII text in a bytes value, not converted to floating point, which
  // would lose digits.
  Decode(H("6a 11 05 02 05 01 39 30 00 00"), &kind);
  EXPECT_EQ(kind, ValueKind::kBytes);
}

TEST(TypeCodec, DateTimeTickRounding) {
  // ticks of 1/300 s -> milliseconds, halves rounded up
  const std::pair<int, const char*> cases[] = {
      {1, "1900-01-01T00:00:00.003Z"}, {2, "1900-01-01T00:00:00.007Z"},
      {3, "1900-01-01T00:00:00.01Z"},  {299, "1900-01-01T00:00:00.997Z"},
      {300, "1900-01-01T00:00:01Z"},   {25919999, "1900-01-01T23:59:59.997Z"},
  };
  for (auto [ticks, want] : cases) {
    SCOPED_TRACE(ticks);
    // The four zero bytes are the day count, which precedes the ticks, so each row falls on
    // 1900-01-01.
    EXPECT_EQ(Decode(Cat({H("3d 00 00 00 00"), testing::U32(ticks)})), want);
  }
}

// Guards the reuse of a Value across reads: the three-byte payload fits in the reserved 64, so the
// data pointer should change only if ReadValue swaps the string's storage instead of filling it.
TEST(TypeCodec, ValueReusesItsBuffer) {
  Value v;
  v.s.reserve(64);
  // Taken after reserve, which may itself move the storage.
  const char* before = v.s.data();
  MemoryTransport t(testing::Reply(H("a5 08 00 03 00 01 02 03")));
  PacketBuffer buf(&t, 4096);
  ASSERT_TRUE(buf.ReadNextPacket());
  auto ti = ReadTypeInfo(buf);
  // Has to be fatal, since the next line dereferences the result.
  ASSERT_TRUE(ti);
  ASSERT_TRUE(ReadValue(buf, *ti, v));
  EXPECT_EQ(v.s.data(), before);
}

// ---- parameters ----

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // Iterating as unsigned char keeps bytes from 0x80 up positive; with a signed char, c >> 4 would
  // be negative and index before the digit table.
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

// TYPE_INFO + value of a parameter, as hex.
std::string Encoded(const Param& p) {
  // Both writers append to the same string, giving the type info and the value back to back as
  // they are sent.
  std::string out;
  WriteTypeInfo(out, p.ti);
  WriteValue(out, p);
  return Hex(out);
}

// Builds a timestamp from a UTC date and nanoseconds since midnight UTC. The offset is in minutes
// and does not move the instant: 120 means the same moment shown at +02:00.
Timestamp At(int y, unsigned m, unsigned d, int64_t nanos, int16_t offset = 0) {
  return Timestamp::FromUtc(std::chrono::sys_days(std::chrono::year(y) / m / d), nanos, offset);
}

TEST(TypeCodecParams, MakeParamAndDecl) {
  struct P {
    const char* name;
    Value v;
    // Protocol version passed to MakeParam. It decides the timestamp type: the 7.2 row becomes
    // datetime, the 7.4 row datetimeoffset(7).
    uint32_t tds;
    std::string decl;
    std::string hex;
  };
  // Sizes on the wire count bytes while nvarchar declarations count UTF-16 units, so "hi" has size
  // 0400 but is declared nvarchar(2). Empty text and empty bytes switch to the max form, an
  // unknown length followed directly by the zero terminator. The datetime row is one second past
  // midnight, 300 ticks or 0x12c, hence 2c010000.
  const P cases[] = {
      {"null", Value::Null(), 0x74000004, "nvarchar(1)", "1f"},
      {"text", Value::Text("hi"), 0x74000004, "nvarchar(2)",
       "e70400"
       "0000000000"
       "0400"
       "68006900"},
      {"empty text is an empty PLP value", Value::Text(""), 0x74000004, "nvarchar(max)",
       "e7ffff"
       "0000000000"
       "feffffffffffffff"
       "00000000"},
      {"bytes", Value::Bytes("\x01\x02"), 0x74000004, "varbinary(2)",
       "a50200"
       "0200"
       "0102"},
      {"empty bytes", Value::Bytes(""), 0x74000004, "varbinary(max)",
       "a5ffff"
       "feffffffffffffff"
       "00000000"},
      {"int", Value::Int(-2), 0x74000004, "bigint",
       "2608"
       "08"
       "feffffffffffffff"},
      {"float", Value::Float64(2.5), 0x74000004, "float",
       "6d08"
       "08"
       "0000000000000440"},
      {"bool", Value::Bool(true), 0x74000004, "bit",
       "6801"
       "01"
       "01"},
      {"timestamp to TDS 7.2 is datetime", Value::Time(At(1900, 1, 1, 1000000000LL)), 0x72090002,
       "datetime",
       "6f08"
       "08"
       "00000000"
       "2c010000"},
      {"timestamp to TDS 7.4 is datetimeoffset(7)", Value::Time(At(2020, 1, 1, 0, 120)), 0x74000004,
       "datetimeoffset(7)",
       "2b07"
       "0a"
       "0000000000"
       "90400b"
       "7800"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakeParam(c.v, c.tds);
    ASSERT_TRUE(p) << p.error().message();
    // The declaration and the bytes come from the same type info, so this pair of checks also
    // shows that they agree.
    EXPECT_EQ(MakeDecl(p->ti), c.decl);
    EXPECT_EQ(Encoded(*p), c.hex);
  }
}

// Pins the switch to nvarchar(max) on both sides: 4000 characters take 8000 bytes (0x1f40) and
// still fit a sized type, while one more character needs 8002 and goes out chunked.
TEST(TypeCodecParams, TextLengthChoosesMax) {
  auto p4000 = MakeParam(Value::Text(std::string(4000, 'x')), 0x74000004);
  ASSERT_TRUE(p4000);
  EXPECT_EQ(MakeDecl(p4000->ti), "nvarchar(4000)");
  std::string out;
  WriteTypeInfo(out, p4000->ti);
  EXPECT_EQ(Hex(out), "e7401f0000000000");  // 8000 bytes
  auto p4001 = MakeParam(Value::Text(std::string(4001, 'x')), 0x74000004);
  ASSERT_TRUE(p4001);
  EXPECT_EQ(MakeDecl(p4001->ti), "nvarchar(max)");
  std::string enc;
  WriteTypeInfo(enc, p4001->ti);
  WriteValue(enc, *p4001);
  // ffff max size, collation, unknown-length PLP, one chunk of 8002 bytes, terminator
  EXPECT_EQ(Hex(enc.substr(0, 20)), "e7ffff0000000000feffffffffffffff421f0000");
  // The first 8 is one type byte, two size bytes and five collation bytes; then come the 8-byte
  // total length, the 4-byte chunk length, the data and the 4-byte terminator.
  EXPECT_EQ(enc.size(), 8u + 8 + 4 + 8002 + 4);
  EXPECT_EQ(Hex(enc.substr(enc.size() - 4)), "00000000");
}

// Float64 is the floating-point kind MakeParam accepts. A Float32 value comes back as an error
// result, not as an exception.
TEST(TypeCodecParams, UnknownKindIsRefused) {
  auto p = MakeParam(Value::Float32(1), 0x74000004);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "mssql: unknown type for float32");
}

// Null is spelled differently by type family: a sized nvarchar uses the two-byte length ffff, the
// max form eight ff bytes, and a nullable integer a zero length byte. Using the wrong form would
// make the receiver misread what follows.
TEST(TypeCodecParams, NullOfATypeUsesItsNullFraming) {
  Param p;
  p.ti.TypeId = kTypeNVarChar;
  p.ti.Size = 20;
  p.is_null = true;
  EXPECT_EQ(Encoded(p),
            "e71400"
            "0000000000"
            "ffff");
  // Size 0 stands for the max form and is written as ffff.
  p.ti.Size = 0;
  EXPECT_EQ(Encoded(p),
            "e7ffff"
            "0000000000"
            "ffffffffffffffff");
  // The same Param is reused, so is_null is still set from above.
  p.ti.TypeId = kTypeIntN;
  p.ti.Size = 8;
  EXPECT_EQ(Encoded(p),
            "2608"
            "00");
}

// A type the writer cannot express throws base::Fault, unlike the reading side, where bad input
// comes back as an error result. Size 256 does not fit the single size byte of this type.
TEST(TypeCodecParams, BadTypesAreFaults) {
  Param p;
  p.ti.TypeId = kTypeIntN;
  p.ti.Size = 256;
  std::string out;
  EXPECT_THROW(WriteTypeInfo(out, p.ti), base::Fault);
  p.ti.TypeId = 0x01;
  EXPECT_THROW(WriteTypeInfo(out, p.ti), base::Fault);
}

TEST(TypeCodecParams, DateTimeEncodingClamps) {
  struct D {
    const char* name;
    Timestamp t;
    std::string hex;
  };
  // Encoding truncates to whole ticks, whereas decoding rounds to milliseconds: 3333334 ns is just
  // over one tick and 3333333 ns just under. The date and time are taken in the timestamp's own
  // zone, so 23:00 UTC at +60 minutes lands on midnight of 1900-01-01. Below the range the result
  // is day -53690 (1753-01-01) at midnight, and the original five seconds are dropped.
  const D cases[] = {
      {"epoch", At(1900, 1, 1, 0),
       "00000000"
       "00000000"},
      {"truncated ticks", At(1900, 1, 1, 3333333),
       "00000000"
       "00000000"},  // 3.33 ms -> 0.99 tick
      {"one tick", At(1900, 1, 1, 3333334),
       "00000000"
       "01000000"},
      {"own zone", At(1899, 12, 31, 23LL * 3600 * 1000000000LL, 60),
       "00000000"
       "00000000"},
      {"below range", At(1700, 1, 1, 5000000000LL),
       "462effff"
       "00000000"},
      {"last day", At(9999, 12, 31, 0),
       "7f242d00"
       "00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EncodeDateTime(c.t, out);
    EXPECT_EQ(Hex(out), c.hex);
  }
  std::string over;
  // Past the upper end, the result is the last tick of the last day, not its midnight, so it stays
  // the largest encodable value.
  EncodeDateTime(At(10000, 1, 2, 0), over);
  EXPECT_EQ(Hex(over),
            "7f242d00"
            "ff818b01");  // 2958463 days, 25919999 ticks
}

// The layout is five bytes of 100 ns units, three bytes of days since 0001-01-01 and two bytes of
// offset. Unlike datetime, the time and date stay in UTC and the offset travels beside them. 100
// ns is therefore one unit, 0100000000.
TEST(TypeCodecParams, DateTimeOffsetEncodingClamps) {
  std::string out;
  EncodeDateTimeOffset7(At(1, 1, 1, 100), out);
  EXPECT_EQ(Hex(out),
            "0100000000"
            "000000"
            "0000");
  out.clear();
  EncodeDateTimeOffset7(At(10000, 1, 1, 5), out);
  // 86399.9999999 s in 100 ns units = 863999999999 = 0xc92a69bfff
  EXPECT_EQ(Hex(out),
            "ffbf692ac9"
            "dab937"
            "0000");
  out.clear();
  // Year 0 lies one day before the first encodable date, so date and time both clamp to zero. The
  // offset is kept: a6ff is -90 as a little-endian 16-bit integer.
  EncodeDateTimeOffset7(At(0, 12, 31, 5, -90), out);
  EXPECT_EQ(Hex(out),
            "0000000000"
            "000000"
            "a6ff");
}

}  // namespace
}  // namespace zi::tds
