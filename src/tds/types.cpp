/*
 * Converts between the wire form of SQL Server values and Value, in both directions. For results,
 * ReadTypeInfoRaw reads a column's type and picks its framing; ReadValueRaw follows that framing
 * to find null or the body's bytes, and DecodeBody turns the bytes into a Value by type id. For
 * parameters, MakeParam chooses a type and encodes the body, MakeDecl names that type in SQL, and
 * WriteTypeInfo and WriteValue put both on the wire. Type info must be read before its values,
 * since they can't be delimited without it. Long or split bodies pass through one scratch string
 * per thread.
 */
#include "tds/types.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "tds/decimal.h"
#include "tds/wire.h"

namespace zi::tds {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int64_t kNanosPerDay = 86400LL * 1000000000LL;
constexpr sys_days kDay1900 = sys_days(std::chrono::year(1900) / 1 / 1);
constexpr sys_days kDay0001 = sys_days(std::chrono::year(1) / 1 / 1);
// 9999-12-31 in days after 0001-01-01, and the datetime range in days after
// 1900-01-01 (1753-01-01 to 9999-12-31).
constexpr int64_t kLastDay = 3652058;
constexpr int64_t kFirstDateTimeDay = -53690;
constexpr int64_t kLastDateTimeDay = 2958463;

// Bytes of the time part of TIME/DATETIME2/DATETIMEOFFSET for a scale.
size_t TimeBytes(uint8_t scale) { return scale <= 2 ? 3 : scale <= 4 ? 4 : 5; }

// Used with 9 minus a scale to get the nanoseconds in one unit: scale 7 gives 100, scale 0 gives
// 1000000000.
int64_t Pow10(int n) {
  int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// The scale is a raw byte from the stream. It must pass here before TimeBytes or Pow10 use it,
// since 9 - scale would go negative for a scale such as 12 and Pow10 would then answer 1.
void CheckScale(uint8_t scale) {
  if (scale > 7) ThrowStreamError("Invalid scale for TIME/DATETIME2/DATETIMEOFFSET type");
}

// Consumes exactly five bytes, four for the LCID and flags and one for the sort id; WriteTypeInfo
// fills the same five with zeros.
void SetCollation(PacketBuffer& r, TypeInfo& ti) {
  ti.Collation.LcidAndFlags = r.U32();
  ti.Collation.SortId = r.Byte();
}

// Scratch space for value bodies, reused across values on a thread.
std::string& Scratch() {
  // The content lasts only until the next value on this thread that needs the string, so users
  // clear it first and decode out of it before returning.
  thread_local std::string s;
  return s;
}

// Borrows the string's memory: the span is invalid once the string is changed or grows.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The body is the time count, then three bytes of day number, then two bytes of offset, the last
// two parts only when asked for. Time and day are taken as UTC and the offset is merely stored
// with them. A value without a date gets 0001-01-01.
void DecodeTime(std::span<const uint8_t> b, uint8_t scale, Value& out, bool with_date,
                bool with_offset) {
  size_t tb = TimeBytes(scale);
  size_t need = tb + (with_date ? 3 : 0) + (with_offset ? 2 : 0);
  // The length must match exactly, since the fixed positions below depend on it: scale 7 with date
  // and offset needs 5 + 3 + 2 = 10 bytes.
  if (b.size() != need) {
    ThrowStreamError(
        fmt::format("Invalid size for TIME/DATETIME2/DATETIMEOFFSET type: {}", b.size()));
  }
  int64_t count = static_cast<int64_t>(GetUint(b, tb));
  // The count is in units of the scale: 3661 at scale 0 is 01:01:01. The product can't overflow
  // before the range check, as the largest case, three bytes at scale 0, is about 1.7e16.
  int64_t nanos = count * Pow10(9 - scale);
  if (nanos >= kNanosPerDay)
    ThrowStreamError(fmt::format("time of day {} outside its range", count));
  sys_days day = kDay0001;
  if (with_date) {
    // Three unsigned bytes can't be negative, so only the upper bound needs a test.
    int64_t d = static_cast<int64_t>(GetUint(b.subspan(tb), 3));
    if (d > kLastDay)
      ThrowStreamError(fmt::format("date {} days after 0001-01-01 outside its range", d));
    day += days(d);
  }
  int16_t offset = 0;
  if (with_offset) {
    // The cast to int16 restores the sign. The limit of 840 minutes is 14 hours either way.
    offset = static_cast<int16_t>(GetUint(b.subspan(tb + 3), 2));
    if (offset < -840 || offset > 840)
      ThrowStreamError(fmt::format("time zone offset {} minutes outside its range", offset));
  }
  out.kind = ValueKind::kTimestamp;
  out.ts = Timestamp::FromUtc(day, nanos, offset);
}

// Money is a signed count of ten-thousandths, so 12345 units mean 1.2345. The result is kept
// twice: as text in s, and as sign, scale and magnitude in the exact fields.
void DecodeMoney(std::span<const uint8_t> b, Value& out) {
  int64_t units;
  if (b.size() == 4) {
    // Going through int32 extends the sign: 0xFFFFFFFF becomes -1, not 4294967295.
    units = static_cast<int32_t>(GetUint(b, 4));
  } else if (b.size() == 8) {
    // The eight-byte form sends its high half first, so it can't be read as one 64-bit number.
    uint64_t hi = GetUint(b, 4);
    uint64_t lo = GetUint(b.subspan(4), 4);
    units = static_cast<int64_t>(hi << 32 | lo);
  } else {
    ThrowStreamError("Invalid size for MONEYNTYPE");
  }
  out.kind = ValueKind::kBytes;
  out.s.clear();
  bool neg = units < 0;
  // Negated in 128 bits because the smallest int64 has no positive counterpart in 64 bits.
  unsigned __int128 mag = neg ? static_cast<unsigned __int128>(-(static_cast<__int128>(units)))
                              : static_cast<unsigned __int128>(units);
  decimal::AppendScaled(out.s, neg, mag, 4);
  out.exact = true;
  out.exact_negative = neg;
  out.exact_scale = 4;
  out.exact_units = mag;
}

// Byte 0 is the sign (0 means negative) and the rest is the magnitude, lowest byte first. The
// bytes 01 39 30 with scale 2 give 0x3039 = 12345, that is 123.45. A body of the sign byte alone
// is zero.
void DecodeDecimal(std::span<const uint8_t> b, const TypeInfo& ti, Value& out) {
  // Sixteen magnitude bytes are the most that fit the 128-bit accumulator.
  if (b.empty() || b.size() > 17)
    ThrowStreamError(fmt::format("Invalid size for DECIMALNTYPE: {}", b.size()));
  unsigned __int128 m = 0;
  for (size_t i = b.size() - 1; i >= 1; --i) m = (m << 8) | b[i];
  unsigned __int128 limit = 1;
  // Builds 10^Prec, the first value with too many digits. The stop at 38 keeps it within 128 bits,
  // which hold 10^38 but not 10^39.
  for (int i = 0; i < ti.Prec && i < 38; ++i) limit *= 10;
  if (ti.Prec >= 1 && m >= limit)
    ThrowStreamError(fmt::format("decimal value has more digits than its precision {}", ti.Prec));
  out.kind = ValueKind::kBytes;
  out.s.clear();
  decimal::AppendScaled(out.s, b[0] == 0, m, ti.Scale);
  out.exact = true;
  // A zero magnitude isn't marked negative, whatever its sign byte says.
  out.exact_negative = b[0] == 0 && m != 0;
  out.exact_scale = ti.Scale;
  out.exact_units = m;
}

// Two four-byte fields: signed days from 1900-01-01, so earlier dates are negative, then the time
// of day in ticks of 1/300 second.
void DecodeDateTime8(std::span<const uint8_t> b, Value& out) {
  int32_t d = static_cast<int32_t>(GetUint(b, 4));
  uint32_t ticks = static_cast<uint32_t>(GetUint(b.subspan(4), 4));
  if (d < kFirstDateTimeDay || d > kLastDateTimeDay)
    ThrowStreamError(fmt::format("datetime {} days after 1900-01-01 outside its range", d));
  if (ticks >= 300u * 86400u)
    ThrowStreamError(fmt::format("datetime time of day {} outside its range", ticks));
  // Whole seconds are split off first so that only the remainder is rounded. 301 ticks give 1
  // second and remainder 1, which is (20 + 3) / 6 = 3 ms. The largest remainder, 299, gives 997
  // ms, so rounding can't carry into the next second.
  int64_t secs = ticks / 300;
  int64_t rem = ticks % 300;
  // round(rem / 0.3) with halves up, done in integers: (20 rem + 3) / 6.
  int64_t ms = (20 * rem + 3) / 6;
  int64_t nanos = secs * 1000000000LL + ms * 1000000LL;
  out.kind = ValueKind::kTimestamp;
  out.ts = Timestamp::FromUtc(kDay1900 + days(d), nanos);
}

// Unsigned days from 1900-01-01 and minutes of the day. Any 16-bit day count is a valid date here,
// so only the minutes are checked.
void DecodeDateTime4(std::span<const uint8_t> b, Value& out) {
  uint16_t d = static_cast<uint16_t>(GetUint(b, 2));
  uint16_t mins = static_cast<uint16_t>(GetUint(b.subspan(2), 2));
  if (mins >= 1440)
    ThrowStreamError(fmt::format("smalldatetime time of day {} minutes outside its range", mins));
  out.kind = ValueKind::kTimestamp;
  out.ts = Timestamp::FromUtc(kDay1900 + days(d), int64_t(mins) * 60 * 1000000000LL);
}

void DecodeText(const TypeInfo& ti, std::span<const uint8_t> b, Value& out) {
  out.kind = ValueKind::kText;
  // Cleared because the decoder appends, and a reused Value may still hold the text of an earlier
  // row.
  out.s.clear();
  cp::AppendDecoded(cp::CodePageOf(ti.Collation), b, out.s);
}

// The kind is set before the bytes are checked, so after a failure the Value is partly overwritten
// and must not be used.
void DecodeNText(std::span<const uint8_t> b, Value& out) {
  out.kind = ValueKind::kText;
  out.s.clear();
  if (!AppendUtf16LeAsUtf8(b, out.s)) {
    ThrowStreamError(fmt::format("Invalid UCS2 encoding: odd byte count {}", b.size()));
  }
}

void DecodeBinary(std::span<const uint8_t> b, Value& out) {
  out.kind = ValueKind::kBytes;
  // Copied, since the bytes may lie in the packet buffer or the scratch string, both of which are
  // reused.
  out.s.assign(reinterpret_cast<const char*>(b.data()), b.size());
}

// "64 MiB", "1 KiB" or "1000 bytes".
std::string SizeText(uint64_t n) {
  // Zero is excluded because it divides evenly and would read "0 MiB". 1572864 is no whole number
  // of MiB and prints as "1536 KiB".
  if (n != 0 && n % (1 << 20) == 0) return fmt::format("{} MiB", n >> 20);
  if (n != 0 && n % 1024 == 0) return fmt::format("{} KiB", n >> 10);
  return fmt::format("{} bytes", n);
}

// Refuses a value of `n` bytes above the cap before anything is read.
void CheckValueSize(const PacketBuffer& r, uint64_t n) {
  // A value of exactly the cap is still accepted.
  if (n > r.max_value_size()) {
    ThrowStreamError(fmt::format(
        "value of {} bytes is larger than the {} cap (connection string key \"max value size\")", n,
        SizeText(r.max_value_size())));
  }
}

// Two reserved values of the eight-byte total that starts a PLP body. WriteValue sends the same
// two as pairs of 32-bit halves, low half first.
constexpr uint64_t kPlpNull = 0xFFFFFFFFFFFFFFFFull;
constexpr uint64_t kPlpUnknownLength = 0xFFFFFFFFFFFFFFFEull;

// Reads a PLP body into `dst` (appended). Returns false for a null value.
bool ReadPlp(PacketBuffer& r, std::string& dst) {
  uint64_t total = 0;
  try {
    total = r.U64();
  } catch (const ReadFailure& f) {
    ThrowStreamError("Reading PLP type failed: " + f.error.message());
  }
  // After the total come chunks, each led by its four-byte length, until a length of zero. Null
  // has no chunks and no terminator, so nothing more may be read.
  if (total == kPlpNull) return false;
  if (total != kPlpUnknownLength) CheckValueSize(r, total);
  uint64_t got = 0;
  for (;;) {
    uint32_t chunk = 0;
    try {
      chunk = r.U32();
    } catch (const ReadFailure& f) {
      ThrowStreamError("Reading PLP type failed: " + f.error.message());
    }
    if (chunk == 0) break;
    // The sum is 64 bits wide, so chunk lengths can't wrap it. It is checked before the chunk is
    // read, which is what bounds memory when the total was not announced.
    got += chunk;
    CheckValueSize(r, got);
    // Stops before reading the excess chunk; the test after the loop reports it. With 10 bytes
    // announced and chunks of 6 and 6, got is 12 and the second chunk stays unread.
    if (total != kPlpUnknownLength && got > total) break;
    try {
      r.ReadAppend(dst, chunk);
    } catch (const ReadFailure& f) {
      ThrowStreamError("Reading PLP type failed: " + f.error.message());
    }
  }
  if (total != kPlpUnknownLength && got != total) {
    ThrowStreamError(fmt::format("PLP value announces {} bytes but its chunks {} {}", total,
                                 got > total ? "exceed that with" : "hold", got));
  }
  return true;
}

// Gives back the memory of an oversized value once it has been decoded.
struct ScratchShrink {
  // Runs on a normal return and when decoding throws. Swapping with a temporary frees the memory,
  // which clear() would not do.
  ~ScratchShrink() {
    std::string& s = Scratch();
    if (s.capacity() > kKeep) std::string().swap(s);
  }
  static constexpr size_t kKeep = 1 << 20;
};

// Reads a total length, a type id, the length of the type's properties, the properties, and the
// value in what remains. NVARCHAR "ab" has total 13 and 7 property bytes, so its value is 13 - 7 -
// 2 = 4 bytes. A total of zero is null.
void ReadVariant(PacketBuffer& r, Value& out) {
  uint32_t total = r.U32();
  if (total == 0) {
    out.kind = ValueKind::kNull;
    return;
  }
  // The total must cover the two bytes read next; otherwise total - 2 below would wrap to a huge
  // number.
  if (total < 2) ThrowStreamError("Invalid variant size");
  TypeInfo ti;
  ti.TypeId = r.Byte();
  uint8_t props = r.Byte();
  if (props > total - 2) ThrowStreamError("Invalid variant size");
  uint32_t value_len = total - props - 2;
  // Counts the property bytes understood for this type. Each case tests props first, so that props
  // - consumed can't wrap further down.
  size_t consumed = 0;
  switch (ti.TypeId) {
    case kTypeTimeN:
    case kTypeDateTime2N:
    case kTypeDateTimeOffsetN:
      if (props < 1) ThrowStreamError("Invalid variant size");
      ti.Scale = r.Byte();
      CheckScale(ti.Scale);
      consumed = 1;
      break;
    case kTypeDecimalN:
    case kTypeNumericN:
      if (props < 2) ThrowStreamError("Invalid variant size");
      ti.Prec = r.Byte();
      ti.Scale = r.Byte();
      consumed = 2;
      break;
    case kTypeBigVarBin:
    case kTypeBigBinary:
      if (props < 2) ThrowStreamError("Invalid variant size");
      // The declared maximum length is read only to move past it; the real length is value_len.
      r.U16();
      consumed = 2;
      break;
    case kTypeBigVarChar:
    case kTypeBigChar:
    case kTypeNVarChar:
    case kTypeNChar:
      if (props < 7) ThrowStreamError("Invalid variant size");
      SetCollation(r, ti);
      r.U16();
      consumed = 7;
      break;
    case kTypeGuid:
    case kTypeDateN:
    case kTypeInt1:
    case kTypeBit:
    case kTypeInt2:
    case kTypeInt4:
    case kTypeDateTim4:
    case kTypeFlt4:
    case kTypeMoney:
    case kTypeDateTime:
    case kTypeFlt8:
    case kTypeMoney4:
    case kTypeInt8:
      break;
    default:
      ThrowStreamError("Invalid variant typeid");
  }
  // Steps over extra property bytes so that the value starts at the right place.
  r.Skip(props - consumed);
  CheckValueSize(r, value_len);
  std::string& body = Scratch();
  body.clear();
  r.ReadAppend(body, value_len);
  ti.Size = value_len;
  // Recorded for callers, because the column's own type only says sql_variant.
  out.variant_type = ti.TypeId;
  // Handled apart because DecodeBody gives this type the kind kFloat32, while inside a variant it
  // is widened to kFloat64.
  if (ti.TypeId == kTypeFlt4) {
    if (value_len != 4) ThrowStreamError("Invalid size for FLTNTYPE");
    out.kind = ValueKind::kFloat64;
    out.f = std::bit_cast<float>(static_cast<uint32_t>(GetUint(AsBytes(body), 4)));
    return;
  }
  DecodeBody(ti, AsBytes(body), out);
}

// Fixed sizes of the fixed-length types.
int FixedSize(uint8_t id) {
  switch (id) {
    case kTypeNull:
      return 0;
    case kTypeInt1:
    case kTypeBit:
      return 1;
    case kTypeInt2:
      return 2;
    case kTypeInt4:
    case kTypeDateTim4:
    case kTypeFlt4:
    case kTypeMoney4:
      return 4;
    case kTypeMoney:
    case kTypeDateTime:
    case kTypeFlt8:
    case kTypeInt8:
      return 8;
    default:
      // Marks a type that isn't fixed. Callers test for >= 0, because 0 is a real size, that of
      // the NULL type.
      return -1;
  }
}

// Needed even for fixed types: a sql_variant states its own value length, so a four-byte type may
// arrive with another size, and the decoders index without further checks.
void CheckFixedSize(std::span<const uint8_t> b, size_t n) {
  if (b.size() != n)
    ThrowStreamError(fmt::format("Invalid size {} for a fixed-size type", b.size()));
}

}  // namespace

// ---- Timestamp ----

Timestamp Timestamp::FromUtc(sys_days day, int64_t nanos, int16_t offset_minutes) {
  // Accepts nanoseconds outside one day. Division truncates toward zero, so a negative remainder
  // is lifted by a day and the day count lowered: minus one hour gives carry 0, then 23:00 with
  // carry -1. Exact multiples need no lift. The offset is stored and not applied.
  int64_t carry = nanos / kNanosPerDay;
  nanos %= kNanosPerDay;
  if (nanos < 0) {
    nanos += kNanosPerDay;
    --carry;
  }
  Timestamp t;
  t.day = day + days(carry);
  t.nanos = nanos;
  t.offset_minutes = offset_minutes;
  return t;
}

Timestamp Timestamp::FromTime(base::Time t, int16_t offset_minutes) {
  // Floor, not truncation, so times before 1970 also leave a non-negative rest: 1969-12-31T23:00
  // is that day plus 23 hours.
  auto d = std::chrono::floor<days>(t);
  return FromUtc(sys_days(d), (t - d).count(), offset_minutes);
}

std::optional<base::Time> Timestamp::ToTime() const {
  // The offset plays no part, since day and nanos are already UTC. The limit is one day short of
  // the int64 reach, which leaves room for adding nanos.
  int64_t d = day.time_since_epoch().count();
  // int64 nanoseconds reach about 106751 days either side of 1970.
  if (d > 106750 || d < -106750) return std::nullopt;
  return base::Time(std::chrono::nanoseconds(d * kNanosPerDay + nanos));
}

// Prints the local reading followed by the offset: 05:08:09 UTC with offset 120 prints as
// 07:08:09+02:00. The shift may change the day, which FromUtc takes care of.
std::string Timestamp::String() const {
  Timestamp local = FromUtc(day, nanos + int64_t(offset_minutes) * 60 * 1000000000LL);
  std::chrono::year_month_day ymd(local.day);
  int64_t secs = local.nanos / 1000000000LL;
  int64_t frac = local.nanos % 1000000000LL;
  std::string s =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60);
  if (frac != 0) {
    // Nine digits keep leading zeros, and trailing ones are removed: 5000000 ns becomes ".005". As
    // frac isn't zero, the loop stops at a digit.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  if (offset_minutes == 0) {
    s += "Z";
  } else {
    // Made positive first because / and % would each carry the sign: -330 must print as -05:30.
    int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    s += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  }
  return s;
}

