#!/usr/bin/python3
"""A test stand-in for the monitoring service API.

Serves HTTP and, given a certificate, HTTPS on loopback; records every request
(method, path, query, headers, body with gzip undone) and answers from a
script of rules. A separate control port lets tests replace the script, read
the recorded requests and release hung requests. See README.md.

Python 3 standard library only.
"""

import argparse
import base64
import gzip
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class State:
    def __init__(self):
        self.lock = threading.Condition()
        self.rules = []        # list of dicts, first match wins
        self.requests = []     # recorded requests, in arrival order
        self.release = threading.Event()

    def set_rules(self, rules):
        with self.lock:
            self.rules = [dict(r) for r in rules]

    def add_rule(self, rule):
        with self.lock:
            self.rules.append(dict(rule))

    def reset(self):
        with self.lock:
            self.rules = []
            self.requests = []
        self.release.set()
        self.release = threading.Event()

    def record(self, entry):
        with self.lock:
            entry["seq"] = len(self.requests)
            self.requests.append(entry)
            self.lock.notify_all()

    def match(self, method, path):
        with self.lock:
            for rule in self.rules:
                if rule.get("method") and rule["method"] != method:
                    continue
                if "path" in rule and rule["path"] != path:
                    continue
                if "path_prefix" in rule and not path.startswith(rule["path_prefix"]):
                    continue
                times = rule.get("times")
                if times is not None:
                    if times <= 0:
                        continue
                    rule["times"] = times - 1
                return dict(rule)
        return {}

    def wait_requests(self, count, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while len(self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.lock.wait(left)
            return list(self.requests)


STATE = State()


def read_body(handler):
    """Reads the request body by Content-Length or chunked encoding."""
    te = handler.headers.get("Transfer-Encoding", "")
    if te.lower() == "chunked":
        out = b""
        while True:
            line = handler.rfile.readline()
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while handler.rfile.readline() not in (b"\r\n", b"\n", b""):
                    pass
                return out
            out += handler.rfile.read(size)
            handler.rfile.readline()
    length = int(handler.headers.get("Content-Length") or 0)
    return handler.rfile.read(length) if length > 0 else b""


class ApiHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-serviceapi"
    sys_version = ""

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def handle_any(self):
        raw = read_body(self)
        body = raw
        gzipped = self.headers.get("Content-Encoding", "").lower() == "gzip"
        error = ""
        if gzipped:
            try:
                body = gzip.decompress(raw)
            except Exception as e:  # recorded, so tests can see a broken body
                error = "gunzip: %s" % e
        parsed = urllib.parse.urlsplit(self.path)
        STATE.record({
            "method": self.command,
            "path": parsed.path,
            "query": parsed.query,
            "params": urllib.parse.parse_qs(parsed.query, keep_blank_values=True),
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
            "raw_length": len(raw),
            "gzip": gzipped,
            "body_error": error,
            "tls": isinstance(self.connection, ssl.SSLSocket),
            "client_port": self.client_address[1],
        })
        rule = STATE.match(self.command, parsed.path)
        if rule.get("delay_ms"):
            time.sleep(rule["delay_ms"] / 1000.0)
        if rule.get("hang"):
            release = STATE.release
            while not release.wait(0.05):
                if self.server.stopping:
                    break
            self.close_connection = True
            return
        if rule.get("close"):
            self.close_connection = True
            return
        status = int(rule.get("status", 302 if rule.get("redirect") else 200))
        if "json" in rule:
            payload = json.dumps(rule["json"]).encode()
        elif "body_base64" in rule:
            payload = base64.b64decode(rule["body_base64"])
        else:
            payload = rule.get("body", "").encode()
        payload *= int(rule.get("repeat", 1))
        headers = dict(rule.get("headers", {}))
        if rule.get("redirect"):
            headers["Location"] = rule["redirect"]
        if rule.get("gzip"):
            payload = gzip.compress(payload)
            headers["Content-Encoding"] = "gzip"
        self.send_response(status, rule.get("reason"))
        for k, v in headers.items():
            self.send_header(k, v)
        if rule.get("no_content_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def reply(self, obj, status=200):
        data = json.dumps(obj).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        q = urllib.parse.parse_qs(parsed.query)
        if parsed.path == "/requests":
            count = int(q.get("wait", ["0"])[0])
            timeout = float(q.get("timeout", ["10"])[0])
            self.reply({"requests": STATE.wait_requests(count, timeout)})
        else:
            self.reply({"error": "unknown control path " + parsed.path}, 404)

    def do_POST(self):
        body = read_body(self)
        path = urllib.parse.urlsplit(self.path).path
        try:
            data = json.loads(body or b"null")
        except ValueError as e:
            self.reply({"error": "bad JSON: %s" % e}, 400)
            return
        if path == "/script":
            rules = (data or {}).get("rules", []) if isinstance(data, dict) else None
            if not isinstance(rules, list) or not all(isinstance(r, dict) for r in rules):
                self.reply({"error": "rules must be a list of objects"}, 400)
                return
            STATE.set_rules(rules)
        elif path == "/rules":
            if not isinstance(data, dict):
                self.reply({"error": "a rule must be an object"}, 400)
                return
            STATE.add_rule(data)
        elif path == "/reset":
            STATE.reset()
        elif path == "/release":
            STATE.release.set()
            STATE.release = threading.Event()
        else:
            self.reply({"error": "unknown control path " + path}, 404)
            return
        self.reply({"ok": True})

    do_PUT = do_POST


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    stopping = False


class TLSServer(Server):
    def __init__(self, addr, handler, context):
        super().__init__(addr, handler)
        self.context = context

    def get_request(self):
        sock, addr = super().get_request()
        # The handshake runs in the handler's thread, so a client that never
        # completes it cannot stall other connections.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.settimeout(10)
            request.do_handshake()
            request.settimeout(None)
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--cert", help="PEM certificate chain for HTTPS")
    ap.add_argument("--key", help="PEM private key for HTTPS")
    ap.add_argument("--script", help="JSON file {\"rules\": [...]} loaded at start")
    args = ap.parse_args()

    if args.script:
        with open(args.script) as f:
            STATE.set_rules(json.load(f).get("rules", []))

    http_server = Server((args.host, 0), ApiHandler)
    serve(http_server)
    https_port = None
    servers = [http_server]
    if args.cert and args.key:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        https_server = TLSServer((args.host, 0), ApiHandler, ctx)
        serve(https_server)
        https_port = https_server.server_address[1]
        servers.append(https_server)
    control = Server((args.host, 0), ControlHandler)
    serve(control)
    servers.append(control)

    print(json.dumps({"http_port": http_server.server_address[1], "https_port": https_port,
                      "control_port": control.server_address[1]}), flush=True)
    # The fake lives as long as its parent keeps our standard input open.
    try:
        sys.stdin.buffer.read()
    except (OSError, KeyboardInterrupt):
        pass
    for s in servers:
        s.stopping = True
    STATE.release.set()
    os._exit(0)


if __name__ == "__main__":
    main()
