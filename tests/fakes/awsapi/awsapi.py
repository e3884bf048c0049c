#!/usr/bin/python3
"""A test stand-in for AWS service endpoints (JSON protocol calls).

Listens on loopback (port 0) and prints {"port": N} on its first output line.
Every call is checked for a valid Signature Version 4 signature, recomputed
here from the request as received; a bad one is answered with 403
InvalidSignatureException / IncompleteSignature / UnrecognizedClientException
as AWS does. Calls are answered from a script of rules and recorded.

Control (unsigned, same port):
  POST /__fake/script    {"credentials": {"AKID": {"secret": "...", "token": "..."}},
                          "region": "us-east-1",
                          "rules": [{"target": "AmazonSSM.GetParametersByPath",
                                     "match": {"Path": "/app/", "NextToken": null},
                                     "status": 200, "body": {...}}]}
     A rule matches when its target equals X-Amz-Target and every "match"
     member equals the same member of the JSON input (null: absent). First
     match wins; "raw" (text) replaces "body"; "headers" adds headers.
  GET  /__fake/requests  {"requests": [{"target", "input", "signature_ok",
                          "reason", "headers", "path", "query"}]}

The fake ends when its standard input closes. Python 3 standard library only.
"""

import hashlib
import hmac
import http.server
import json
import os
import re
import socketserver
import sys
import threading
import urllib.parse

# Which signing name each target prefix must be signed for.
SIGNING_NAMES = {
    "AmazonSSM": "ssm",
    "Logs_20140328": "logs",
    "GraniteServiceVersion20100801": "monitoring",
}

AUTH_RE = re.compile(
    r"^AWS4-HMAC-SHA256 Credential=([^/,]+)/(\d{8})/([^/,]+)/([^/,]+)/aws4_request, "
    r"SignedHeaders=([a-z0-9;\-]+), Signature=([0-9a-f]{64})$")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.credentials = {}
        self.region = None
        self.rules = []
        self.requests = []


STATE = State()


def quote(s, keep_slash=False):
    return urllib.parse.quote(s, safe="-._~" + ("/" if keep_slash else ""))


def canonical_path(raw):
    if raw == "":
        return "/"
    return "/".join(quote(urllib.parse.unquote(seg)) for seg in raw.split("/"))


def canonical_query(raw):
    pairs = []
    for item in raw.split("&"):
        if not item:
            continue
        key, _, value = item.partition("=")
        pairs.append((quote(urllib.parse.unquote(key)), quote(urllib.parse.unquote(value))))
    pairs.sort()
    return "&".join(k + "=" + v for k, v in pairs)


def hmac_sha256(key, msg):
    return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()