// Decimals have the kind kBytes too, so they appear here as the hex of their text characters.
std::string Value::DebugString() const {
  switch (kind) {
    case ValueKind::kNull:
      return "NULL";
    case ValueKind::kInt64:
      return std::to_string(i);
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return fmt::format("{}", f);
    case ValueKind::kBool:
      return b ? "true" : "false";
    case ValueKind::kText:
      return "'" + s + "'";
    case ValueKind::kBytes: {
      std::string h = "0x";
      for (unsigned char c : s) h += fmt::format("{:02x}", c);
      return h;
    }
    case ValueKind::kTimestamp:
      return ts.String();
  }
  return "?";
}

// ---- TYPE_INFO ----

void ReadTypeInfoRaw(PacketBuffer& r, TypeInfo& ti) {
  // Resets the fields first, so scale, collation or names of a previous type can't linger. The
  // framing set here is what ReadValueRaw goes by later.
  ti = TypeInfo{};
  ti.TypeId = r.Byte();
  int fixed = FixedSize(ti.TypeId);
  if (fixed >= 0) {
    ti.Size = static_cast<uint32_t>(fixed);
    ti.framing = fixed == 0 ? Framing::kNone : Framing::kFixed;
    return;
  }
  switch (ti.TypeId) {
    case kTypeGuid:
    case kTypeIntN:
    case kTypeBinary:
    case kTypeVarBinary:
    case kTypeChar:
    case kTypeVarChar:
    case kTypeBitN:
    case kTypeFltN:
    case kTypeMoneyN:
    case kTypeDateTimeN:
      // This is the declared maximum; each value brings its own length byte.
      ti.Size = r.Byte();
      ti.framing = Framing::kByteLen;
      // The old CHAR/VARCHAR types carry no collation; they use the default
      // (LCID 0, sort id 0 -> code page 1252).
      return;
    case kTypeDecimal:
    case kTypeNumeric:
    case kTypeDecimalN:
    case kTypeNumericN:
      ti.Size = r.Byte();
      ti.Prec = r.Byte();
      ti.Scale = r.Byte();
      // The bound of 38 keeps 10^Prec within the 128-bit arithmetic of DecodeDecimal.
      if (ti.Prec < 1 || ti.Prec > 38 || ti.Scale > ti.Prec) {
        ThrowStreamError(
            fmt::format("decimal precision {} and scale {} outside 1..38 with the "
                        "scale at most the precision",
                        ti.Prec, ti.Scale));
      }
      ti.framing = Framing::kByteLen;
      return;
    // DATE sends no size in its type info; the 3 is filled in here.
    case kTypeDateN:
      ti.Size = 3;
      ti.framing = Framing::kByteLen;
      return;
    case kTypeTimeN:
    case kTypeDateTime2N:
    case kTypeDateTimeOffsetN:
      ti.Scale = r.Byte();
      CheckScale(ti.Scale);
      // The size isn't sent but follows from the scale. Scale 7 gives 5 bytes for TIME, 8 with the
      // date and 10 with date and offset.
      ti.Size = static_cast<uint32_t>(TimeBytes(ti.Scale));
      if (ti.TypeId == kTypeDateTime2N) ti.Size += 3;
      if (ti.TypeId == kTypeDateTimeOffsetN) ti.Size += 5;
      ti.framing = Framing::kByteLen;
      return;
    case kTypeBigVarBin:
    case kTypeBigBinary:
      ti.Size = r.U16();
      // A declared size of 0xFFFF stands for a (max) column, whose values come in chunks instead
      // of with a two-byte length.
      ti.framing = ti.Size == 0xFFFF ? Framing::kPlp : Framing::kShortLen;
      return;
    case kTypeBigVarChar:
    case kTypeBigChar:
    case kTypeNVarChar:
    case kTypeNChar:
      ti.Size = r.U16();
      SetCollation(r, ti);
      ti.framing = ti.Size == 0xFFFF ? Framing::kPlp : Framing::kShortLen;
      return;
    case kTypeImage:
    case kTypeText:
    case kTypeNText: {
      ti.Size = r.U32();
      // IMAGE holds bytes, not text, and so has no collation in the stream.
      if (ti.TypeId != kTypeImage) SetCollation(r, ti);
      uint8_t parts = r.Byte();
      // The name parts are dropped but must be read to keep the stream aligned.
      for (uint8_t i = 0; i < parts; ++i) r.UsVarChar();
      ti.framing = Framing::kLongLen;
      return;
    }
    case kTypeVariant:
      ti.Size = r.U32();
      ti.framing = Framing::kVariant;
      return;
    case kTypeUdt:
      ti.Size = r.U16();
      ti.Udt.DBName = r.BVarChar();
      ti.Udt.SchemaName = r.BVarChar();
      ti.Udt.TypeName = r.BVarChar();
      ti.Udt.AssemblyQualifiedName = r.UsVarChar();
      ti.framing = Framing::kPlp;
      return;
    case kTypeXml:
      ti.Xml.SchemaPresent = r.Byte();
      if (ti.Xml.SchemaPresent == 1) {
        ti.Xml.DBName = r.BVarChar();
        ti.Xml.OwningSchema = r.BVarChar();
        ti.Xml.XmlSchemaCollection = r.UsVarChar();
      }
      ti.framing = Framing::kPlp;
      return;
    default:
      // An unknown type ends the reading, since its length can't be known and nothing after it
      // could be located.
      ThrowStreamError(fmt::format("Invalid type {}", ti.TypeId));
  }
}

