#!/usr/bin/python3
"""A test stand-in for AWS service endpoints (JSON and query protocol calls,
STS web identity and the EC2 instance metadata service).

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
     Query-protocol calls (form-encoded POST without X-Amz-Target) are matched
     by rules with "action" instead of "target"; "match" members are compared
     with the form parameters (strings; null: absent). Their "raw" is the XML
     answer; "error": {"code", "message"} makes an <ErrorResponse> instead.
     Any rule may carry "times": N (used at most N times, then skipped).
     "web_identity": {"token": "...", "role_arn": "...", "issue": [creds...]}
       answers STS AssumeRoleWithWebIdentity (unsigned) when the token and
       role match, else 400 InvalidIdentityToken / AccessDenied.
     "imds": {"role": "...", "region": "...", "issue": [creds...]} answers
       IMDSv2 under /latest/: PUT /latest/api/token (needs the TTL header)
       gives a token that every GET must carry, else 401.
     "assume_role": {"<role arn>": {"issue": [creds...], "external_id": "..."}}
       answers signed STS AssumeRole calls for the roles it names (after
       the rules, so a rule can make one fail): 403 AccessDenied for other
       roles or another ExternalId (when given).
     "container": {"path": "/v2/credentials/x", "authorization": "...",
                   "issue": [creds...], "status": N, "raw": "..."} answers GET
       of that path like the ECS/EKS container agent: 401 unless the
       Authorization header equals "authorization" (when given); "raw"
       (with "status", default 200) replaces the credentials document.
     creds: {"AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"};
     call n is given issue[min(n, len - 1)], and what is given is accepted
     for signing from then on.
  GET  /__fake/requests  {"requests": [{"target", "action", "input",
                          "signature_ok", "reason", "headers", "path",
                          "query"}]}; metadata calls have "imds": path,
                          "method" and "token_ok"; STS calls "signed";
                          container calls "container": path and "headers".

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

# The same for query-protocol calls, by their Version parameter.
QUERY_SIGNING_NAMES = {
    "2010-08-01": "monitoring",
    "2014-10-31": "rds",
    "2011-06-15": "sts",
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
        self.web_identity = None
        self.imds = None
        self.container = None
        self.assume_role = {}
        self.issued = {"sts": 0, "imds": 0, "container": 0}
        self.imds_tokens = set()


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
                STATE.credentials = dict(script.get("credentials", {}))
                STATE.region = script.get("region")
                STATE.rules = [dict(r) for r in script.get("rules", [])]
                STATE.requests = []
                STATE.web_identity = script.get("web_identity")
                STATE.imds = script.get("imds")
                STATE.container = script.get("container")
                STATE.assume_role = dict(script.get("assume_role") or {})
                STATE.issued = {"sts": 0, "imds": 0, "container": 0}
                STATE.imds_tokens = set()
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
        if parsed.path.startswith("/latest/"):
            return self.imds_call(parsed.path)
        with STATE.lock:
            container = STATE.container
        if container and parsed.path == container.get("path"):
            return self.container_call(parsed.path, container)
        target = self.headers.get("X-Amz-Target") or ""
        if not target and (self.headers.get("Content-Type") or "").startswith("application/x-www-form-urlencoded"):
            return self.query_call(parsed, body)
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
        if failure is not None:
            return self.send(403, json.dumps({"__type": failure[0], "message": failure[1]}))
        rule = take_rule("target", target, payload)
        if rule is not None:
            raw = rule.get("raw")
            text = raw if raw is not None else json.dumps(rule.get("body", {}))
            return self.send(rule.get("status", 200), text, rule.get("headers"))
        return self.send(400, json.dumps({"__type": "FakeNoRule", "message": "no rule for " + target}))

    def send_xml_error(self, status, code, message):
        text = ("<ErrorResponse xmlns=\"https://fake.amazonaws.com/doc/\"><Error><Type>Sender</Type>"
                "<Code>%s</Code><Message>%s</Message></Error><RequestId>fake-%d</RequestId></ErrorResponse>"
                % (xml_escape(code), xml_escape(message), len(STATE.requests)))
        return self.send(status, text, content_type="text/xml")

    def query_call(self, parsed, body):
        form = {k: v for k, v in urllib.parse.parse_qsl(body.decode("utf-8"), keep_blank_values=True)}
        action = form.get("Action", "")
        entry = {"target": "", "action": action, "input": form, "path": parsed.path, "query": parsed.query,
                 "headers": {k.lower(): v for k, v in self.headers.items()}}
        if action == "AssumeRoleWithWebIdentity":
            return self.assume_role(entry, form)
        failure = check_signature(self.command, parsed.path, parsed.query, self.headers, body,
                                  QUERY_SIGNING_NAMES.get(form.get("Version", "")))
        entry["signature_ok"] = failure is None
        entry["reason"] = failure[1] if failure else ""
        with STATE.lock:
            STATE.requests.append(entry)
        if failure is not None:
            return self.send_xml_error(403, failure[0], failure[1])
        rule = take_rule("action", action, form)
        if rule is None and action == "AssumeRole":
            return self.assume_signed_role(form)
        if rule is None:
            return self.send_xml_error(400, "FakeNoRule", "no rule for " + action)
        if "error" in rule:
            err = rule["error"]
            return self.send_xml_error(rule.get("status", 400), err.get("code", ""), err.get("message", ""))
        return self.send(rule.get("status", 200), rule.get("raw", ""), rule.get("headers"), content_type="text/xml")

    def assume_role(self, entry, form):
        entry["signed"] = "Authorization" in self.headers
        with STATE.lock:
            STATE.requests.append(entry)
            wi = STATE.web_identity
        if not wi:
            return self.send_xml_error(400, "FakeNoRule", "no web identity scripted")
        if form.get("WebIdentityToken") != wi.get("token"):
            return self.send_xml_error(400, "InvalidIdentityToken", "the web identity token is not the expected one")
        if form.get("RoleArn") != wi.get("role_arn") or not form.get("RoleSessionName"):
            return self.send_xml_error(403, "AccessDenied", "not authorized to assume " + form.get("RoleArn", ""))
        creds = issue("sts", wi)
        if creds is None:
            return self.send_xml_error(400, "FakeNoRule", "no credentials to issue")
        text = ("<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                "<AssumeRoleWithWebIdentityResult><Credentials>"
                "<AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>"
                "<SessionToken>%s</SessionToken><Expiration>%s</Expiration></Credentials>"
                "<SubjectFromWebIdentityToken>fake-subject</SubjectFromWebIdentityToken>"
                "</AssumeRoleWithWebIdentityResult><ResponseMetadata><RequestId>fake</RequestId></ResponseMetadata>"
                "</AssumeRoleWithWebIdentityResponse>"
                % tuple(xml_escape(creds.get(k, "")) for k in
                        ("AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration")))
        return self.send(200, text, content_type="text/xml")

    def assume_signed_role(self, form):
        arn = form.get("RoleArn", "")
        with STATE.lock:
            role = STATE.assume_role.get(arn)
        if role is None or not form.get("RoleSessionName") or \
                ("external_id" in role and form.get("ExternalId") != role["external_id"]):
            return self.send_xml_error(403, "AccessDenied", "not authorized to assume " + arn)
        creds = issue("role:" + arn, role)
        if creds is None:
            return self.send_xml_error(400, "FakeNoRule", "no credentials to issue")
        text = ("<AssumeRoleResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
                "<AssumeRoleResult><Credentials>"
                "<AccessKeyId>%s</AccessKeyId><SecretAccessKey>%s</SecretAccessKey>"
                "<SessionToken>%s</SessionToken><Expiration>%s</Expiration></Credentials>"
                "<AssumedRoleUser><Arn>%s/%s</Arn><AssumedRoleId>AROAFAKE</AssumedRoleId></AssumedRoleUser>"
                "</AssumeRoleResult><ResponseMetadata><RequestId>fake</RequestId></ResponseMetadata>"
                "</AssumeRoleResponse>"
                % (tuple(xml_escape(creds.get(k, "")) for k in
                         ("AccessKeyId", "SecretAccessKey", "SessionToken", "Expiration"))
                   + (xml_escape(arn), xml_escape(form.get("RoleSessionName", "")))))
        return self.send(200, text, content_type="text/xml")

    def imds_call(self, path):
        token = self.headers.get("X-aws-ec2-metadata-token")
        with STATE.lock:
            imds = STATE.imds
            token_ok = token is not None and token in STATE.imds_tokens
            entry = {"imds": path, "method": self.command, "token_ok": token_ok,
                     "headers": {k.lower(): v for k, v in self.headers.items()}}
            STATE.requests.append(entry)
        if not imds:
            return self.send(404, "not found", content_type="text/plain")
        if path == "/latest/api/token":
            if self.command != "PUT":
                return self.send(405, "method not allowed", content_type="text/plain")
            ttl = self.headers.get("X-aws-ec2-metadata-token-ttl-seconds") or ""
            if not ttl.isdigit() or not 1 <= int(ttl) <= 21600:
                return self.send(400, "bad ttl", content_type="text/plain")
            with STATE.lock:
                new_token = "imds-token-%d" % len(STATE.imds_tokens)
                STATE.imds_tokens.add(new_token)
            return self.send(200, new_token, content_type="text/plain")
        if self.command != "GET":
            return self.send(405, "method not allowed", content_type="text/plain")
        if not token_ok:
            return self.send(401, "unauthorized", content_type="text/plain")
        base = "/latest/meta-data/iam/security-credentials/"
        if path == base:
            return self.send(200, imds.get("role", ""), content_type="text/plain")
        if path == base + imds.get("role", "") and imds.get("role"):
            creds = issue("imds", imds)
            if creds is None:
                return self.send(404, "not found", content_type="text/plain")
            doc = {"Code": "Success", "LastUpdated": "2020-01-01T00:00:00Z", "Type": "AWS-HMAC",
                   "AccessKeyId": creds.get("AccessKeyId"), "SecretAccessKey": creds.get("SecretAccessKey"),
                   "Token": creds.get("SessionToken"), "Expiration": creds.get("Expiration")}
            return self.send(200, json.dumps(doc), content_type="text/plain")
        if path == "/latest/meta-data/placement/region" and imds.get("region"):
            return self.send(200, imds["region"], content_type="text/plain")
        return self.send(404, "not found", content_type="text/plain")

    def container_call(self, path, container):
        with STATE.lock:
            STATE.requests.append({"container": path, "method": self.command,
                                   "headers": {k.lower(): v for k, v in self.headers.items()}})
        want = container.get("authorization")
        if want is not None and self.headers.get("Authorization") != want:
            return self.send(401, json.dumps({"code": "AccessDenied", "message": "bad authorization token"}),
                             content_type="application/json")
        if "raw" in container:
            return self.send(container.get("status", 200), container["raw"], content_type="application/json")
        creds = issue("container", container)
        if creds is None:
            return self.send(404, "not found", content_type="text/plain")
        doc = {"RoleArn": "arn:aws:iam::123456789012:role/task", "AccessKeyId": creds.get("AccessKeyId"),
               "SecretAccessKey": creds.get("SecretAccessKey"), "Token": creds.get("SessionToken"),
               "Expiration": creds.get("Expiration")}
        return self.send(200, json.dumps(doc), content_type="application/json")

    do_GET = handle_call
    do_POST = handle_call
    do_PUT = handle_call


def xml_escape(text):
    return (str(text).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


def take_rule(kind, name, payload):
    """The first rule of `kind` ("target" or "action") for `name` whose match
    members equal the payload's; spends one of its "times"."""
    with STATE.lock:
        for rule in STATE.rules:
            if rule.get(kind) != name:
                continue
            if rule.get("times") is not None and rule["times"] <= 0:
                continue
            match = rule.get("match", {})
            if not isinstance(payload, dict) and match:
                continue
            if all((payload or {}).get(k) == v for k, v in match.items()):
                if rule.get("times") is not None:
                    rule["times"] -= 1
                return rule
    return None


def issue(source, script):
    """The next credentials of `source`, now accepted for signing."""
    with STATE.lock:
        seq = script.get("issue") or []
        if not seq:
            return None
        n = STATE.issued.get(source, 0)
        STATE.issued[source] = n + 1
        creds = seq[min(n, len(seq) - 1)]
        STATE.credentials[creds["AccessKeyId"]] = {"secret": creds["SecretAccessKey"],
                                                   "token": creds.get("SessionToken")}
        return creds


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
