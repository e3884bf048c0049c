"""Hostile behaviours of the test server: a server that stalls, drips, never
ends an answer, breaks its framing or lies in its lengths. Clients must give
up on each with an error, in bounded time and memory.

Login-phase modes come from the scenario's top-level "hostile" key; answer
modes are query faults. Endless streams run until the client closes the
connection (or the server stops)."""

import struct
import time

from . import tokens as tk

PT_REPLY, PT_SQLBATCH, PT_ATTENTION = 0x04, 0x01, 0x06
ST_EOM = 0x01

# Before or instead of the PRELOGIN answer.
PRELOGIN_MODES = ("stall_prelogin", "drip_prelogin", "endless_prelogin")
# After LOGIN7 was read, instead of the login answer.
LOGIN_MODES = ("stall_login", "endless_featureextack", "endless_fedauthinfo")
MODES = PRELOGIN_MODES + LOGIN_MODES

# Query faults handled here.
FAULTS = ("stall_no_ack", "stall_mid_packet", "drip", "endless_plp", "endless_errors",
          "endless_empty_packets", "unknown_token", "internal_error_done", "wrong_packet_type",
          "oversized_packet", "attention_without_ack")


def header(ptype, status, length, number=1):
    return struct.pack(">BBHHBB", ptype, status, length, 0, number % 256, 0)


def wait_for_close(conn):
    """Reads and ignores everything (an ATTENTION included) until the client
    closes the connection; ConnectionClosed ends it."""
    while True:
        if conn.io._recv_raw(1.0):
            conn.io.raw.clear()


def endless(conn, first, again, ptype=PT_REPLY):
    """Sends `first` then `again` for ever, in non-final packets."""
    conn.io.send(header(ptype, 0, 8 + len(first)) + first)
    packet = header(ptype, 0, 8 + len(again)) + again
    while True:
        conn.io.send(packet * 16)


def drip(conn, data, interval):
    """Sends `data` for ever, one byte at a time."""
    while True:
        for b in data:
            conn.io.send(bytes([b]))
            time.sleep(interval)


def prelogin(conn, mode):
    conn.server.record("hostile", conn=conn.id, mode=mode)
    if mode == "stall_prelogin":
        wait_for_close(conn)
    elif mode == "drip_prelogin":
        # A packet header that promises a longer answer than ever comes.
        drip(conn, header(PT_REPLY, 0, 4096) + b"\x00" * 4088, conn.scenario.hostile_drip_interval)
    elif mode == "endless_prelogin":
        endless(conn, b"\x00" * 4088, b"\x00" * 4088)


def after_login7(conn, mode):
    conn.server.record("hostile", conn=conn.id, mode=mode)
    if mode == "stall_login":
        wait_for_close(conn)
    elif mode == "endless_featureextack":
        # FEDAUTH feature data announced as 4 GiB.
        first = tk.loginack(conn.scenario.prog_name, conn.scenario.version) + \
            bytes([tk.FEATUREEXTACK, 0x02]) + struct.pack("<I", 0xFFFFFFFF)
        endless(conn, first, b"\x41" * 4088)
    elif mode == "endless_fedauthinfo":
        endless(conn, bytes([0xEE]) + struct.pack("<I", 0xFFFFFFFF), b"\x41" * 4088)


def plp_column():
    # nvarchar(max): NVARCHAR type 0xE7 with max length 0xFFFF, a collation.
    return struct.pack("<BHIHB", tk.COLMETADATA, 1, 0, 1, 0xE7) + struct.pack("<H", 0xFFFF) + \
        bytes([0x09, 0x04, 0xD0, 0x00, 0x34]) + tk.b_varchar("v")


def answer(conn, fault):
    """Answers a request with the hostile `fault`."""
    conn.server.record("hostile", conn=conn.id, mode=fault)
    if fault == "stall_no_ack":
        wait_for_close(conn)
    elif fault == "stall_mid_packet":
        body = tk.done()
        conn.io.send(header(PT_REPLY, ST_EOM, 8 + len(body) + 100) + body)
        wait_for_close(conn)
    elif fault == "drip":
        inproc = tk.done(tk.DONE_MORE, 0, 0, tk.DONEINPROC)
        drip(conn, header(PT_REPLY, 0, 4096) + inproc * 300, conn.scenario.hostile_drip_interval)
    elif fault == "endless_plp":
        # One row whose value is PLP of unknown length with chunks that never end.
        first = plp_column() + bytes([tk.ROW]) + b"\xfe" + b"\xff" * 7
        chunk = struct.pack("<I", 4000) + b"a\x00" * 2000
        endless(conn, first, chunk)
    elif fault == "endless_errors":
        err = tk.error(50000, "flood", server=conn.scenario.server_name)
        endless(conn, err * (4000 // len(err)), err * (4000 // len(err)))
    elif fault == "endless_empty_packets":
        packet = header(PT_REPLY, 0, 8)
        while True:
            conn.io.send(packet * 512)
    elif fault == "unknown_token":
        body = b"\x01" + tk.done()
        conn.io.send(header(PT_REPLY, ST_EOM, 8 + len(body)) + body)
    elif fault == "internal_error_done":
        body = tk.done(tk.DONE_SRVERROR)
        conn.io.send(header(PT_REPLY, ST_EOM, 8 + len(body)) + body)
    elif fault == "wrong_packet_type":
        body = tk.done()
        conn.io.send(header(PT_SQLBATCH, ST_EOM, 8 + len(body)) + body)
    elif fault == "attention_without_ack":
        # A complete answer; an ATTENTION after it gets a DONE without the acknowledgement bit.
        body = struct.pack("<BHIHB", tk.COLMETADATA, 1, 0, 1, 0x26) + bytes([4]) + tk.b_varchar("n") + \
            (bytes([tk.ROW, 4]) + struct.pack("<i", 1)) * 2 + tk.done(tk.DONE_COUNT, 0xC1, 2)
        conn.io.send(header(PT_REPLY, ST_EOM, 8 + len(body)) + body)
        ptype, _, _ = conn.read_message()
        conn.server.record("hostile_attention", conn=conn.id, packet_type=ptype)
        conn.send_message(PT_REPLY, tk.done())
    elif fault == "oversized_packet":
        # Longer than any packet size the client may have negotiated.
        conn.io.send(header(PT_REPLY, ST_EOM, 0xFFFF) + b"\x00" * 64)
        wait_for_close(conn)
