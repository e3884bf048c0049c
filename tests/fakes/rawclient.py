"""A small TDS client for the tests of the test server. It is written apart
from the server (it imports nothing from tdsserver) so that a wrong
encoding cannot hide in both; it decodes every token and column type the
server can send, into plain Python values."""

import datetime as dt
import decimal
import hashlib
import hmac
import os
import socket
import ssl
import struct
import uuid


class ServerError(Exception):
    def __init__(self, number, message, klass, state):
        super().__init__("%d: %s" % (number, message))
        self.number, self.message, self.klass, self.state = number, message, klass, state


class Closed(Exception):
    pass


def ucs2(s):
    return s.encode("utf-16-le")


class Buf:
    def __init__(self, data):
        self.d = data
        self.p = 0

    def get(self, n):
        if self.p + n > len(self.d):
            raise AssertionError("token stream truncated: need %d bytes at %d of %d" % (n, self.p, len(self.d)))
        out = self.d[self.p:self.p + n]
        self.p += n
        return out

    def un(self, fmt):
        s = struct.calcsize(fmt)
        return struct.unpack(fmt, self.get(s))

    def byte(self):
        return self.get(1)[0]

    def bstr(self):
        return self.get(2 * self.byte()).decode("utf-16-le")

    def usstr(self):
        return self.get(2 * self.un("<H")[0]).decode("utf-16-le")

    def more(self):
        return self.p < len(self.d)


CODEPAGE_BY_LCID = {0x0409: "cp1252", 0x0419: "cp1251", 0x0411: "cp932", 0x0415: "cp1250"}


class Col:
    def __init__(self, name, code, size=0, prec=0, scale=0, codec=None, nullable=True):
        self.name, self.code, self.size, self.prec, self.scale, self.codec, self.nullable = \
            name, code, size, prec, scale, codec, nullable


def _collation_codec(raw):
    info, sort_id = struct.unpack("<IB", raw)
    if sort_id == 52:
        return "cp1252"
    return CODEPAGE_BY_LCID.get(info & 0xFFFFF, "cp1252")


def read_typeinfo(b, name=""):
    code = b.byte()
    c = Col(name, code)
    if code in (0x30, 0x32, 0x34, 0x38, 0x7F, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x7A):
        c.size = {0x30: 1, 0x32: 1, 0x34: 2, 0x38: 4, 0x7F: 8, 0x3A: 4, 0x3B: 4, 0x3C: 8, 0x3D: 8, 0x3E: 8,
                  0x7A: 4}[code]
    elif code in (0x26, 0x68, 0x6D, 0x6E, 0x6F, 0x24, 0x2F, 0x27, 0x2D, 0x25):
        c.size = b.byte()
        c.codec = "cp1252"  # the short char types carry no collation
    elif code in (0x6A, 0x6C, 0x37, 0x3F):
        c.size, c.prec, c.scale = b.un("<BBB")
    elif code == 0x28:
        c.size = 3
    elif code in (0x29, 0x2A, 0x2B):
        c.scale = b.byte()
    elif code in (0xA5, 0xAD):
        c.size = b.un("<H")[0]
    elif code in (0xA7, 0xAF):
        c.size = b.un("<H")[0]
        c.codec = _collation_codec(b.get(5))
    elif code in (0xE7, 0xEF):
        c.size = b.un("<H")[0]
        b.get(5)
        c.codec = "utf-16-le"
    elif code in (0x23, 0x63, 0x22):
        c.size = b.un("<I")[0]
        if code != 0x22:
            raw = b.get(5)
            c.codec = "utf-16-le" if code == 0x63 else _collation_codec(raw)
        for _ in range(b.byte()):
            b.usstr()
    elif code == 0xF1:
        if b.byte():
            b.bstr(), b.bstr(), b.usstr()
    elif code == 0x62:
        c.size = b.un("<I")[0]
    elif code == 0xF0:
        c.size = b.un("<H")[0]
        c.udt = (b.bstr(), b.bstr(), b.bstr(), b.usstr())
    else:
        raise AssertionError("unknown column type 0x%02X" % code)
    return c


