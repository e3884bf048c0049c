"""Builders for the server's TDS tokens (MS-TDS 2.2.7)."""

import struct

RETURNSTATUS, COLMETADATA, ERROR, INFO, LOGINACK = 0x79, 0x81, 0xAA, 0xAB, 0xAD
FEATUREEXTACK, ROW, NBCROW, ENVCHANGE, SSPI = 0xAE, 0xD1, 0xD2, 0xE3, 0xED
DONE, DONEPROC, DONEINPROC = 0xFD, 0xFE, 0xFF

DONE_FINAL, DONE_MORE, DONE_ERROR, DONE_COUNT, DONE_ATTN, DONE_SRVERROR = 0x00, 0x01, 0x02, 0x10, 0x20, 0x100

CMD_SELECT = 0xC1
CMD_EXECUTE = 0xE0

TDS74 = 0x74000004


def b_varchar(s):
    raw = s.encode("utf-16-le")
    if len(raw) // 2 > 255:
        raise ValueError("text longer than 255 characters: %r" % s[:40])
    return bytes([len(raw) // 2]) + raw


def us_varchar(s):
    raw = s.encode("utf-16-le")
    return struct.pack("<H", len(raw) // 2) + raw


def done(status=DONE_FINAL, cmd=0, count=0, token=DONE):
    return struct.pack("<BHHQ", token, status, cmd, count)


def message(token, number, text, state=1, klass=16, server="", proc="", line=1):
    body = struct.pack("<iBB", number, state, klass) + us_varchar(text) + b_varchar(server) + b_varchar(proc) + \
        struct.pack("<i", line)
    return struct.pack("<BH", token, len(body)) + body


def error(number, text, **kw):
    return message(ERROR, number, text, **kw)


def info(number, text, **kw):
    kw.setdefault("klass", 0)
    return message(INFO, number, text, **kw)


def loginack(prog_name, version):
    major, minor, build = version
    body = bytes([1]) + struct.pack(">I", TDS74) + b_varchar(prog_name) + \
        bytes([major, minor, build >> 8, build & 0xFF])
    return struct.pack("<BH", LOGINACK, len(body)) + body


def envchange_text(kind, new, old):
    body = bytes([kind]) + b_varchar(new) + b_varchar(old)
    return struct.pack("<BH", ENVCHANGE, len(body)) + body


def envchange_bytes(kind, new, old):
    body = bytes([kind, len(new)]) + new + bytes([len(old)]) + old
    return struct.pack("<BH", ENVCHANGE, len(body)) + body


def envchange_routing(host, port):
    value = bytes([0]) + struct.pack("<H", port) + us_varchar(host)
    body = bytes([20]) + struct.pack("<H", len(value)) + value + b"\x00\x00"
    return struct.pack("<BH", ENVCHANGE, len(body)) + body


def returnstatus(value):
    return struct.pack("<Bi", RETURNSTATUS, value)


def sspi(data):
    return struct.pack("<BH", SSPI, len(data)) + data


def featureextack_empty():
    return bytes([FEATUREEXTACK, 0xFF])


def colmetadata(columns):
    """columns: list of (name, SqlType)."""
    out = [struct.pack("<BH", COLMETADATA, len(columns))]
    for name, t in columns:
        flags = 0x0001 if t.nullable else 0x0000
        out.append(struct.pack("<IH", 0, flags))
        out.append(t.type_info())
        out.append(b_varchar(name))
    return b"".join(out)


def row(encoded_values):
    return bytes([ROW]) + b"".join(encoded_values)


def nbcrow(encoded_values):
    """encoded_values with None for NULL columns."""
    n = len(encoded_values)
    bitmap = bytearray((n + 7) // 8)
    for i, v in enumerate(encoded_values):
        if v is None:
            bitmap[i // 8] |= 1 << (i % 8)
    return bytes([NBCROW]) + bytes(bitmap) + b"".join(v for v in encoded_values if v is not None)