// ---- values ----

void DecodeBody(const TypeInfo& ti, std::span<const uint8_t> b, Value& out) {
  // Expects the body of one non-null value. Only the money and decimal decoders set exact again,
  // so clearing it keeps a reused Value from showing an older number.
  out.exact = false;
  switch (ti.TypeId) {
    case kTypeInt1:
      CheckFixedSize(b, 1);
      out.kind = ValueKind::kInt64;
      // The one-byte integer is unsigned, 0 to 255; the wider ones are cast to a signed type of
      // their width so that the sign survives.
      out.i = b[0];
      return;
    case kTypeInt2:
      CheckFixedSize(b, 2);
      out.kind = ValueKind::kInt64;
      out.i = static_cast<int16_t>(GetUint(b, 2));
      return;
    case kTypeInt4:
      CheckFixedSize(b, 4);
      out.kind = ValueKind::kInt64;
      out.i = static_cast<int32_t>(GetUint(b, 4));
      return;
    case kTypeInt8:
      CheckFixedSize(b, 8);
      out.kind = ValueKind::kInt64;
      out.i = static_cast<int64_t>(GetUint(b, 8));
      return;
    case kTypeIntN:
      out.kind = ValueKind::kInt64;
      // The body's length picks the width, because INTN covers all four integer sizes.
      switch (b.size()) {
        case 1:
          out.i = b[0];
          return;
        case 2:
          out.i = static_cast<int16_t>(GetUint(b, 2));
          return;
        case 4:
          out.i = static_cast<int32_t>(GetUint(b, 4));
          return;
        case 8:
          out.i = static_cast<int64_t>(GetUint(b, 8));
          return;
        default:
          ThrowStreamError(fmt::format("Invalid size for INTNTYPE: {}", b.size()));
      }
    case kTypeBit:
      CheckFixedSize(b, 1);
      out.kind = ValueKind::kBool;
      out.b = b[0] != 0;
      return;
    case kTypeBitN:
      if (b.size() != 1) ThrowStreamError("Invalid size for BITNTYPE");
      out.kind = ValueKind::kBool;
      out.b = b[0] != 0;
      return;
    case kTypeFlt4:
      CheckFixedSize(b, 4);
      out.kind = ValueKind::kFloat32;
      out.f = std::bit_cast<float>(static_cast<uint32_t>(GetUint(b, 4)));
      return;
    case kTypeFlt8:
      CheckFixedSize(b, 8);
      out.kind = ValueKind::kFloat64;
      out.f = std::bit_cast<double>(GetUint(b, 8));
      return;
    case kTypeFltN:
      // A four-byte FLTN is widened to kFloat64, unlike kTypeFlt4 above. This matters when a value
      // is sent back, as MakeParam refuses kFloat32.
      out.kind = ValueKind::kFloat64;
      if (b.size() == 4) {
        out.f = std::bit_cast<float>(static_cast<uint32_t>(GetUint(b, 4)));
      } else if (b.size() == 8) {
        out.f = std::bit_cast<double>(GetUint(b, 8));
      } else {
        ThrowStreamError("Invalid size for FLTNTYPE");
      }
      return;
    case kTypeMoney:
      CheckFixedSize(b, 8);
      DecodeMoney(b, out);
      return;
    case kTypeMoney4:
      CheckFixedSize(b, 4);
      DecodeMoney(b, out);
      return;
    case kTypeMoneyN:
      DecodeMoney(b, out);
      return;
    case kTypeDecimal:
    case kTypeNumeric:
    case kTypeDecimalN:
    case kTypeNumericN:
      DecodeDecimal(b, ti, out);
      return;
    case kTypeDateTime:
      CheckFixedSize(b, 8);
      DecodeDateTime8(b, out);
      return;
    case kTypeDateTim4:
      CheckFixedSize(b, 4);
      DecodeDateTime4(b, out);
      return;
    case kTypeDateTimeN:
      if (b.size() == 8) {
        DecodeDateTime8(b, out);
      } else if (b.size() == 4) {
        DecodeDateTime4(b, out);
      } else {
        ThrowStreamError("Invalid size for DATETIMENTYPE");
      }
      return;
    case kTypeDateN: {
      if (b.size() != 3) ThrowStreamError("Invalid size for DATENTYPE");
      int64_t d = static_cast<int64_t>(GetUint(b, 3));
      if (d > kLastDay)
        ThrowStreamError(fmt::format("date {} days after 0001-01-01 outside its range", d));
      out.kind = ValueKind::kTimestamp;
      out.ts = Timestamp::FromUtc(kDay0001 + days(d), 0);
      return;
    }
    case kTypeTimeN:
      // Checked again because the TypeInfo passed in need not have come through ReadTypeInfoRaw.
      CheckScale(ti.Scale);
      DecodeTime(b, ti.Scale, out, false, false);
      return;
    case kTypeDateTime2N:
      CheckScale(ti.Scale);
      DecodeTime(b, ti.Scale, out, true, false);
      return;
    case kTypeDateTimeOffsetN:
      CheckScale(ti.Scale);
      DecodeTime(b, ti.Scale, out, true, true);
      return;
    case kTypeChar:
    case kTypeVarChar:
    case kTypeBigChar:
    case kTypeBigVarChar:
    case kTypeText:
      DecodeText(ti, b, out);
      return;
    case kTypeNChar:
    case kTypeNVarChar:
    case kTypeNText:
    case kTypeXml:
      DecodeNText(b, out);
      return;
    case kTypeBinary:
    case kTypeVarBinary:
    case kTypeBigBinary:
    case kTypeBigVarBin:
    case kTypeImage:
    case kTypeUdt:
    // A GUID keeps its wire byte order; turning it into the usual text is left to the caller.
    case kTypeGuid:
      DecodeBinary(b, out);
      return;
    default:
      ThrowStreamError("Invalid typeid");
  }
}

