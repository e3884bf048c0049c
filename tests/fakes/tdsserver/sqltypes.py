"""SQL Server column types: TYPE_INFO and value encodings of MS-TDS (server side),
and decoding of the RPC parameter values clients send.

A column type is written in scenarios the way T-SQL spells it ("int",
"varchar(20)", "nvarchar(max)", "decimal(18,4)", "datetime2(3)", ...)."""

import datetime as dt
import decimal
import re
import struct
import uuid

# Type codes (MS-TDS 2.2.5.4).
NULLTYPE = 0x1F
INT1, BIT, INT2, INT4, INT8 = 0x30, 0x32, 0x34, 0x38, 0x7F
DATETIM4, FLT4, MONEY, DATETIME, FLT8, MONEY4 = 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x7A
GUIDTYPE, INTN, BITN, FLTN, MONEYN, DATETIMN = 0x24, 0x26, 0x68, 0x6D, 0x6E, 0x6F
DECIMALN, NUMERICN = 0x6A, 0x6C
DATEN, TIMEN, DATETIME2N, DATETIMEOFFSETN = 0x28, 0x29, 0x2A, 0x2B
BIGVARBIN, BIGVARCHR, BIGBINARY, BIGCHAR = 0xA5, 0xA7, 0xAD, 0xAF
NVARCHAR, NCHAR = 0xE7, 0xEF
TEXT, NTEXT, IMAGE = 0x23, 0x63, 0x22
SSVARIANT, XML, UDT = 0x62, 0xF1, 0xF0
# Short-length types of older TDS versions, still valid in TDS 7.4 results.
CHARTYPE, VARCHARTYPE, BINARYTYPE, VARBINARYTYPE, DECIMALTYPE, NUMERICTYPE = 0x2F, 0x27, 0x2D, 0x25, 0x37, 0x3F
LEGACY_TEXT = {CHARTYPE: "legacy_char", VARCHARTYPE: "legacy_varchar", BINARYTYPE: "legacy_binary",
               VARBINARYTYPE: "legacy_varbinary"}

PLP_NULL = 0xFFFFFFFFFFFFFFFF
PLP_UNKNOWN = 0xFFFFFFFFFFFFFFFE

EPOCH_1900 = dt.date(1900, 1, 1)
EPOCH_0001 = dt.date(1, 1, 1)


class ScenarioError(ValueError):
    """A scenario that cannot be served; the message names the bad value."""


# ---------------------------------------------------------------------------
# Collations


# Code page by sort id, then by LCID, for non-Unicode text.
_SORT_CP = {}
for _ids, _cp in (
        ((30, 31, 32, 33, 34), 437), ((40, 41, 42, 44, 49) + tuple(range(55, 62)), 850),
        (tuple(range(50, 55)) + tuple(range(71, 76)) + tuple(range(183, 187)) + tuple(range(210, 218)), 1252),
        (tuple(range(80, 97)), 1250), (tuple(range(104, 109)), 1251), ((112, 113, 114, 121, 124), 1253),
        ((128, 129, 130), 1254), ((136, 137, 138), 1255), ((144, 145, 146), 1256), (tuple(range(152, 161)), 1257),
        ((192, 193, 200), 932), ((194, 195, 201), 949), ((196, 197, 202), 950), ((198, 199, 203), 936),
        ((204, 205, 206), 874)):
    for _i in _ids:
        _SORT_CP[_i] = _cp

_LCID_CP = {}
for _ids, _cp in (
        ((18, 1042), 949), ((30, 1054), 874),
        ((1025, 1056, 1065, 2049, 3073, 4097, 5121, 6145, 7169, 8193, 9217, 10241, 11265, 12289, 13313,
          14337, 15361, 16385), 1256),
        ((1026, 1049, 1058, 1059, 1071, 1087, 1092, 2074, 2092, 3098), 1251),
        ((1028, 3076, 5124, 31748, 197636), 950),
        ((1029, 1038, 1045, 1048, 1050, 1051, 1052, 1060, 4174, 66574), 1250),
        ((1032,), 1253), ((1037,), 1255), ((1041, 66577), 932), ((1055, 1068, 1091), 1254),
        ((1061, 1062, 1063, 2087), 1257), ((1066,), 1258), ((2052, 4100, 133124), 936)):
    for _i in _ids:
        _LCID_CP[_i] = _cp


