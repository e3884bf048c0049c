"""Server side of NTLM (MS-NLMP): builds the CHALLENGE and checks the client's
AUTHENTICATE against a known password (NTLMv2, NTLM2 session response, or
NTLMv1)."""

import datetime as dt
import hashlib
import hmac
import struct

from .des import desl
from .md4 import md4

SIGNATURE = b"NTLMSSP\x00"

NEG_UNICODE = 0x00000001
NEG_REQUEST_TARGET = 0x00000004
NEG_NTLM = 0x00000200
NEG_ALWAYS_SIGN = 0x00008000
NEG_TARGET_TYPE_DOMAIN = 0x00010000
NEG_EXTENDED_SESSIONSECURITY = 0x00080000
NEG_TARGET_INFO = 0x00800000
NEG_VERSION = 0x02000000
NEG_128 = 0x20000000
NEG_56 = 0x80000000


def parse_negotiate(msg):
    if len(msg) < 32 or msg[:8] != SIGNATURE:
        raise ValueError("no NTLMSSP signature")
    if struct.unpack("<I", msg[8:12])[0] != 1:
        raise ValueError("message type %d, expected 1" % struct.unpack("<I", msg[8:12])[0])
    return struct.unpack("<I", msg[12:16])[0]


def _av(av_id, value):
    return struct.pack("<HH", av_id, len(value)) + value


def filetime(now):
    """100-ns intervals since 1601-01-01 for a naive UTC datetime."""
    return int((now - dt.datetime(1601, 1, 1)).total_seconds() * 10**7)


def build_challenge(server_challenge, domain, server, with_target_info, now, extended_session_security=True):
    flags = NEG_UNICODE | NEG_REQUEST_TARGET | NEG_NTLM | NEG_ALWAYS_SIGN | NEG_TARGET_TYPE_DOMAIN | \
        NEG_VERSION | NEG_128 | NEG_56
    if extended_session_security:
        flags |= NEG_EXTENDED_SESSIONSECURITY
    target_name = domain.encode("utf-16-le")
    target_info = b""
    if with_target_info:
        flags |= NEG_TARGET_INFO
        target_info = (_av(2, domain.encode("utf-16-le")) + _av(1, server.encode("utf-16-le")) +
                       _av(4, (domain.lower() + ".test").encode("utf-16-le")) +
                       _av(3, (server.lower() + "." + domain.lower() + ".test").encode("utf-16-le")) +
                       _av(7, struct.pack("<Q", filetime(now))) + _av(0, b""))
    header_len = 56
    ti_off = header_len + len(target_name)
    return (SIGNATURE + struct.pack("<I", 2) +
            struct.pack("<HHI", len(target_name), len(target_name), header_len) +
            struct.pack("<I", flags) + server_challenge + b"\x00" * 8 +
            struct.pack("<HHI", len(target_info), len(target_info), ti_off) +
            bytes([10, 0]) + struct.pack("<H", 20348) + b"\x00\x00\x00\x0f" +
            target_name + target_info)


def parse_authenticate(msg):
    if len(msg) < 64 or msg[:8] != SIGNATURE:
        raise ValueError("no NTLMSSP signature")
    if struct.unpack("<I", msg[8:12])[0] != 3:
        raise ValueError("message type %d, expected 3" % struct.unpack("<I", msg[8:12])[0])

    def field(off):
        ln, _, at = struct.unpack("<HHI", msg[off:off + 8])
        if at + ln > len(msg):
            raise ValueError("field at %d points outside the message" % off)
        return msg[at:at + ln]

    flags = struct.unpack("<I", msg[60:64])[0]
    enc = "utf-16-le" if flags & NEG_UNICODE else "latin-1"
    lm, nt = field(12), field(20)
    out = {"lm": lm, "nt": nt, "domain": field(28).decode(enc), "user": field(36).decode(enc),
           "workstation": field(44).decode(enc), "flags": flags}
    if len(nt) > 24:
        out["kind"] = "NTLMv2"
    elif len(nt) == 24 and (flags & NEG_EXTENDED_SESSIONSECURITY or (len(lm) == 24 and lm[8:] == b"\x00" * 16)):
        # Some clients do not repeat the negotiated flag; the LM field
        # (client challenge + 16 zero bytes) shows the session response.
        out["kind"] = "NTLM2 session"
    elif len(nt) == 24:
        out["kind"] = "NTLMv1"
    else:
        raise ValueError("NT response of %d bytes" % len(nt))
    return out


def nt_hash(password):
    return md4(password.encode("utf-16-le"))


def ntowf_v2(password, user, domain):
    return hmac.new(nt_hash(password), (user.upper() + domain).encode("utf-16-le"), hashlib.md5).digest()


def verify(auth, server_challenge, password):
    nt = auth["nt"]
    if auth["kind"] == "NTLMv2":
        key = ntowf_v2(password, auth["user"], auth["domain"])
        proof, blob = nt[:16], nt[16:]
        expected = hmac.new(key, server_challenge + blob, hashlib.md5).digest()
        return hmac.compare_digest(proof, expected)
    if auth["kind"] == "NTLM2 session":
        client_challenge = auth["lm"][:8]
        digest = hashlib.md5(server_challenge + client_challenge).digest()[:8]
        return hmac.compare_digest(nt, desl(nt_hash(password), digest))
    return hmac.compare_digest(nt, desl(nt_hash(password), server_challenge))
