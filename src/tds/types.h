// Type codec: TYPE_INFO and value framing of SQL Server columns, their
// decoding into plain values, and the encoding of parameters.
//
// Decoding reads from a PacketBuffer. ReadTypeInfo/ReadValue return Result
// and never throw; the ...Raw variants throw ReadFailure and are used by the
// token reader, which catches it once per response (see errors.h).
// Malformed input always becomes a StreamError ("Invalid TDS stream: ...").
//
// Values: one reusable Value per column, so a steady stream of rows costs no
// heap allocation once the strings have grown to their working size.
//
// Thread-safety: functions are reentrant; a Value or TypeInfo is owned by
// one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "tds/codepage.h"
#include "tds/packet.h"

namespace zi::tds {

enum TypeId : uint8_t {
  kTypeNull = 0x1F,
  kTypeInt1 = 0x30,
  kTypeBit = 0x32,
  kTypeInt2 = 0x34,
  kTypeInt4 = 0x38,
  kTypeDateTim4 = 0x3A,  // SMALLDATETIME
  kTypeFlt4 = 0x3B,      // REAL
  kTypeMoney = 0x3C,
  kTypeDateTime = 0x3D,
  kTypeFlt8 = 0x3E,    // FLOAT
  kTypeMoney4 = 0x7A,  // SMALLMONEY
  kTypeInt8 = 0x7F,
  kTypeGuid = 0x24,
  kTypeIntN = 0x26,
  kTypeDecimal = 0x37,
  kTypeNumeric = 0x3F,
  kTypeBitN = 0x68,
  kTypeDecimalN = 0x6A,
  kTypeNumericN = 0x6C,
  kTypeFltN = 0x6D,
  kTypeMoneyN = 0x6E,
  kTypeDateTimeN = 0x6F,
  kTypeDateN = 0x28,
  kTypeTimeN = 0x29,
  kTypeDateTime2N = 0x2A,
  kTypeDateTimeOffsetN = 0x2B,
  kTypeChar = 0x2F,
  kTypeVarChar = 0x27,
  kTypeBinary = 0x2D,
  kTypeVarBinary = 0x25,
  kTypeBigVarBin = 0xA5,
  kTypeBigVarChar = 0xA7,
  kTypeBigBinary = 0xAD,
  kTypeBigChar = 0xAF,
  kTypeNVarChar = 0xE7,
  kTypeNChar = 0xEF,
  kTypeXml = 0xF1,
  kTypeUdt = 0xF0,
  kTypeText = 0x23,
  kTypeImage = 0x22,
  kTypeNText = 0x63,
  kTypeVariant = 0x62,
};

// How a value of a type is framed on the wire.
enum class Framing : uint8_t {
  kNone,      // NULL type: no bytes, always null
  kFixed,     // exactly Size bytes
  kByteLen,   // 1-byte length, 0 = null
  kShortLen,  // 2-byte length, 0xFFFF = null
  kPlp,       // partially length-prefixed (max types, XML, UDT)
  kLongLen,   // text pointer, timestamp, 4-byte length (TEXT, NTEXT, IMAGE)
  kVariant,   // sql_variant
};

struct UdtInfo {
  std::string DBName, SchemaName, TypeName, AssemblyQualifiedName;
};
struct XmlInfo {
  uint8_t SchemaPresent = 0;
  std::string DBName, OwningSchema, XmlSchemaCollection;
};

struct TypeInfo {
  uint8_t TypeId = 0;
  uint32_t Size = 0;  // maximum length in bytes, or the fixed size
  uint8_t Scale = 0;
  uint8_t Prec = 0;
  cp::Collation Collation;
  UdtInfo Udt;
  XmlInfo Xml;
  Framing framing = Framing::kNone;
};

// A point in time that may lie anywhere in 0001..9999 (wider than
// base::Time), shown in a fixed zone: `day` and `nanos` are the UTC instant,
// `offset_minutes` the zone's offset (0 for UTC).
struct Timestamp {
  std::chrono::sys_days day{};
  int64_t nanos = 0;  // since the UTC midnight of `day`, 0 <= nanos < 86400e9
  int16_t offset_minutes = 0;