class Collation:
    """The 5-byte TDS collation: LCID (20 bits), comparison flags (8 bits),
    version (4 bits), then the SQL sort id."""

    def __init__(self, lcid, flags=0x0D, version=0, sort_id=0):
        self.lcid = lcid
        self.flags = flags
        self.version = version
        self.sort_id = sort_id

    def to_bytes(self):
        info = (self.lcid & 0xFFFFF) | ((self.flags & 0xFF) << 20) | ((self.version & 0xF) << 28)
        return struct.pack("<IB", info, self.sort_id)

    @property
    def codepage(self):
        if self.sort_id in _SORT_CP:
            return _SORT_CP[self.sort_id]
        return _LCID_CP.get(self.lcid, 1252)

    def encode(self, text):
        try:
            return text.encode("cp%d" % self.codepage)
        except UnicodeEncodeError as e:
            raise ScenarioError("text %r cannot be written in code page %d: %s" % (text, self.codepage, e))


# Named collations a scenario can use; flags 0x0D = case, accent-kana-width insensitive bits
# as SQL Server sets them for *_CI_AS.
NAMED_COLLATIONS = {
    "SQL_Latin1_General_CP1_CI_AS": Collation(0x0409, 0x0D, 0, 52),
    "Latin1_General_CI_AS": Collation(0x0409, 0x0D, 0, 0),
    "Cyrillic_General_CI_AS": Collation(0x0419, 0x0D, 0, 0),
    "Japanese_CI_AS": Collation(0x0411, 0x0D, 0, 0),
    "Polish_CI_AS": Collation(0x0415, 0x0D, 0, 0),
    "cp1252": Collation(0x0409, 0x0D, 0, 52),
    "cp1251": Collation(0x0419, 0x0D, 0, 0),
    "cp932": Collation(0x0411, 0x0D, 0, 0),
    "cp1250": Collation(0x0415, 0x0D, 0, 0),
}

DEFAULT_COLLATION = NAMED_COLLATIONS["SQL_Latin1_General_CP1_CI_AS"]


def collation_from(spec):
    if spec is None:
        return DEFAULT_COLLATION
    if isinstance(spec, str):
        if spec not in NAMED_COLLATIONS:
            raise ScenarioError("unknown collation %r (known: %s)" % (spec, ", ".join(sorted(NAMED_COLLATIONS))))
        return NAMED_COLLATIONS[spec]
    if isinstance(spec, dict):
        return Collation(int(spec.get("lcid", 0x0409)), int(spec.get("flags", 0x0D)), int(spec.get("version", 0)),
                         int(spec.get("sort_id", 0)))
    raise ScenarioError("collation must be a name or an object, not %r" % (spec,))


# ---------------------------------------------------------------------------
# Value helpers


def parse_datetime(v, what):
    """ISO 8601 text (with an optional offset) or a datetime to an aware or
    naive datetime plus extra 100-ns ticks beyond microseconds (0-9)."""
    if isinstance(v, dt.datetime):
        return v, 0
    if not isinstance(v, str):
        raise ScenarioError("%s: expected an ISO date/time text, got %r" % (what, v))
    m = re.fullmatch(r"(\d{4}-\d{2}-\d{2})(?:[T ](\d{2}:\d{2}(?::\d{2})?)(?:\.(\d{1,7}))?)?(Z|[+-]\d{2}:\d{2})?", v.strip())
    if not m:
        raise ScenarioError("%s: %r is not an ISO date/time" % (what, v))
    date_s, time_s, frac, tz = m.groups()
    frac = (frac or "").ljust(7, "0")
    base = dt.datetime.fromisoformat(date_s + "T" + (time_s or "00:00:00"))
    base = base.replace(microsecond=int(frac[:6]))
    extra = int(frac[6])
    if tz:
        if tz == "Z":
            base = base.replace(tzinfo=dt.timezone.utc)
        else:
            sign = 1 if tz[0] == "+" else -1
            base = base.replace(tzinfo=dt.timezone(sign * dt.timedelta(hours=int(tz[1:3]), minutes=int(tz[4:6]))))
    return base, extra


def parse_time(v, what):
    if isinstance(v, dt.time):
        return v, 0
    m = re.fullmatch(r"(\d{2}):(\d{2})(?::(\d{2}))?(?:\.(\d{1,7}))?", str(v).strip())
    if not m:
        raise ScenarioError("%s: %r is not a time of day" % (what, v))
    frac = (m.group(4) or "").ljust(7, "0")
    return dt.time(int(m.group(1)), int(m.group(2)), int(m.group(3) or 0), int(frac[:6])), int(frac[6])


def _ticks_of_day(t, extra):
    """100-ns ticks since midnight."""
    return ((t.hour * 3600 + t.minute * 60 + t.second) * 1000000 + t.microsecond) * 10 + extra


def _scaled_time_bytes(ticks100ns, scale):
    value = ticks100ns // (10 ** (7 - scale))
    return value.to_bytes(time_len(scale), "little")