// Consumes one whole value, null included, so the stream then stands at the next column. If it
// throws, the stream may stand inside the value and out may be half written.
void ReadValueRaw(PacketBuffer& r, const TypeInfo& ti, Value& out) {
  // Repeated here because the null paths return without reaching DecodeBody.
  out.exact = false;
  switch (ti.framing) {
    case Framing::kNone:
      out.kind = ValueKind::kNull;
      return;
    case Framing::kFixed: {
      uint8_t buf[8];
      if (ti.Size > sizeof buf) ThrowStreamError("Invalid typeid");
      const uint8_t* p = r.TryView(ti.Size);
      // The value isn't available in one piece, so it is gathered into the local buffer, which
      // holds the largest fixed size.
      if (p == nullptr) {
        r.ReadFull(buf, ti.Size);
        p = buf;
      }
      DecodeBody(ti, std::span<const uint8_t>(p, ti.Size), out);
      return;
    }
    case Framing::kByteLen: {
      uint8_t n = r.Byte();
      // In this framing length zero means null, so an empty value can't be told from it.
      if (n == 0) {
        out.kind = ValueKind::kNull;
        return;
      }
      // Only texts and binaries are compared with the declared maximum here; the number, date and
      // time decoders test the length themselves.
      const bool text_or_binary = ti.TypeId == kTypeBinary || ti.TypeId == kTypeVarBinary ||
                                  ti.TypeId == kTypeChar || ti.TypeId == kTypeVarChar;
      if (text_or_binary && n > ti.Size) {
        ThrowStreamError(
            fmt::format("value of {} bytes is longer than its declared maximum of {}", n, ti.Size));
      }
      // Decoded in place when the packet holds the whole value: copying a
      // few bytes costs more than decoding them.
      if (const uint8_t* p = r.TryView(n)) {
        DecodeBody(ti, std::span<const uint8_t>(p, n), out);
        return;
      }
      // A length byte can't exceed 255, so this buffer is large enough for any value.
      uint8_t buf[255];
      r.ReadFull(buf, n);
      DecodeBody(ti, std::span<const uint8_t>(buf, n), out);
      return;
    }
    case Framing::kShortLen: {
      uint16_t n = r.U16();
      // Null has its own marker here, so length zero is an empty value.
      if (n == 0xFFFF) {
        out.kind = ValueKind::kNull;
        return;
      }
      if (n > ti.Size) {
        ThrowStreamError(
            fmt::format("value of {} bytes is longer than its declared maximum of {}", n, ti.Size));
      }
      if (const uint8_t* p = r.TryView(n)) {
        DecodeBody(ti, std::span<const uint8_t>(p, n), out);
        return;
      }
      // At most 65534 bytes land here, well below ScratchShrink's limit, so no shrinking is
      // needed.
      std::string& body = Scratch();
      body.clear();
      r.ReadAppend(body, n);
      DecodeBody(ti, AsBytes(body), out);
      return;
    }
    case Framing::kPlp: {
      // Its destructor runs on leaving the block, after DecodeBody has finished with the scratch
      // bytes.
      ScratchShrink shrink;
      std::string& body = Scratch();
      body.clear();
      if (!ReadPlp(r, body)) {
        out.kind = ValueKind::kNull;
        return;
      }
      DecodeBody(ti, AsBytes(body), out);
      return;
    }
    case Framing::kLongLen: {
      // A text pointer comes first, and its length of zero means null with nothing following. The
      // pointer and the timestamp have no use here and are skipped.
      uint8_t ptr_len = r.Byte();
      if (ptr_len == 0) {
        out.kind = ValueKind::kNull;
        return;
      }
      r.Skip(ptr_len);
      r.Skip(8);  // text timestamp
      int32_t n = static_cast<int32_t>(r.U32());
      if (n == -1) {
        out.kind = ValueKind::kNull;
        return;
      }
      // Tested while still signed; the conversion to unsigned below would turn a negative length
      // into a huge one.
      if (n < 0) ThrowStreamError(fmt::format("Invalid length {} for TEXT/NTEXT/IMAGE value", n));
      CheckValueSize(r, static_cast<uint64_t>(n));
      ScratchShrink shrink;
      std::string& body = Scratch();
      body.clear();
      r.ReadAppend(body, static_cast<size_t>(n));
      DecodeBody(ti, AsBytes(body), out);
      return;
    }
    case Framing::kVariant:
      // Reset first because a null variant returns before any type id is stored.
      out.variant_type = 0;
      ReadVariant(r, out);
      return;
  }
}