  // Builds one from days and nanoseconds that may overflow a day.
  static Timestamp FromUtc(std::chrono::sys_days day, int64_t nanos, int16_t offset_minutes = 0);
  static Timestamp FromTime(base::Time t, int16_t offset_minutes = 0);
  // The instant as base::Time; nullopt outside what it can hold (1678..2262).
  std::optional<base::Time> ToTime() const;
  // "2006-01-02T15:04:05.999999999+07:00" (RFC 3339, trailing zeros of the
  // fraction dropped, "Z" for a zero offset).
  std::string String() const;
  bool operator==(const Timestamp&) const = default;
};

enum class ValueKind : uint8_t {
  kNull,
  kInt64,
  kFloat32,
  kFloat64,
  kBool,
  kText,
  kBytes,
  kTimestamp
};

// One decoded column value. Decimal and money values are kBytes holding
// their decimal text (and `exact`, below).
struct Value {
  ValueKind kind = ValueKind::kNull;
  int64_t i = 0;
  double f = 0;  // kFloat64, and kFloat32 widened exactly
  bool b = false;
  std::string s;  // kText (UTF-8) and kBytes
  Timestamp ts;
  // The base type (TYPE_INFO id) of a sql_variant value; 0 for other columns.
  uint8_t variant_type = 0;
  // Decimal, numeric and money values also keep their exact amount, a
  // count of 10^-scale units, so numeric destinations need not parse `s`.
  bool exact = false;
  bool exact_negative = false;
  uint8_t exact_scale = 0;
  unsigned __int128 exact_units = 0;

  static Value Null() { return Value{}; }
  static Value Int(int64_t v) {
    Value x;
    x.kind = ValueKind::kInt64;
    x.i = v;
    return x;
  }
  static Value Float64(double v) {
    Value x;
    x.kind = ValueKind::kFloat64;
    x.f = v;
    return x;
  }
  static Value Float32(float v) {
    Value x;
    x.kind = ValueKind::kFloat32;
    x.f = v;
    return x;
  }
  static Value Bool(bool v) {
    Value x;
    x.kind = ValueKind::kBool;
    x.b = v;
    return x;
  }
  static Value Text(std::string_view v) {
    Value x;
    x.kind = ValueKind::kText;
    x.s = v;
    return x;
  }
  static Value Bytes(std::string_view v) {
    Value x;
    x.kind = ValueKind::kBytes;
    x.s = v;
    return x;
  }
  static Value Time(Timestamp v) {
    Value x;
    x.kind = ValueKind::kTimestamp;
    x.ts = v;
    return x;
  }

  bool IsNull() const { return kind == ValueKind::kNull; }
  // A short diagnostic rendering ("NULL", "42", "'text'", "0x0a0b", ...).
  std::string DebugString() const;
};

// --- decoding ---
base::Result<TypeInfo> ReadTypeInfo(PacketBuffer& r);
base::Result<void> ReadValue(PacketBuffer& r, const TypeInfo& ti, Value& out);
// Throwing forms for the token reader.
void ReadTypeInfoRaw(PacketBuffer& r, TypeInfo& ti);
void ReadValueRaw(PacketBuffer& r, const TypeInfo& ti, Value& out);

// Decodes a complete value body (the bytes after the length prefix) of a
// type into `out`. Throws ReadFailure on a malformed body.
void DecodeBody(const TypeInfo& ti, std::span<const uint8_t> body, Value& out);

// --- parameters ---
struct Param {
  std::string Name;   // "@name", or empty
  uint8_t Flags = 0;  // 0 for input
  TypeInfo ti;
  std::string buffer;  // value bytes
  bool is_null = false;
};

// The server TDS version from which timestamps go out as datetimeoffset(7).
inline constexpr uint32_t kVerTDS73 = 0x730A0003;

// Converts a value of the caller into a typed parameter. A kind without a
// parameter form is refused with "mssql: unknown type for <type>".
base::Result<Param> MakeParam(const Value& v, uint32_t server_tds_version);
// Declaration text of a parameter type, for the sp_executesql list.
std::string MakeDecl(const TypeInfo& ti);
// Appends TYPE_INFO of a parameter. Faults: "Invalid size for BYLELEN_TYPE"
// and "Invalid type" (programming errors: parameters are built by MakeParam).
void WriteTypeInfo(std::string& out, const TypeInfo& ti);
// Appends the framed value of a parameter.
void WriteValue(std::string& out, const Param& p);

// The wire encodings of timestamps for parameters (clamped to the ranges
// the server accepts).
void EncodeDateTime(const Timestamp& t, std::string& out);         // 8 bytes
void EncodeDateTimeOffset7(const Timestamp& t, std::string& out);  // 10 bytes

}  // namespace zi::tds