def check_signature(method, raw_path, raw_query, headers, body, signing_name):
    """Returns None when the request is signed correctly, else (code, reason)."""
    auth = headers.get("Authorization")
    if auth is None:
        return ("MissingAuthenticationToken", "no Authorization header")
    m = AUTH_RE.match(auth)
    if m is None:
        return ("IncompleteSignature", "malformed Authorization header: " + auth)
    akid, day, region, service, signed, signature = m.groups()
    with STATE.lock:
        cred = STATE.credentials.get(akid)
        want_region = STATE.region
    if cred is None:
        return ("UnrecognizedClientException", "unknown access key " + akid)
    amz_date = headers.get("X-Amz-Date") or ""
    if not re.match(r"^\d{8}T\d{6}Z$", amz_date):
        return ("IncompleteSignature", "missing or malformed X-Amz-Date")
    if amz_date[:8] != day:
        return ("InvalidSignatureException", "credential scope date %s is not the X-Amz-Date day" % day)
    if want_region and region != want_region:
        return ("InvalidSignatureException", "signed for region %s, expected %s" % (region, want_region))
    if signing_name and service != signing_name:
        return ("InvalidSignatureException", "signed for service %s, expected %s" % (service, signing_name))
    names = signed.split(";")
    if names != sorted(names) or "host" not in names or "x-amz-date" not in names:
        return ("InvalidSignatureException", "signed headers must be sorted and include host and x-amz-date")
    token = cred.get("token")
    if token:
        if headers.get("X-Amz-Security-Token") != token or "x-amz-security-token" not in names:
            return ("UnrecognizedClientException", "the security token is missing, wrong or unsigned")
    canonical_headers = ""
    for name in names:
        values = headers.get_all(name)
        if values is None:
            return ("InvalidSignatureException", "signed header %s is not in the request" % name)
        canonical_headers += name + ":" + ",".join(" ".join(v.split()) for v in values) + "\n"
    creq = "\n".join([method, canonical_path(raw_path), canonical_query(raw_query), canonical_headers,
                      signed, hashlib.sha256(body).hexdigest()])
    scope = "/".join([day, region, service, "aws4_request"])
    sts = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(creq.encode("utf-8")).hexdigest()])
    key = hmac_sha256(("AWS4" + cred["secret"]).encode("utf-8"), day)
    key = hmac_sha256(key, region)
    key = hmac_sha256(key, service)
    key = hmac_sha256(key, "aws4_request")
    want = hmac.new(key, sts.encode("utf-8"), hashlib.sha256).hexdigest()
    if not hmac.compare_digest(want, signature):
        return ("InvalidSignatureException",
                "The request signature we calculated does not match the signature you provided.")
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send(self, status, body, extra_headers=None, content_type="application/x-amz-json-1.1"):
        data = body.encode("utf-8") if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Amzn-RequestId", "fake-%d" % len(STATE.requests))
        for k, v in (extra_headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def control(self, body):
        if self.command == "POST" and self.path == "/__fake/script":
            script = json.loads(body or b"{}")
            if not isinstance(script.get("rules", []), list) or \
                    not all(isinstance(r, dict) for r in script.get("rules", [])):
                return self.send(400, json.dumps({"error": "rules must be a list of objects"}))
            if not isinstance(script.get("credentials", {}), dict):
                return self.send(400, json.dumps({"error": "credentials must be an object"}))
            with STATE.lock:
                STATE.credentials = script.get("credentials", {})
                STATE.region = script.get("region")
                STATE.rules = script.get("rules", [])
                STATE.requests = []
            return self.send(200, "{}", content_type="application/json")
        if self.command == "GET" and self.path == "/__fake/requests":
            with STATE.lock:
                out = json.dumps({"requests": STATE.requests})
            return self.send(200, out, content_type="application/json")
        return self.send(404, json.dumps({"error": "unknown control path " + self.path}))

    def handle_call(self):
        body = self.read_body()
        if self.path.startswith("/__fake/"):
            return self.control(body)
        parsed = urllib.parse.urlsplit(self.path)
        target = self.headers.get("X-Amz-Target") or ""
        try:
            payload = json.loads(body) if body else None
        except ValueError:
            payload = None
        failure = check_signature(self.command, parsed.path, parsed.query, self.headers, body,
                                  SIGNING_NAMES.get(target.split(".")[0]))
        entry = {"target": target, "input": payload, "path": parsed.path, "query": parsed.query,
                 "signature_ok": failure is None, "reason": failure[1] if failure else "",
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        with STATE.lock:
            STATE.requests.append(entry)
            rules = list(STATE.rules)
        if failure is not None:
            return self.send(403, json.dumps({"__type": failure[0], "message": failure[1]}))
        for rule in rules:
            if rule.get("target") != target:
                continue
            match = rule.get("match", {})
            if not isinstance(payload, dict) and match:
                continue
            if all((payload or {}).get(k) == v for k, v in match.items()):
                raw = rule.get("raw")
                text = raw if raw is not None else json.dumps(rule.get("body", {}))
                return self.send(rule.get("status", 200), text, rule.get("headers"))
        return self.send(400, json.dumps({"__type": "FakeNoRule", "message": "no rule for " + target}))

    do_GET = handle_call
    do_POST = handle_call


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    try:
        sys.stdin.buffer.read()
    except (OSError, KeyboardInterrupt):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