// Turns the exception used by the raw reader into a Result, for callers that don't catch
// ReadFailure.
base::Result<TypeInfo> ReadTypeInfo(PacketBuffer& r) {
  TypeInfo ti;
  try {
    ReadTypeInfoRaw(r, ti);
  } catch (const ReadFailure& f) {
    return std::unexpected(f.error);
  }
  return ti;
}

// On an error out may already be partly overwritten, so its content counts only on success.
base::Result<void> ReadValue(PacketBuffer& r, const TypeInfo& ti, Value& out) {
  try {
    ReadValueRaw(r, ti, out);
  } catch (const ReadFailure& f) {
    return std::unexpected(f.error);
  }
  return {};
}

// ---- parameters ----

void EncodeDateTime(const Timestamp& t, std::string& out) {
  // This type has no room for an offset, so the local reading is sent and the offset is lost.
  Timestamp local =
      Timestamp::FromUtc(t.day, t.nanos + int64_t(t.offset_minutes) * 60 * 1000000000LL);
  int64_t d = (local.day - kDay1900).count();
  int64_t ticks;
  // Dates outside the type's range are clamped: earlier ones to 1753-01-01 at midnight, later ones
  // to the last tick of 9999-12-31, 300 * 86400 - 1 = 25919999.
  if (d < -53690) {
    d = -53690;
    ticks = 0;
  } else if (d > 2958463) {
    d = 2958463;
    ticks = 25919999;
  } else {
    int64_t secs = local.nanos / 1000000000LL;
    int64_t ns = local.nanos % 1000000000LL;
    // Parts of a tick are dropped: 0.5 s gives 150. The fraction yields at most 299, so it can't
    // spill into the next second.
    ticks = secs * 300 + ns * 300 / 1000000000LL;
  }
  uint32_t dd = static_cast<uint32_t>(static_cast<int32_t>(d));
  uint32_t tt = static_cast<uint32_t>(ticks);
  PutU32(out, dd);
  PutU32(out, tt);
}

