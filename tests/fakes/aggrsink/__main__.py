"""Aggregator sink: receives what the agent sends to its local aggregator.

Listens on a UDP port and/or a Unix stream socket, decodes both encodings
(plain text lines and binary frames) and writes one JSON object per
observation to stdout (or --out FILE), flushed per line:

    {"via": "udp", "enc": "binary", "host": 7, "ts": 600, "name": "x", "value": 1.0, "type": "g"}

Plain lines carry no timestamp ("ts" is null). A datagram or stream chunk
that does not decode is reported as {"error": "..."} and never stops the sink.

    /usr/bin/python3 tests/fakes/aggrsink --udp 127.0.0.1:0 --unix /tmp/x.sock

prints "udp port N" / "unix path P" on stderr once listening. SIGTERM or
SIGINT stops it.
"""

import argparse
import json
import os
import signal
import socket
import struct
import sys
import threading

TYPES = {ord("c"): "c", ord("d"): "d", ord("g"): "g", ord("t"): "t"}


def decode_frames(data):
    """Decodes back-to-back binary frames; returns (observations, rest)."""
    out = []
    off = 0
    while len(data) - off >= 16:
        length, count = struct.unpack_from(">HH", data, off)
        if length < 16:
            raise ValueError("frame length %d below header size" % length)
        if len(data) - off < length:
            break
        host, ts = struct.unpack_from(">QI", data, off + 4)
        pos = off + 16
        for i in range(count):
            if pos + 10 > off + length:
                raise ValueError("record %d runs past the frame" % i)
            value = struct.unpack_from(">d", data, pos)[0]
            typ = data[pos + 8]
            nlen = data[pos + 9]
            if pos + 10 + nlen > off + length:
                raise ValueError("record %d runs past the frame" % i)
            name = data[pos + 10:pos + 10 + nlen].decode("utf-8", "replace")
            out.append({"enc": "binary", "host": host, "ts": ts, "name": name,
                        "value": value, "type": chr(typ)})
            pos += 10 + nlen
        if pos != off + length:
            raise ValueError("frame length %d but records end at %d" % (length, pos - off))
        off += length
    return out, data[off:]


def decode_plain(data):
    out = []
    for line in data.decode("utf-8", "replace").split("\n"):
        if not line:
            continue
        parts = line.split(" ")
        if len(parts) == 4:
            host, name, value, typ = int(parts[0]), parts[1], parts[2], parts[3]
        elif len(parts) == 3:
            host, (name, value, typ) = 0, parts
        else:
            raise ValueError("bad plain line %r" % line)
        if typ == "t" and value.endswith("us"):
            value = float(value[:-2]) * 1000
        out.append({"enc": "plain", "host": host, "ts": None, "name": name,
                    "value": float(value), "type": typ})
    return out


def looks_binary(data):
    if len(data) < 16:
        return False
    length = struct.unpack_from(">H", data, 0)[0]
    return length == len(data) and length >= 16


class Sink:
    def __init__(self, out):
        self.out = out
        self.lock = threading.Lock()
        self.stop = threading.Event()

    def emit(self, via, items):
        with self.lock:
            for item in items:
                item = dict(item, via=via)
                self.out.write(json.dumps(item) + "\n")
            self.out.flush()

    def serve_udp(self, sock):
        sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                data = sock.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if not data:
                continue
            try:
                if looks_binary(data):
                    obs, rest = decode_frames(data)
                    if rest:
                        raise ValueError("%d bytes after the last frame" % len(rest))
                else:
                    obs = decode_plain(data)
                self.emit("udp", obs)
            except ValueError as e:
                self.emit("udp", [{"error": str(e)}])

    def serve_stream(self, conn):
        buf = b""
        conn.settimeout(0.2)
        while not self.stop.is_set():
            try:
                chunk = conn.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            buf += chunk
            try:
                obs, buf = decode_frames(buf)
                self.emit("unix", obs)
            except ValueError as e:
                self.emit("unix", [{"error": str(e)}])
                break
        conn.close()

    def serve_unix(self, sock):
        sock.settimeout(0.2)
        while not self.stop.is_set():
            try:
                conn, _ = sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self.serve_stream, args=(conn,), daemon=True).start()


def main(argv=None):
    ap = argparse.ArgumentParser(prog="aggrsink", description=__doc__.split("\n")[0])
    ap.add_argument("--udp", help="host:port to listen on (port 0: any free port)")
    ap.add_argument("--unix", help="path of the Unix stream socket to create")
    ap.add_argument("--out", help="write observations here instead of stdout")
    args = ap.parse_args(argv)
    if not args.udp and not args.unix:
        ap.error("give --udp, --unix or both")
    out = open(args.out, "a", encoding="utf-8") if args.out else sys.stdout
    sink = Sink(out)
    threads = []
    if args.udp:
        host, _, port = args.udp.rpartition(":")
        usock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
        usock.bind((host.strip("[]"), int(port)))
        print("udp port %d" % usock.getsockname()[1], file=sys.stderr, flush=True)
        threads.append(threading.Thread(target=sink.serve_udp, args=(usock,), daemon=True))
    if args.unix:
        if os.path.exists(args.unix):
            os.unlink(args.unix)
        xsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        xsock.bind(args.unix)
        xsock.listen(8)
        print("unix path %s" % args.unix, file=sys.stderr, flush=True)
        threads.append(threading.Thread(target=sink.serve_unix, args=(xsock,), daemon=True))
    for t in threads:
        t.start()
    # The handler only notes the signal: setting the event from it could
    # deadlock on the event's lock if the signal lands inside wait().
    signalled = []
    signal.signal(signal.SIGTERM, lambda *_: signalled.append(True))
    signal.signal(signal.SIGINT, lambda *_: signalled.append(True))
    while not signalled and not sink.stop.wait(0.2):
        pass
    sink.stop.set()
    if args.unix and os.path.exists(args.unix):
        os.unlink(args.unix)
    return 0


if __name__ == "__main__":
    sys.exit(main())
