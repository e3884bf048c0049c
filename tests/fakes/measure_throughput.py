#!/usr/bin/python3
"""Measures how fast the test server streams the pre-encoded query-statistics
result (sql_handle varbinary(64), two ints, varchar(16), two datetimes, two
bigints). The server runs in its own process; this reader only cuts the
stream into packets, so the figure is the server's sending rate.

    /usr/bin/python3 tests/fakes/measure_throughput.py [--rows 1000000] [--packet-size 32767]
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rawclient as rc  # noqa: E402


def stream(c, query):
    c.send_message(0x01, c.all_headers() + rc.ucs2(query))
    total = 0
    tail = b""
    t0 = time.monotonic()
    first = None
    while True:
        h = c._raw_recv(8)
        length = struct.unpack(">H", h[2:4])[0]
        body = c._raw_recv(length - 8)
        if first is None:
            first = time.monotonic()
        total += length
        tail = (tail + body)[-13:]
        if h[1] & 1:
            break
    t1 = time.monotonic()
    token, status, cmd, count = struct.unpack("<BHHQ", tail)
    if token != 0xFD:
        raise SystemExit("the answer does not end with DONE")
    return count, total, t1 - t0, first - t0


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=int, default=1000000)
    p.add_argument("--packet-size", type=int, default=32767)
    args = p.parse_args()
    spec = {"queries": [{"text": "select * from sys.dm_exec_query_stats",
                         "results": [{"generate": {"shape": "query_stats", "rows": args.rows}}]}]}
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(spec, f)
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "tdsserver"), "--scenario", f.name, "--port", "0"],
                            stdout=subprocess.PIPE, text=True)
    try:
        port = int(proc.stdout.readline().split()[-1])
        c = rc.Client(port, packet_size=args.packet_size, timeout=600)
        c.prelogin(2)
        c.login("sa", "Passw0rd!")
        # The first request pre-encodes the rows; the second shows the streaming rate.
        count, size, secs, _ = stream(c, "select * from sys.dm_exec_query_stats")
        print("first request (includes encoding): rows=%d seconds=%.2f" % (count, secs))
        count, size, secs, ttfb = stream(c, "select * from sys.dm_exec_query_stats")
        print("rows=%d bytes=%d seconds=%.3f rows_per_second=%.0f megabytes_per_second=%.1f first_byte_ms=%.1f"
              % (count, size, secs, count / secs, size / secs / 1e6, ttfb * 1000))
        c.close()
    finally:
        proc.terminate()
        proc.wait(10)
        os.unlink(f.name)


if __name__ == "__main__":
    main()