// Writes UTC time, UTC day and offset, in the order DecodeTime reads them; unlike EncodeDateTime
// it does not shift to local time. The result is the 10 bytes that MakeParam declares.
void EncodeDateTimeOffset7(const Timestamp& t, std::string& out) {
  int64_t d = (t.day - kDay0001).count();
  int64_t nanos = t.nanos;
  if (d > 3652058) {
    d = 3652058;
    // The last unit the type can hold, 23:59:59.9999999.
    nanos = 86399LL * 1000000000LL + 999999900LL;
  } else if (d < 0) {
    d = 0;
    nanos = 0;
  }
  // Scale 7 counts units of 100 ns, so one second is 10000000 and anything finer is dropped. A
  // full day stays below 2^40 and fits five bytes.
  uint64_t units = static_cast<uint64_t>(nanos / 100);
  PutUint(out, units, 5);
  PutUint(out, static_cast<uint64_t>(d), 3);
  PutU16(out, static_cast<uint16_t>(t.offset_minutes));
}

base::Result<Param> MakeParam(const Value& v, uint32_t server_tds_version) {
  Param p;
  switch (v.kind) {
    case ValueKind::kNull:
      // A plain null carries no type of its own; MakeDecl declares it as nvarchar(1), and
      // WriteValue adds no bytes for it.
      p.ti.TypeId = kTypeNull;
      p.ti.framing = Framing::kNone;
      p.is_null = true;
      return p;
    case ValueKind::kText:
      p.ti.TypeId = kTypeNVarChar;
      AppendUtf8AsUtf16Le(v.s, p.buffer);
      // Size counts UTF-16 bytes, not characters: "ab" gives 4, which MakeDecl halves to
      // nvarchar(2).
      p.ti.Size = static_cast<uint32_t>(p.buffer.size());
      // The same condition as in UsesPlp, which the writers consult instead of this field; the two
      // must stay in step.
      p.ti.framing = p.ti.Size == 0 || p.ti.Size > 8000 ? Framing::kPlp : Framing::kShortLen;
      return p;
    case ValueKind::kBytes:
      p.ti.TypeId = kTypeBigVarBin;
      p.buffer = v.s;
      p.ti.Size = static_cast<uint32_t>(p.buffer.size());
      p.ti.framing = p.ti.Size == 0 || p.ti.Size > 8000 ? Framing::kPlp : Framing::kShortLen;
      return p;
    case ValueKind::kInt64: {
      p.ti.TypeId = kTypeIntN;
      p.ti.Size = 8;
      p.ti.framing = Framing::kByteLen;
      uint64_t u = static_cast<uint64_t>(v.i);
      PutU64(p.buffer, u);
      return p;
    }
    case ValueKind::kFloat64: {
      p.ti.TypeId = kTypeFltN;
      p.ti.Size = 8;
      p.ti.framing = Framing::kByteLen;
      PutU64(p.buffer, std::bit_cast<uint64_t>(v.f));
      return p;
    }
    case ValueKind::kBool:
      p.ti.TypeId = kTypeBitN;
      p.ti.Size = 1;
      p.ti.framing = Framing::kByteLen;
      p.buffer.push_back(v.b ? 1 : 0);
      return p;
    case ValueKind::kTimestamp:
      // Older protocol versions have no DATETIMEOFFSET, so the value falls back to DATETIME with
      // its narrower range and coarser ticks.
      if (server_tds_version >= kVerTDS73) {
        p.ti.TypeId = kTypeDateTimeOffsetN;
        p.ti.Scale = 7;
        p.ti.Size = 10;
        p.ti.framing = Framing::kByteLen;
        EncodeDateTimeOffset7(v.ts, p.buffer);
      } else {
        p.ti.TypeId = kTypeDateTimeN;
        p.ti.Size = 8;
        p.ti.framing = Framing::kByteLen;
        EncodeDateTime(v.ts, p.buffer);
      }
      return p;
    // Single-precision values are refused as parameters, so callers must pass a kFloat64.
    case ValueKind::kFloat32:
      break;
  }
  return base::Fail("mssql: unknown type for float32", base::ErrorKind::kInvalidArgument);
}