def _plp(b):
    total = b.un("<Q")[0]
    if total == 0xFFFFFFFFFFFFFFFF:
        return None, 0
    parts = []
    while True:
        n = b.un("<I")[0]
        if n == 0:
            break
        parts.append(b.get(n))
    data = b"".join(parts)
    if total != 0xFFFFFFFFFFFFFFFE:
        assert total == len(data), "PLP total %d but %d bytes" % (total, len(data))
    return data, len(parts)


def _int(raw, signed=True):
    return int.from_bytes(raw, "little", signed=signed)


def _money(raw):
    if len(raw) == 8:
        hi, lo = struct.unpack("<iI", raw)
        v = (hi << 32) | lo
    else:
        v = struct.unpack("<i", raw)[0]
    return decimal.Decimal(v).scaleb(-4)


def _datetime(raw):
    if len(raw) == 8:
        days, ticks = struct.unpack("<iI", raw)
        ms = int((ticks % 300) / 0.3 + 0.5)
        return dt.datetime(1900, 1, 1) + dt.timedelta(days=days, seconds=ticks // 300, milliseconds=ms)
    days, mins = struct.unpack("<HH", raw)
    return dt.datetime(1900, 1, 1) + dt.timedelta(days=days, minutes=mins)


def _time_part(raw, scale):
    n = _int(raw, False) * 10 ** (7 - scale)  # 100 ns units
    return dt.timedelta(microseconds=n // 10), n % 10


def decode_fixed(code, raw, scale=0, prec=0, codec=None):
    if code in (0x30,):
        return raw[0]
    if code in (0x34, 0x38, 0x7F, 0x26):
        return _int(raw, signed=len(raw) != 1)
    if code in (0x32, 0x68):
        return raw[0] != 0
    if code in (0x3B, 0x3E, 0x6D):
        return struct.unpack("<f" if len(raw) == 4 else "<d", raw)[0]
    if code in (0x3C, 0x7A, 0x6E):
        return _money(raw)
    if code in (0x3D, 0x3A, 0x6F):
        return _datetime(raw)
    if code in (0x6A, 0x6C, 0x37, 0x3F):
        mag = _int(raw[1:], False)
        return decimal.Decimal(mag if raw[0] else -mag).scaleb(-scale, decimal.Context(prec=80))
    if code == 0x28:
        return dt.date(1, 1, 1) + dt.timedelta(days=_int(raw, False))
    if code in (0x29, 0x2A, 0x2B):
        tl = 3 if scale <= 2 else 4 if scale <= 4 else 5
        delta, extra = _time_part(raw[:tl], scale)
        if code == 0x29:
            return (dt.datetime(1, 1, 1) + delta).time()
        value = dt.datetime(1, 1, 1) + dt.timedelta(days=_int(raw[tl:tl + 3], False)) + delta
        if code == 0x2B:
            off = struct.unpack("<h", raw[tl + 3:tl + 5])[0]
            value = value.replace(tzinfo=dt.timezone.utc).astimezone(dt.timezone(dt.timedelta(minutes=off)))
        return value
    if code == 0x24:
        return str(uuid.UUID(bytes_le=bytes(raw)))
    if code in (0xA5, 0xAD, 0x22, 0x2D, 0x25, 0xF0):
        return bytes(raw)
    if code in (0xA7, 0xAF, 0x23, 0xE7, 0xEF, 0x63, 0x2F, 0x27):
        return bytes(raw).decode(codec)
    raise AssertionError("no decoder for 0x%02X" % code)


def read_value(b, c):
    code = c.code
    if code in (0x30, 0x32, 0x34, 0x38, 0x7F, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x7A):
        return decode_fixed(code, b.get(c.size))
    if code in (0x26, 0x68, 0x6D, 0x6E, 0x6F, 0x24, 0x6A, 0x6C, 0x28, 0x29, 0x2A, 0x2B, 0x2F, 0x27, 0x2D, 0x25,
                0x37, 0x3F):
        n = b.byte()
        return None if n == 0 else decode_fixed(code, b.get(n), c.scale, c.prec, c.codec)
    if code in (0xA5, 0xAD, 0xA7, 0xAF, 0xE7, 0xEF):
        if c.size == 0xFFFF:
            data, chunks = _plp(b)
            c.last_chunks = chunks
            return None if data is None else decode_fixed(code, data, codec=c.codec)
        n = b.un("<H")[0]
        return None if n == 0xFFFF else decode_fixed(code, b.get(n), codec=c.codec)
    if code in (0x23, 0x63, 0x22):
        n = b.byte()
        if n == 0:
            return None
        b.get(n)
        b.get(8)
        ln = b.un("<i")[0]
        return decode_fixed(code, b.get(ln), codec=c.codec)
    if code == 0xF1:
        data, _ = _plp(b)
        return None if data is None else data.decode("utf-16-le")
    if code == 0xF0:
        data, _ = _plp(b)
        return data
    if code == 0x62:
        total = b.un("<I")[0]
        if total == 0:
            return None
        inner = Buf(b.get(total))
        base, nprops = inner.byte(), inner.byte()
        props = inner.get(nprops)
        raw = inner.get(total - 2 - nprops)
        scale = props[0] if base in (0x29, 0x2A, 0x2B) else props[1] if base in (0x6A, 0x6C) else 0
        codec = "utf-16-le" if base in (0xE7, 0xEF) else _collation_codec(props[:5]) if base in (0xA7, 0xAF) \
            else None
        return {"base": base, "value": decode_fixed(base, raw, scale=scale, codec=codec)}
    raise AssertionError("no reader for 0x%02X" % code)


class Result:
    def __init__(self):
        self.sets = []          # list of (columns, rows)
        self.dones = []         # (token, status, cmd, count)
        self.errors = []
        self.infos = []
        self.envchanges = []
        self.return_status = []
        self.loginack = None
        self.sspi = None
        self.row_tokens = []


def parse_tokens(data, res=None):
    res = res or Result()
    b = Buf(data)
    cols = None
    while b.more():
        t = b.byte()
        if t == 0x81:
            n = b.un("<H")[0]
            cols = []
            if n != 0xFFFF:
                for _ in range(n):
                    _user, flags = b.un("<IH")
                    c = read_typeinfo(b)
                    c.nullable = bool(flags & 1)
                    c.name = b.bstr()
                    cols.append(c)
            res.sets.append((cols, []))
        elif t in (0xD1, 0xD2):
            nulls = set()
            if t == 0xD2:
                bitmap = b.get((len(cols) + 7) // 8)
                nulls = {i for i in range(len(cols)) if bitmap[i // 8] >> (i % 8) & 1}
            row = [None if i in nulls else read_value(b, c) for i, c in enumerate(cols)]
            res.sets[-1][1].append(row)
            res.row_tokens.append(t)
        elif t in (0xAA, 0xAB):
            ln = b.un("<H")[0]
            body = Buf(b.get(ln))
            number, state, klass = body.un("<iBB")
            msg = body.usstr()
            body.bstr(), body.bstr(), body.un("<i")
            assert not body.more(), "ERROR/INFO token has trailing bytes"
            (res.errors if t == 0xAA else res.infos).append((number, msg, klass, state))
        elif t == 0xE3:
            ln = b.un("<H")[0]
            body = Buf(b.get(ln))
            kind = body.byte()
            if kind in (1, 2, 3, 4, 5, 6, 13):
                res.envchanges.append((kind, body.bstr(), body.bstr()))
            elif kind in (7, 8, 9, 10, 18):
                new = body.get(body.byte())
                old = body.get(body.byte())
                res.envchanges.append((kind, new, old))
            elif kind == 20:
                vlen = body.un("<H")[0]
                val = Buf(body.get(vlen))
                proto, port = val.byte(), val.un("<H")[0]
                res.envchanges.append((20, (proto, port, val.usstr()), body.un("<H")[0]))
            else:
                raise AssertionError("ENVCHANGE type %d" % kind)
            assert not body.more(), "ENVCHANGE %d has trailing bytes" % kind
        elif t == 0xAD:
            ln = b.un("<H")[0]
            body = Buf(b.get(ln))
            iface = body.byte()
            ver = struct.unpack(">I", body.get(4))[0]
            name = body.bstr()
            pv = body.get(4)
            res.loginack = (iface, ver, name, tuple(pv))
        elif t == 0xAE:
            while True:
                fid = b.byte()
                if fid == 0xFF:
                    break
                b.get(b.un("<I")[0])
        elif t == 0xED:
            res.sspi = b.get(b.un("<H")[0])
        elif t == 0x79:
            res.return_status.append(b.un("<i")[0])
        elif t in (0xFD, 0xFE, 0xFF):
            status, cmd, count = b.un("<HHQ")
            res.dones.append((t, status, cmd, count))
        else:
            raise AssertionError("unknown token 0x%02X at %d" % (t, b.p - 1))
    return res


class Client:
    def __init__(self, port, host="127.0.0.1", packet_size=4096, timeout=10):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.packet_size = 4096
        self.want_packet_size = packet_size
        self.tls = None
        self.login_only = False
        self.whole_login = False
        self.sent = []       # every plain TDS byte written, for captures
        self.received = []   # every plain TDS byte read
        self.packets_in = []  # (type, status, length) of every packet read
        self.log = []        # ("c", bytes) and ("s", bytes) in wire order, for captures

    # -- transport ---------------------------------------------------------
    def _raw_send(self, data):
        if self.tls:
            obj, inc, out = self.tls
            obj.write(data)
            data = out.read()
        self.sock.sendall(data)

    def _raw_recv(self, n):
        out = bytearray()
        while len(out) < n:
            if self.tls:
                obj, inc, outbio = self.tls
                try:
                    chunk = obj.read(n - len(out))
                    out += chunk
                    continue
                except ssl.SSLWantReadError:
                    data = self.sock.recv(65536)
                    if not data:
                        raise Closed()
                    inc.write(data)
                    continue
            data = self.sock.recv(n - len(out))
            if not data:
                raise Closed()
            out += data
        return bytes(out)

    def send_message(self, ptype, payload, status_bits=0):
        chunk = self.packet_size - 8
        n = max(1, -(-len(payload) // chunk))
        for i in range(n):
            part = payload[i * chunk:(i + 1) * chunk]
            st = status_bits | (1 if i == n - 1 else 0)
            pkt = struct.pack(">BBHHBB", ptype, st, len(part) + 8, 0, (i + 1) % 256, 0) + part
            self.sent.append(pkt)
            self.log.append(("c", pkt))
            self._raw_send(pkt)
            if self.login_only and self.tls and (not self.whole_login or i == n - 1):
                self.tls = None  # the first LOGIN7 packet (or the whole message) is encrypted

    def read_packet(self):
        h = self._raw_recv(8)
        ptype, status, length = h[0], h[1], struct.unpack(">H", h[2:4])[0]
        if length < 8:
            raise AssertionError("packet length %d below 8" % length)
        if length > self.packet_size:
            raise AssertionError("packet of %d bytes exceeds packet size %d" % (length, self.packet_size))
        body = self._raw_recv(length - 8)
        self.received.append(h + body)
        self.log.append(("s", h + body))
        self.packets_in.append((ptype, status, length))
        return ptype, status, body

    def read_message(self, prefix=b""):
        parts = [prefix] if prefix else []
        while True:
            ptype, status, body = self.read_packet()
            parts.append(body)
            if status & 1:
                return ptype, b"".join(parts)

    # -- session -------------------------------------------------------------
    def prelogin(self, encryption=0):
        opts = [(0, b"\x00" * 6), (1, bytes([encryption])), (2, b"\x00"), (3, b"\x00" * 4), (4, b"\x00")]
        head, data = b"", b""
        base = 5 * len(opts) + 1
        for code, v in opts:
            head += struct.pack(">BHH", code, base + len(data), len(v))
            data += v
        self.send_message(0x12, head + b"\xff" + data)
        ptype, body = self.read_message()
        assert ptype == 0x04, "PRELOGIN answer type %d" % ptype
        res = {}
        i = 0
        while body[i] != 0xFF:
            code, off, ln = struct.unpack(">BHH", body[i:i + 5])
            res[code] = body[off:off + ln]
            i += 5
        return res

    def start_tls(self, cafile=None, login_only=False, whole_login=False):
        ctx = ssl.create_default_context(cafile=cafile) if cafile else ssl._create_unverified_context()
        if cafile:
            ctx.check_hostname = False
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ctx.wrap_bio(inc, out, server_hostname="localhost")
        while True:
            try:
                obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            data = out.read()
            if data:
                # handshake bytes travel in PRELOGIN packets
                pkt = struct.pack(">BBHHBB", 0x12, 1, len(data) + 8, 0, 1, 0) + data
                self.sock.sendall(pkt)
            if done:
                break
            h = self._recv_plain_exact(8)
            assert h[0] == 0x12, "handshake packet type %d" % h[0]
            inc.write(self._recv_plain_exact(struct.unpack(">H", h[2:4])[0] - 8))
        self.tls = (obj, inc, out)
        self.login_only = login_only
        self.whole_login = whole_login
        return obj

    def _recv_plain_exact(self, n):
        out = b""
        while len(out) < n:
            d = self.sock.recv(n - len(out))
            if not d:
                raise Closed()
            out += d
        return out

    def login7(self, user="", password="", database="", app="rawclient", server="127.0.0.1", sspi=b"",
               type_flags=0, option_flags2=0x02):
        fields = [ucs2("testhost"), ucs2(user), bytes(((b << 4) & 0xF0 | b >> 4) ^ 0xA5 for b in ucs2(password)),
                  ucs2(app), ucs2(server), b"", ucs2(""), ucs2(""), ucs2(database)]
        off = 94
        offs = b""
        data = b""
        for f in fields:
            offs += struct.pack("<HH", off + len(data), len(f) // 2)
            data += f
        client_id = b"\x00" * 6
        offs += client_id
        offs += struct.pack("<HH", off + len(data), len(sspi))
        data += sspi
        offs += struct.pack("<HHHHI", off + len(data), 0, off + len(data), 0, 0)
        fixed = struct.pack("<IIIIIIBBBBiI", 94 + len(data), 0x74000004, self.want_packet_size, 0, 0, 0, 0,
                            option_flags2, type_flags, 0, 0, 0)
        assert len(fixed + offs) == 94
        self.send_message(0x10, fixed + offs + data)
        self.login_only = False
        return self.read_result()

    def read_result(self, prefix=b""):
        """Reads one whole response (until a DONE without the more bit);
        prefix holds packet bodies of the first message already read."""
        res = Result()
        while True:
            ptype, body = self.read_message(prefix)
            prefix = b""
            assert ptype == 0x04, "reply packet type %d" % ptype
            parse_tokens(body, res)
            for kind, new, _ in res.envchanges:
                if kind == 4:
                    self.packet_size = int(new)
            if res.sspi is not None and not res.dones:
                return res
            if res.dones and not res.dones[-1][1] & 1:
                return res

    def login(self, user, password, **kw):
        res = self.login7(user, password, **kw)
        if res.errors:
            e = res.errors[-1]
            raise ServerError(e[0], e[1], e[2], e[3])
        assert res.loginack is not None, "no LOGINACK"
        return res

    @staticmethod
    def all_headers(tran=0):
        return struct.pack("<IIHQI", 22, 18, 2, tran, 1)

    def batch(self, text, reset=False, raise_errors=True):
        self.send_message(0x01, self.all_headers() + ucs2(text), 0x08 if reset else 0)
        return self._finish(raise_errors)

    def _finish(self, raise_errors):
        res = self.read_result()
        if raise_errors and res.errors:
            e = res.errors[-1]
            raise ServerError(e[0], e[1], e[2], e[3])
        return res

    def rpc(self, proc, params, raise_errors=True, reset=False):
        """proc: an int procedure id or a name; params: list of (name, type_info_and_value bytes)."""
        if isinstance(proc, int):
            head = struct.pack("<HH", 0xFFFF, proc)
        else:
            head = struct.pack("<H", len(proc)) + ucs2(proc)
        body = self.all_headers() + head + b"\x00\x00"
        for name, raw in params:
            body += bytes([len(name)]) + ucs2(name) + b"\x00" + raw
        self.send_message(0x03, body, 0x08 if reset else 0)
        return self._finish(raise_errors)

    def attention(self):
        self.send_message(0x06, b"")

    def close(self):
        self.sock.close()


# -- parameter encoders (TYPE_INFO + value) ------------------------------------

def p_nvarchar(s, plp=False):
    data = ucs2(s)
    if plp or len(data) > 8000:
        return struct.pack("<BH", 0xE7, 0xFFFF) + b"\x00" * 5 + struct.pack("<Q", 0xFFFFFFFFFFFFFFFE) + \
            struct.pack("<I", len(data)) + data + b"\x00" * 4 if data else \
            struct.pack("<BH", 0xE7, 0xFFFF) + b"\x00" * 5 + struct.pack("<Q", 0xFFFFFFFFFFFFFFFE) + b"\x00" * 4
    return struct.pack("<BH", 0xE7, len(data)) + b"\x00" * 5 + struct.pack("<H", len(data)) + data


def p_varbinary(b):
    return struct.pack("<BHH", 0xA5, len(b), len(b)) + b


def p_bigint(v):
    return struct.pack("<BBBq", 0x26, 8, 8, v)


def p_float(v):
    return struct.pack("<BBBd", 0x6D, 8, 8, v)


def p_bit(v):
    return struct.pack("<BBBB", 0x68, 1, 1, 1 if v else 0)


def p_null():
    return b"\x1f"


def p_datetime(t):
    days = (t.date() - dt.date(1900, 1, 1)).days
    secs = t.hour * 3600 + t.minute * 60 + t.second
    ticks = secs * 300 + t.microsecond * 1000 * 300 // 1000000000
    return struct.pack("<BBBiI", 0x6F, 8, 8, days, ticks)


def p_datetimeoffset(t):
    u = t.astimezone(dt.timezone.utc).replace(tzinfo=None)
    days = (u.date() - dt.date(1, 1, 1)).days
    hundreds = ((u.hour * 3600 + u.minute * 60 + u.second) * 10**9 + u.microsecond * 1000) // 100
    off = int(t.utcoffset().total_seconds() // 60)
    return struct.pack("<BBB", 0x2B, 7, 10) + hundreds.to_bytes(5, "little") + days.to_bytes(3, "little") + \
        struct.pack("<h", off)


# -- NTLM (client side) -------------------------------------------------------

def ntlm_negotiate(domain, workstation):
    d, w = domain.encode(), workstation.encode()
    return b"NTLMSSP\x00" + struct.pack("<II", 1, 0x0008B201) + struct.pack("<HHI", len(d), len(d), 40) + \
        struct.pack("<HHI", len(w), len(w), 40 + len(d)) + b"\x00" * 8 + d + w


def ntlm_authenticate(challenge, domain, user, password, md4, workstation="testhost", client_challenge=None,
                      now_filetime=0):
    assert challenge[:8] == b"NTLMSSP\x00" and struct.unpack("<I", challenge[8:12])[0] == 2
    flags = struct.unpack("<I", challenge[20:24])[0]
    server_challenge = challenge[24:32]
    ti_len, _, ti_off = struct.unpack("<HHI", challenge[40:48])
    target_info = challenge[ti_off:ti_off + ti_len]
    cc = client_challenge or os.urandom(8)
    nthash = md4(ucs2(password))
    if flags & 0x00800000:
        key = hmac.new(nthash, ucs2(user.upper() + domain), hashlib.md5).digest()
        blob = b"\x01\x01\x00\x00" + b"\x00" * 4 + struct.pack("<Q", now_filetime) + cc + b"\x00" * 4 + \
            target_info + b"\x00" * 4
        nt = hmac.new(key, server_challenge + blob, hashlib.md5).digest() + blob
        lm = hmac.new(key, server_challenge + cc, hashlib.md5).digest() + cc
    else:
        raise NotImplementedError("the tests' client only answers challenges with target info")
    payload = [lm, nt, ucs2(domain), ucs2(user), ucs2(workstation)]
    off = 88
    head = b"NTLMSSP\x00" + struct.pack("<I", 3)
    for p in payload:
        head += struct.pack("<HHI", len(p), len(p), off)
        off += len(p)
    head += struct.pack("<HHI", 0, 0, off) + struct.pack("<I", flags) + b"\x00" * 24
    assert len(head) == 88
    return head + b"".join(payload)