def time_len(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


def to_bytes_value(v, what):
    if isinstance(v, (bytes, bytearray)):
        return bytes(v)
    if isinstance(v, dict) and "hex" in v:
        return bytes.fromhex(v["hex"])
    if isinstance(v, str):
        if v.startswith("0x") or v.startswith("0X"):
            return bytes.fromhex(v[2:])
        return v.encode("utf-8")
    raise ScenarioError("%s: expected bytes (\"0x...\" or {\"hex\": ...}), got %r" % (what, v))


def to_decimal(v, what):
    try:
        return decimal.Decimal(str(v)) if not isinstance(v, decimal.Decimal) else v
    except decimal.InvalidOperation:
        raise ScenarioError("%s: %r is not a number" % (what, v))


def guid_bytes(v, what):
    if isinstance(v, (bytes, bytearray)) and len(v) == 16:
        return bytes(v)
    try:
        return uuid.UUID(str(v)).bytes_le
    except ValueError:
        raise ScenarioError("%s: %r is not a GUID" % (what, v))


def decimal_precision_len(prec):
    return 5 if prec <= 9 else 9 if prec <= 19 else 13 if prec <= 28 else 17


# 38 digits and a scale do not fit the default 28-digit context.
WIDE = decimal.Context(prec=80)


def encode_decimal_value(d, prec, scale, what):
    """1-byte length, sign, magnitude (little-endian)."""
    q = d.scaleb(scale, WIDE).to_integral_value(rounding=decimal.ROUND_HALF_UP, context=WIDE)
    mag = abs(int(q))
    if mag >= 10 ** prec:
        raise ScenarioError("%s: %s does not fit decimal(%d,%d)" % (what, d, prec, scale))
    n = decimal_precision_len(prec)
    return bytes([n, 0 if q < 0 else 1]) + mag.to_bytes(n - 1, "little")


def encode_money8(d):
    units = int(d.scaleb(4, WIDE).to_integral_value(rounding=decimal.ROUND_HALF_UP, context=WIDE))
    if not -2**63 <= units < 2**63:
        raise ScenarioError("%s does not fit money" % d)
    u = units & 0xFFFFFFFFFFFFFFFF
    return struct.pack("<II", u >> 32, u & 0xFFFFFFFF)


def datetime_bytes(v, what):
    t, extra = parse_datetime(v, what)
    if t.tzinfo is not None:
        t = t.replace(tzinfo=None)
    days = (t.date() - EPOCH_1900).days
    ns = ((t.hour * 3600 + t.minute * 60 + t.second) * 1000000 + t.microsecond) * 1000 + extra * 100
    ticks = round(ns * 300 / 1e9)
    if ticks >= 300 * 86400:
        days, ticks = days + 1, 0
    return struct.pack("<iI", days, ticks)


def smalldatetime_bytes(v, what):
    t, _ = parse_datetime(v, what)
    days = (t.date() - EPOCH_1900).days
    minutes = t.hour * 60 + t.minute + (1 if t.second >= 30 else 0)
    if not 0 <= days <= 65535:
        raise ScenarioError("%s: %r is out of the smalldatetime range" % (what, v))
    return struct.pack("<HH", days, minutes)


def date3(d):
    return (d - EPOCH_0001).days.to_bytes(3, "little")


# ---------------------------------------------------------------------------
# Column types


class SqlType:
    """One column type: knows its TYPE_INFO and how to encode a value."""

    def __init__(self, name, code, nullable=True, size=0, prec=0, scale=0, collation=None, plp=False,
                 chunk=4000, udt=None):
        self.udt = udt
        self.name = name
        self.code = code
        self.nullable = nullable
        self.size = size
        self.prec = prec
        self.scale = scale
        self.collation = collation
        self.plp = plp
        self.chunk = chunk

    # TYPE_INFO as written in COLMETADATA (without UserType and Flags).
    def type_info(self):
        c = self.code
        if c in (INT1, BIT, INT2, INT4, INT8, DATETIM4, FLT4, MONEY, DATETIME, FLT8, MONEY4):
            return bytes([c])
        if c in (INTN, BITN, FLTN, MONEYN, DATETIMN, GUIDTYPE):
            return bytes([c, self.size])
        if c in (DECIMALN, NUMERICN, DECIMALTYPE, NUMERICTYPE):
            return bytes([c, decimal_precision_len(self.prec), self.prec, self.scale])
        if c in LEGACY_TEXT:
            return bytes([c, self.size])
        if c == UDT:
            out = struct.pack("<BH", c, 0xFFFF)
            for part in self.udt[:3]:
                raw = part.encode("utf-16-le")
                out += bytes([len(raw) // 2]) + raw
            raw = self.udt[3].encode("utf-16-le")
            return out + struct.pack("<H", len(raw) // 2) + raw
        if c == DATEN:
            return bytes([c])
        if c in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
            return bytes([c, self.scale])
        if c in (BIGVARBIN, BIGBINARY):
            return struct.pack("<BH", c, 0xFFFF if self.plp else self.size)
        if c in (BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR):
            return struct.pack("<BH", c, 0xFFFF if self.plp else self.size) + self.collation.to_bytes()
        if c in (TEXT, NTEXT, IMAGE):
            max_len = {TEXT: 0x7FFFFFFF, NTEXT: 0x7FFFFFFE, IMAGE: 0x7FFFFFFF}[c]
            out = struct.pack("<BI", c, max_len)
            if c != IMAGE:
                out += self.collation.to_bytes()
            table = "dbo.t"  # a one-part table name, as the server reports for a base table column
            out += b"\x01" + struct.pack("<H", len(table)) + table.encode("utf-16-le")
            return out
        if c == XML:
            return bytes([c, 0])
        if c == SSVARIANT:
            return struct.pack("<BI", c, 8016)
        raise AssertionError("no TYPE_INFO for type %r" % self.name)

    # Encoded value as it appears in a ROW/NBCROW.
    def encode(self, v, what):
        c = self.code
        if v is None:
            if not self.nullable:
                raise ScenarioError("%s: NULL in a NOT NULL %s column" % (what, self.name))
            return self.null_bytes()
        try:
            return self._encode(v, what)
        except ScenarioError:
            raise
        except (TypeError, ValueError, OverflowError, struct.error) as e:
            raise ScenarioError("%s: value %r does not fit %s: %s" % (what, v, self.name, e))

    def null_bytes(self):
        c = self.code
        if self.plp:
            return struct.pack("<Q", PLP_NULL)
        if c in (BIGVARBIN, BIGBINARY, BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR):
            return b"\xff\xff"
        if c in (TEXT, NTEXT, IMAGE):
            return b"\x00"
        if c == SSVARIANT:
            return b"\x00\x00\x00\x00"
        return b"\x00"

    def _encode(self, v, what):
        c = self.code
        if c == INT1:
            return struct.pack("<B", int(v))
        if c == INT2:
            return struct.pack("<h", int(v))
        if c == INT4:
            return struct.pack("<i", int(v))
        if c == INT8:
            return struct.pack("<q", int(v))
        if c == BIT:
            return b"\x01" if v else b"\x00"
        if c == INTN:
            fmt = {1: "<B", 2: "<h", 4: "<i", 8: "<q"}[self.size]
            return bytes([self.size]) + struct.pack(fmt, int(v))
        if c == BITN:
            return b"\x01\x01" if v else b"\x01\x00"
        if c == FLT8:
            return struct.pack("<d", float(v))
        if c == FLT4:
            return struct.pack("<f", float(v))
        if c == FLTN:
            return bytes([self.size]) + struct.pack("<d" if self.size == 8 else "<f", float(v))
        if c in (MONEY, MONEY4, MONEYN):
            d = to_decimal(v, what)
            if (c == MONEYN and self.size == 4) or c == MONEY4:
                raw = struct.pack("<i", int(d.scaleb(4, WIDE).to_integral_value(rounding=decimal.ROUND_HALF_UP,
                                                                                  context=WIDE)))
            else:
                raw = encode_money8(d)
            return raw if c != MONEYN else bytes([len(raw)]) + raw
        if c in (DECIMALN, NUMERICN, DECIMALTYPE, NUMERICTYPE):
            return encode_decimal_value(to_decimal(v, what), self.prec, self.scale, what)
        if c in LEGACY_TEXT:
            data = to_bytes_value(v, what) if c in (BINARYTYPE, VARBINARYTYPE) else self.collation.encode(str(v))
            if c in (CHARTYPE, BINARYTYPE):
                data = data.ljust(self.size, b" " if c == CHARTYPE else b"\x00")
            if not 1 <= len(data) <= self.size:
                # a zero length is NULL in these types, so an empty value cannot be sent
                raise ScenarioError("%s: value %r does not fit %s (1 to %d bytes)" % (what, v, self.name, self.size))
            return bytes([len(data)]) + data
        if c == UDT:
            return plp_bytes(to_bytes_value(v, what), self.chunk)
        if c in (DATETIME, DATETIM4, DATETIMN):
            raw = datetime_bytes(v, what) if (c == DATETIME or (c == DATETIMN and self.size == 8)) \
                else smalldatetime_bytes(v, what)
            return raw if c != DATETIMN else bytes([len(raw)]) + raw
        if c == DATEN:
            t, _ = parse_datetime(v, what)
            return b"\x03" + date3(t.date())
        if c == TIMEN:
            t, extra = parse_time(v, what)
            raw = _scaled_time_bytes(_ticks_of_day(t, extra), self.scale)
            return bytes([len(raw)]) + raw
        if c == DATETIME2N:
            t, extra = parse_datetime(v, what)
            raw = _scaled_time_bytes(_ticks_of_day(t.time(), extra), self.scale) + date3(t.date())
            return bytes([len(raw)]) + raw
        if c == DATETIMEOFFSETN:
            t, extra = parse_datetime(v, what)
            if t.tzinfo is None:
                t = t.replace(tzinfo=dt.timezone.utc)
            offset = int(t.utcoffset().total_seconds() // 60)
            u = t.astimezone(dt.timezone.utc).replace(tzinfo=None)
            raw = _scaled_time_bytes(_ticks_of_day(u.time(), extra), self.scale) + date3(u.date()) + \
                struct.pack("<h", offset)
            return bytes([len(raw)]) + raw
        if c == GUIDTYPE:
            return b"\x10" + guid_bytes(v, what)
        if c in (BIGVARBIN, BIGBINARY, IMAGE):
            data = to_bytes_value(v, what)
        elif c in (BIGVARCHR, BIGCHAR, TEXT):
            data = self.collation.encode(str(v))
        elif c in (NVARCHAR, NCHAR, NTEXT, XML):
            data = str(v).encode("utf-16-le")
        elif c == SSVARIANT:
            return encode_variant(v, what)
        else:
            raise AssertionError(self.name)
        if c in (BIGBINARY, BIGCHAR, NCHAR) and not self.plp:
            pad = b"\x00" if c == BIGBINARY else " ".encode("utf-16-le") if c == NCHAR else b" "
            if len(data) > self.size:
                raise ScenarioError("%s: value %r is longer than %s" % (what, v, self.name))
            data = data + pad * ((self.size - len(data)) // len(pad))
        if c in (TEXT, NTEXT, IMAGE):
            # text pointer (16 bytes), timestamp (8 bytes), then the data
            return b"\x10" + b"\x01" * 16 + b"\x00" * 8 + struct.pack("<i", len(data)) + data
        if self.plp or c == XML:
            return plp_bytes(data, self.chunk)
        if len(data) > self.size:
            raise ScenarioError("%s: value of %d bytes is longer than %s" % (what, len(data), self.name))
        return struct.pack("<H", len(data)) + data


def plp_bytes(data, chunk):
    out = [struct.pack("<Q", len(data))]
    chunk = max(1, chunk)
    for off in range(0, len(data), chunk):
        part = data[off:off + chunk]
        out.append(struct.pack("<I", len(part)))
        out.append(part)
    out.append(b"\x00\x00\x00\x00")
    return b"".join(out)


def encode_variant(v, what):
    """sql_variant: {"type": "<sql type>", "value": ...}. Only fixed-width and
    short types may be carried, as the server does."""
    if not isinstance(v, dict) or "type" not in v or "value" not in v:
        raise ScenarioError("%s: a sql_variant value is {\"type\": ..., \"value\": ...}, not %r" % (what, v))
    inner = parse_type(v["type"], nullable=True)
    value = v["value"]
    c = inner.code
    props = b""
    if c == INTN:
        base = {1: INT1, 2: INT2, 4: INT4, 8: INT8}[inner.size]
        data = SqlType("", base, False)._encode(value, what)
    elif c == BITN:
        base, data = BIT, (b"\x01" if value else b"\x00")
    elif c == FLTN:
        base = FLT8 if inner.size == 8 else FLT4
        data = SqlType("", base, False)._encode(value, what)
    elif c == MONEYN:
        base = MONEY if inner.size == 8 else MONEY4
        data = SqlType("", base, False)._encode(value, what)
    elif c == DATETIMN:
        base = DATETIME if inner.size == 8 else DATETIM4
        data = SqlType("", base, False)._encode(value, what)
    elif c in (DECIMALN, NUMERICN):
        base, props = c, bytes([inner.prec, inner.scale])
        data = encode_decimal_value(to_decimal(value, what), inner.prec, inner.scale, what)[1:]
    elif c in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        base, props = c, bytes([inner.scale])
        data = inner._encode(value, what)[1:]
    elif c in (DATEN, GUIDTYPE):
        base, data = c, inner._encode(value, what)[1:]
    elif c in (BIGVARBIN, BIGBINARY):
        base, props = c, struct.pack("<H", inner.size)
        data = to_bytes_value(value, what)
    elif c in (BIGVARCHR, BIGCHAR):
        base, props = c, inner.collation.to_bytes() + struct.pack("<H", inner.size)
        data = inner.collation.encode(str(value))
    elif c in (NVARCHAR, NCHAR):
        base, props = c, inner.collation.to_bytes() + struct.pack("<H", inner.size)
        data = str(value).encode("utf-16-le")
    else:
        raise ScenarioError("%s: type %s cannot be carried in a sql_variant" % (what, v["type"]))
    body = bytes([base, len(props)]) + props + data
    return struct.pack("<I", len(body)) + body


_TYPE_RE = re.compile(r"\s*([a-z0-9_]+)\s*(?:\(\s*(max|\d+)\s*(?:,\s*(\d+)\s*)?\))?\s*(not\s+null)?\s*", re.I)


def parse_type(spec, nullable=True, collation=None, chunk=4000):
    """Parse a T-SQL type name into a SqlType. A NOT NULL integer, bit, float,
    money or datetime column uses the fixed-length type codes."""
    m = _TYPE_RE.fullmatch(spec or "")
    if not m:
        raise ScenarioError("cannot parse column type %r" % (spec,))
    base = m.group(1).lower()
    arg1, arg2 = m.group(2), m.group(3)
    if m.group(4):
        nullable = False
    is_max = arg1 is not None and arg1.lower() == "max"
    n = int(arg1) if arg1 is not None and not is_max else None
    coll = collation_from(collation)
    fixed = not nullable

    def mk(code, **kw):
        return SqlType(spec, code, nullable, chunk=chunk, **kw)

    ints = {"tinyint": (1, INT1), "smallint": (2, INT2), "int": (4, INT4), "bigint": (8, INT8)}
    if base in ints:
        size, fcode = ints[base]
        return mk(fcode, size=size) if fixed else mk(INTN, size=size)
    if base == "bit":
        return mk(BIT, size=1) if fixed else mk(BITN, size=1)
    if base == "float":
        return mk(FLT8, size=8) if fixed else mk(FLTN, size=8)
    if base == "real":
        return mk(FLT4, size=4) if fixed else mk(FLTN, size=4)
    if base == "money":
        return mk(MONEY, size=8) if fixed else mk(MONEYN, size=8)
    if base == "smallmoney":
        return mk(MONEY4, size=4) if fixed else mk(MONEYN, size=4)
    if base == "datetime":
        return mk(DATETIME, size=8) if fixed else mk(DATETIMN, size=8)
    if base == "smalldatetime":
        return mk(DATETIM4, size=4) if fixed else mk(DATETIMN, size=4)
    if base in ("decimal", "numeric"):
        prec = n if n is not None else 18
        scale = int(arg2) if arg2 is not None else 0
        if not 1 <= prec <= 38 or not 0 <= scale <= prec:
            raise ScenarioError("bad precision or scale in %r" % spec)
        return mk(DECIMALN if base == "decimal" else NUMERICN, prec=prec, scale=scale)
    if base == "date":
        return mk(DATEN, size=3)
    if base in ("time", "datetime2", "datetimeoffset"):
        scale = n if n is not None else 7
        if not 0 <= scale <= 7:
            raise ScenarioError("bad scale in %r" % spec)
        return mk({"time": TIMEN, "datetime2": DATETIME2N, "datetimeoffset": DATETIMEOFFSETN}[base], scale=scale)
    if base == "uniqueidentifier":
        return mk(GUIDTYPE, size=16)
    if base in ("varchar", "char", "nvarchar", "nchar", "varbinary", "binary"):
        unicode = base.startswith("n")
        if is_max and base in ("char", "nchar", "binary"):
            raise ScenarioError("%s cannot be (max) in %r" % (base, spec))
        length = n if n is not None else 1
        limit = 4000 if unicode else 8000
        if not is_max and not 1 <= length <= limit:
            raise ScenarioError("length %d out of range in %r" % (length, spec))
        size = length * 2 if unicode else length
        code = {"varchar": BIGVARCHR, "char": BIGCHAR, "nvarchar": NVARCHAR, "nchar": NCHAR,
                "varbinary": BIGVARBIN, "binary": BIGBINARY}[base]
        return mk(code, size=0 if is_max else size, plp=is_max, collation=None if "binary" in base else coll)
    if base in ("text", "ntext", "image"):
        return mk({"text": TEXT, "ntext": NTEXT, "image": IMAGE}[base], collation=coll)
    if base == "xml":
        return mk(XML)
    if base in ("legacy_char", "legacy_varchar", "legacy_binary", "legacy_varbinary"):
        length = n if n is not None else 1
        if is_max or not 1 <= length <= 255:
            raise ScenarioError("length must be 1 to 255 in %r" % spec)
        code = {v: k for k, v in LEGACY_TEXT.items()}[base]
        return mk(code, size=length, collation=coll if "char" in base else None)
    if base in ("legacy_decimal", "legacy_numeric"):
        prec = n if n is not None else 18
        scale = int(arg2) if arg2 is not None else 0
        if not 1 <= prec <= 38 or not 0 <= scale <= prec:
            raise ScenarioError("bad precision or scale in %r" % spec)
        return mk(DECIMALTYPE if base == "legacy_decimal" else NUMERICTYPE, prec=prec, scale=scale)
    if base == "hierarchyid":
        # The one CLR type SQL Server answers with in system views.
        return mk(UDT, plp=True, udt=("master", "sys", "hierarchyid",
                                      "Microsoft.SqlServer.Types.SqlHierarchyId, Microsoft.SqlServer.Types, "
                                      "Version=11.0.0.0, Culture=neutral, PublicKeyToken=89845dcd8080cc91"))
    if base == "sql_variant":
        return mk(SSVARIANT)
    raise ScenarioError("unsupported column type %r" % (spec,))


# ---------------------------------------------------------------------------
# Decoding of RPC parameters (the types a client sends)


class Reader:
    def __init__(self, data, pos=0):
        self.data = data
        self.pos = pos

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ProtocolError("message ends inside a field (wanted %d bytes at offset %d of %d)"
                                % (n, self.pos, len(self.data)))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def bvarchar(self):
        n = self.u8()
        return self.take(2 * n).decode("utf-16-le")

    def usvarchar(self):
        n = self.u16()
        return self.take(2 * n).decode("utf-16-le")

    def at_end(self):
        return self.pos >= len(self.data)


class ProtocolError(Exception):
    """The client sent something MS-TDS does not allow."""


def read_plp(r):
    total = r.u64()
    if total == PLP_NULL:
        return None
    parts = []
    while True:
        n = r.u32()
        if n == 0:
            break
        parts.append(r.take(n))
    data = b"".join(parts)
    if total != PLP_UNKNOWN and total != len(data):
        raise ProtocolError("PLP value announces %d bytes but carries %d" % (total, len(data)))
    return data


def _days_time(scale, raw_time):
    return int.from_bytes(raw_time, "little") * 10 ** (7 - scale)  # 100-ns ticks


def _from_ticks(date_days, ticks):
    micro, extra = divmod(ticks, 10)
    return dt.datetime.combine(EPOCH_0001 + dt.timedelta(days=date_days), dt.time()) + dt.timedelta(microseconds=micro)


def read_param_value(r):
    """Read TYPE_INFO and value of one RPC parameter.
    Returns (type description, python value)."""
    code = r.u8()
    if code == NULLTYPE:
        return "null", None
    if code in (INT1, INT2, INT4, INT8, BIT):
        size = {INT1: 1, INT2: 2, INT4: 4, INT8: 8, BIT: 1}[code]
        raw = r.take(size)
        return ("bit" if code == BIT else "int%d" % size), (bool(raw[0]) if code == BIT
                                                              else int.from_bytes(raw, "little", signed=code != INT1))
    if code in (FLT8, FLT4):
        return "float", struct.unpack("<d" if code == FLT8 else "<f", r.take(8 if code == FLT8 else 4))[0]
    if code in (INTN, BITN, FLTN, MONEYN, DATETIMN, GUIDTYPE):
        maxlen = r.u8()
        n = r.u8()
        if n == 0:
            return _tname(code, maxlen), None
        raw = r.take(n)
        if n > maxlen:
            raise ProtocolError("value of %d bytes exceeds declared maximum %d" % (n, maxlen))
        if code == INTN:
            if n not in (1, 2, 4, 8):
                raise ProtocolError("INTN value of %d bytes" % n)
            return "intn(%d)" % maxlen, int.from_bytes(raw, "little", signed=n != 1)
        if code == BITN:
            return "bitn", bool(raw[0])
        if code == FLTN:
            if n not in (4, 8):
                raise ProtocolError("FLTN value of %d bytes" % n)
            return "fltn(%d)" % maxlen, struct.unpack("<d" if n == 8 else "<f", raw)[0]
        if code == MONEYN:
            if n == 8:
                hi, lo = struct.unpack("<iI", raw)
                units = (hi << 32) | lo
            else:
                units = struct.unpack("<i", raw)[0]
            return "moneyn", decimal.Decimal(units).scaleb(-4)
        if code == DATETIMN:
            if n == 8:
                days, ticks = struct.unpack("<iI", raw)
                ms = int(ticks % 300 / 0.3 + 0.5)
                return "datetimn", dt.datetime.combine(EPOCH_1900 + dt.timedelta(days=days), dt.time()) + \
                    dt.timedelta(seconds=ticks // 300, milliseconds=ms)
            days, minutes = struct.unpack("<HH", raw)
            return "datetimn", dt.datetime.combine(EPOCH_1900 + dt.timedelta(days=days), dt.time()) + \
                dt.timedelta(minutes=minutes)
        return "guid", str(uuid.UUID(bytes_le=raw))
    if code in (DECIMALN, NUMERICN):
        r.u8()
        prec, scale = r.u8(), r.u8()
        n = r.u8()
        if n == 0:
            return "decimal(%d,%d)" % (prec, scale), None
        raw = r.take(n)
        mag = int.from_bytes(raw[1:], "little")
        d = decimal.Decimal(mag if raw[0] else -mag).scaleb(-scale, WIDE)
        return "decimal(%d,%d)" % (prec, scale), d
    if code == DATEN:
        n = r.u8()
        if n == 0:
            return "date", None
        return "date", EPOCH_0001 + dt.timedelta(days=int.from_bytes(r.take(3), "little"))
    if code in (TIMEN, DATETIME2N, DATETIMEOFFSETN):
        scale = r.u8()
        if scale > 7:
            raise ProtocolError("scale %d above 7" % scale)
        name = {TIMEN: "time", DATETIME2N: "datetime2", DATETIMEOFFSETN: "datetimeoffset"}[code] + "(%d)" % scale
        n = r.u8()
        if n == 0:
            return name, None
        raw = r.take(n)
        tl = time_len(scale)
        expected = tl + {TIMEN: 0, DATETIME2N: 3, DATETIMEOFFSETN: 5}[code]
        if n != expected:
            raise ProtocolError("%s value of %d bytes, expected %d" % (name, n, expected))
        ticks = _days_time(scale, raw[:tl])
        if code == TIMEN:
            return name, (dt.datetime.min + dt.timedelta(microseconds=ticks // 10)).time()
        days = int.from_bytes(raw[tl:tl + 3], "little")
        value = _from_ticks(days, ticks)
        if code == DATETIMEOFFSETN:
            offset = struct.unpack("<h", raw[tl + 3:tl + 5])[0]
            value = value.replace(tzinfo=dt.timezone.utc).astimezone(dt.timezone(dt.timedelta(minutes=offset)))
        return name, value
    if code in (BIGVARBIN, BIGBINARY, BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR):
        maxlen = r.u16()
        coll = None
        if code in (BIGVARCHR, BIGCHAR, NVARCHAR, NCHAR):
            raw_coll = r.take(5)
            info, sort_id = struct.unpack("<IB", raw_coll)
            coll = Collation(info & 0xFFFFF, (info >> 20) & 0xFF, info >> 28, sort_id)
        if maxlen == 0xFFFF:
            if code in (BIGBINARY, BIGCHAR, NCHAR):
                raise ProtocolError("fixed-length type 0x%02X with PLP length" % code)
            data = read_plp(r)
            name = _tname(code, "max")
        else:
            n = r.u16()
            data = None if n == 0xFFFF else r.take(n)
            if data is not None and n > maxlen:
                raise ProtocolError("value of %d bytes exceeds declared maximum %d" % (n, maxlen))
            name = _tname(code, maxlen // 2 if code in (NVARCHAR, NCHAR) else maxlen)
        if data is None:
            return name, None
        if code in (NVARCHAR, NCHAR):
            if len(data) % 2:
                raise ProtocolError("odd byte count %d in a UTF-16 value" % len(data))
            return name, data.decode("utf-16-le")
        if code in (BIGVARCHR, BIGCHAR):
            return name, data.decode("cp%d" % coll.codepage, errors="replace")
        return name, bytes(data)
    if code == XML:
        present = r.u8()
        if present:
            r.bvarchar()
            r.bvarchar()
            r.usvarchar()
        data = read_plp(r)
        return "xml", None if data is None else data.decode("utf-16-le")
    raise ProtocolError("parameter type 0x%02X is not supported" % code)


def _tname(code, n):
    names = {INTN: "intn", BITN: "bitn", FLTN: "fltn", MONEYN: "moneyn", DATETIMN: "datetimn", GUIDTYPE: "guid",
             BIGVARBIN: "varbinary", BIGBINARY: "binary", BIGVARCHR: "varchar", BIGCHAR: "char",
             NVARCHAR: "nvarchar", NCHAR: "nchar"}
    return "%s(%s)" % (names[code], n)