std::string MakeDecl(const TypeInfo& ti) {
  auto var = [&](const char* name, uint32_t n) {
    // Matches UsesPlp: a size sent in chunks must also be declared as (max). A size of 3 gives
    // "varbinary(3)".
    if (n == 0 || n > 8000 || n == 0xFFFF) return fmt::format("{}(max)", name);
    return fmt::format("{}({})", name, n);
  };
  switch (ti.TypeId) {
    case kTypeNull:
      return "nvarchar(1)";
    case kTypeInt1:
      return "tinyint";
    case kTypeInt2:
      return "smallint";
    case kTypeInt4:
      return "int";
    case kTypeInt8:
      return "bigint";
    case kTypeIntN:
      switch (ti.Size) {
        case 1:
          return "tinyint";
        case 2:
          return "smallint";
        case 4:
          return "int";
        default:
          return "bigint";
      }
    case kTypeBit:
    case kTypeBitN:
      return "bit";
    case kTypeFlt4:
      return "real";
    case kTypeFlt8:
      return "float";
    case kTypeFltN:
      return ti.Size == 4 ? "real" : "float";
    case kTypeMoney4:
      return "smallmoney";
    case kTypeMoney:
      return "money";
    case kTypeMoneyN:
      return ti.Size == 4 ? "smallmoney" : "money";
    case kTypeDateTim4:
      return "smalldatetime";
    case kTypeDateTime:
      return "datetime";
    case kTypeDateTimeN:
      return ti.Size == 4 ? "smalldatetime" : "datetime";
    case kTypeDateN:
      return "date";
    case kTypeTimeN:
      return fmt::format("time({})", ti.Scale);
    case kTypeDateTime2N:
      return fmt::format("datetime2({})", ti.Scale);
    case kTypeDateTimeOffsetN:
      return fmt::format("datetimeoffset({})", ti.Scale);
    case kTypeDecimal:
    case kTypeDecimalN:
      return fmt::format("decimal({}, {})", ti.Prec, ti.Scale);
    case kTypeNumeric:
    case kTypeNumericN:
      return fmt::format("numeric({}, {})", ti.Prec, ti.Scale);
    case kTypeGuid:
      return "uniqueidentifier";
    case kTypeNVarChar:
      if (ti.Size == 0 || ti.Size > 8000) return "nvarchar(max)";
      // The length in SQL counts two-byte units, while Size counts bytes.
      return fmt::format("nvarchar({})", ti.Size / 2);
    case kTypeNChar:
      return fmt::format("nchar({})", ti.Size / 2);
    case kTypeBigVarChar:
      return var("varchar", ti.Size);
    case kTypeBigChar:
      return fmt::format("char({})", ti.Size);
    case kTypeBigVarBin:
      return var("varbinary", ti.Size);
    case kTypeBigBinary:
      return fmt::format("binary({})", ti.Size);
    case kTypeXml:
      return "xml";
    case kTypeText:
      return "text";
    case kTypeNText:
      return "ntext";
    case kTypeImage:
      return "image";
    case kTypeVariant:
      return "sql_variant";
    default:
      // Reached for types without a declaration here, such as UDT or the old CHAR and VARCHAR.
      throw base::Fault(fmt::format("not implemented makeDecl for type {:#x}", ti.TypeId));
  }
}

namespace {

bool IsShortLenType(uint8_t id) {
  switch (id) {
    case kTypeBigVarBin:
    case kTypeBigVarChar:
    case kTypeBigBinary:
    case kTypeBigChar:
    case kTypeNVarChar:
    case kTypeNChar:
    case kTypeUdt:
    case kTypeXml:
      return true;
    default:
      return false;
  }
}

// DATE and the time types are left out because their type info has no size byte, although
// WriteValue gives their values a length byte all the same.
bool IsByteLenType(uint8_t id) {
  switch (id) {
    case kTypeGuid:
    case kTypeIntN:
    case kTypeDecimal:
    case kTypeNumeric:
    case kTypeBitN:
    case kTypeDecimalN:
    case kTypeNumericN:
    case kTypeFltN:
    case kTypeMoneyN:
    case kTypeDateTimeN:
    case kTypeChar:
    case kTypeVarChar:
    case kTypeBinary:
    case kTypeVarBinary:
      return true;
    default:
      return false;
  }
}

// WriteTypeInfo and WriteValue both ask this, so the announced size and the form of the body
// agree.
bool UsesPlp(const TypeInfo& ti) { return ti.Size == 0 || ti.Size > 8000; }

}  // namespace

void WriteTypeInfo(std::string& out, const TypeInfo& ti) {
  out.push_back(static_cast<char>(ti.TypeId));
  // For fixed types the id alone says everything, the NULL type included.
  if (FixedSize(ti.TypeId) >= 0) return;
  if (IsByteLenType(ti.TypeId)) {
    // The size goes out as a single byte and would be cut off silently otherwise.
    if (ti.Size >= 256) throw base::Fault("Invalid size for BYLELEN_TYPE");
    out.push_back(static_cast<char>(ti.Size));
    if (ti.TypeId == kTypeDecimal || ti.TypeId == kTypeNumeric || ti.TypeId == kTypeDecimalN ||
        ti.TypeId == kTypeNumericN) {
      out.push_back(static_cast<char>(ti.Prec));
      out.push_back(static_cast<char>(ti.Scale));
    }
    return;
  }
  if (ti.TypeId == kTypeTimeN || ti.TypeId == kTypeDateTime2N ||
      ti.TypeId == kTypeDateTimeOffsetN) {
    out.push_back(static_cast<char>(ti.Scale));
    return;
  }
  if (ti.TypeId == kTypeDateN) return;
  if (IsShortLenType(ti.TypeId)) {
    PutU16(out, UsesPlp(ti) ? 0xFFFF : static_cast<uint16_t>(ti.Size));
    if (ti.TypeId == kTypeBigVarChar || ti.TypeId == kTypeBigChar || ti.TypeId == kTypeNVarChar ||
        ti.TypeId == kTypeNChar) {
      // An all-zero collation, the five bytes that SetCollation reads on the other side.
      out.append(5, '\0');
    }
    if (ti.TypeId == kTypeXml) out.push_back(0);
    return;
  }
  throw base::Fault("Invalid type");
}

// Must follow WriteTypeInfo for the same TypeInfo, because the layout used here is the one
// announced there. It is chosen from the type id and Size, not from the framing field.
void WriteValue(std::string& out, const Param& p) {
  const TypeInfo& ti = p.ti;
  if (FixedSize(ti.TypeId) >= 0) {
    out += p.buffer;
    return;
  }
  if (IsShortLenType(ti.TypeId)) {
    if (!UsesPlp(ti)) {
      if (p.is_null) {
        PutU16(out, 0xFFFF);
        return;
      }
      PutU16(out, static_cast<uint16_t>(p.buffer.size()));
      out += p.buffer;
      return;
    }
    if (p.is_null) {
      // Two equal halves make the eight-byte null marker kPlpNull.
      PutU32(out, 0xFFFFFFFF);
      PutU32(out, 0xFFFFFFFF);
      return;
    }
    // Low half first, this is kPlpUnknownLength: the length isn't announced, and the reader goes
    // by the chunks up to the terminator.
    PutU32(out, 0xFFFFFFFE);
    PutU32(out, 0xFFFFFFFF);
    // An empty value is the terminator alone: a zero-length data chunk
    // would itself end the value and leave four stray bytes behind.
    if (!p.buffer.empty()) {
      PutU32(out, static_cast<uint32_t>(p.buffer.size()));
      out += p.buffer;
    }
    // The zero length that ends the chunks. An empty value is thus 12 bytes, the eight-byte marker
    // and these four.
    PutU32(out, 0);
    return;
  }
  // Byte-length framing (also DATE/TIME/DATETIME2/DATETIMEOFFSET).
  if (p.is_null) {
    // Length zero means null in this framing, as ReadValueRaw also takes it.
    out.push_back(0);
    return;
  }
  if (p.buffer.size() > 255) throw base::Fault("Invalid size for BYLELEN_TYPE");
  out.push_back(static_cast<char>(p.buffer.size()));
  out += p.buffer;
}

}  // namespace zi::tds
