"""The fake AWS endpoint's signature check against AWS's published
Signature Version 4 test-suite requests (and tampered copies of them)."""

import email.message
import json
import threading
import unittest
import urllib.error
import urllib.parse
import urllib.request

import awsapi

SCOPE = "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, "
TOKEN = ("AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YU"
         "uwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8"
         "YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICC"
         "R/oLxBA==")

VANILLA = ("GET", "/", "", [("Host", "example.amazonaws.com"), ("X-Amz-Date", "20150830T123600Z")], b"",
           SCOPE + "SignedHeaders=host;x-amz-date, "
           "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31")
QUERY_ORDER = ("GET", "/", "Param2=value2&Param1=value1",
               [("Host", "example.amazonaws.com"), ("X-Amz-Date", "20150830T123600Z")], b"",
               SCOPE + "SignedHeaders=host;x-amz-date, "
               "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500")
HEADER_TRIM = ("GET", "/", "",
               [("Host", "example.amazonaws.com"), ("My-Header1", " value1"), ("My-Header2", ' "a   b   c"'),
                ("X-Amz-Date", "20150830T123600Z")], b"",
               SCOPE + "SignedHeaders=host;my-header1;my-header2;x-amz-date, "
               "Signature=acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736")
FORM = ("POST", "/", "",
        [("Content-Type", "application/x-www-form-urlencoded"), ("Host", "example.amazonaws.com"),
         ("X-Amz-Date", "20150830T123600Z")], b"Param1=value1",
        SCOPE + "SignedHeaders=content-type;host;x-amz-date, "
        "Signature=ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a")
STS = ("POST", "/", "",
       [("Host", "example.amazonaws.com"), ("X-Amz-Date", "20150830T123600Z"), ("X-Amz-Security-Token", TOKEN)],
       b"",
       SCOPE + "SignedHeaders=host;x-amz-date;x-amz-security-token, "
       "Signature=85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead")


def check(vector, token=None, region="us-east-1", service="service", drop=None, replace=None):
    method, path, query, headers, body, auth = vector
    awsapi.STATE.credentials = {"AKIDEXAMPLE": {"secret": "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                                                "token": token}}
    awsapi.STATE.region = region
    msg = email.message.Message()
    for name, value in headers:
        if name == drop:
            continue
        msg[name] = (replace or {}).get(name, value)
    msg["Authorization"] = auth
    return awsapi.check_signature(method, path, query, msg, body, service)


class SignatureCheck(unittest.TestCase):
    def test_published_requests_pass(self):
        for name, vector, token in [("get-vanilla", VANILLA, None), ("get-vanilla-query-order-key-case",
                                                                     QUERY_ORDER, None),
                                    ("get-header-value-trim", HEADER_TRIM, None),
                                    ("post-x-www-form-urlencoded", FORM, None),
                                    ("post-sts-header-before", STS, TOKEN)]:
            with self.subTest(name):
                self.assertIsNone(check(vector, token=token))

    def test_tampered_requests_fail(self):
        cases = [
            ("other body", lambda: check(FORM[:4] + (b"Param1=value2",) + FORM[5:]), "InvalidSignatureException"),
            ("other header value", lambda: check(HEADER_TRIM, replace={"My-Header1": "value2"}),
             "InvalidSignatureException"),
            ("signed header missing", lambda: check(HEADER_TRIM, drop="My-Header2"), "InvalidSignatureException"),
            ("wrong region", lambda: check(VANILLA, region="eu-west-1"), "InvalidSignatureException"),
            ("wrong service", lambda: check(VANILLA, service="ssm"), "InvalidSignatureException"),
            ("token expected but absent", lambda: check(VANILLA, token=TOKEN), "UnrecognizedClientException"),
            ("no date", lambda: check(VANILLA, drop="X-Amz-Date"), "IncompleteSignature"),
        ]
        for name, run, code in cases:
            with self.subTest(name):
                result = run()
                self.assertIsNotNone(result)
                self.assertEqual(result[0], code)

    def test_unknown_key(self):
        method, path, query, headers, body, auth = VANILLA
        awsapi.STATE.credentials = {}
        msg = email.message.Message()
        for n, v in headers:
            msg[n] = v
        msg["Authorization"] = auth
        self.assertEqual(awsapi.check_signature(method, path, query, msg, body, "service")[0],
                         "UnrecognizedClientException")


class ServedEndpoints(unittest.TestCase):
    """The unsigned parts (instance metadata, STS web identity) and the query
    rule matching, over a loopback server started here."""

    def setUp(self):
        self.server = awsapi.Server(("127.0.0.1", 0), awsapi.Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        creds = [{"AccessKeyId": "ASIA1", "SecretAccessKey": "s1", "SessionToken": "t1",
                  "Expiration": "2020-01-01T01:00:00Z"},
                 {"AccessKeyId": "ASIA2", "SecretAccessKey": "s2", "SessionToken": "t2",
                  "Expiration": "2020-01-01T02:00:00Z"}]
        self.call("POST", "/__fake/script", json.dumps({
            "rules": [{"action": "DescribeDBInstances", "match": {"DBInstanceIdentifier": "db1"}, "times": 1,
                       "raw": "<ok/>"}],
            "web_identity": {"token": "jwt-text", "role_arn": "arn:aws:iam::1:role/r", "issue": creds},
            "imds": {"role": "agent-role", "region": "eu-west-1", "issue": creds}}).encode(), {})

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()

    def call(self, method, path, body, headers):
        req = urllib.request.Request(self.base + path, data=body, method=method, headers=headers)
        try:
            with urllib.request.urlopen(req) as resp:
                return resp.status, resp.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def test_instance_metadata_needs_a_token(self):
        creds_path = "/latest/meta-data/iam/security-credentials/"
        self.assertEqual(self.call("GET", creds_path, None, {})[0], 401)
        self.assertEqual(self.call("PUT", "/latest/api/token", b"", {})[0], 400)
        status, token = self.call("PUT", "/latest/api/token", b"", {"X-aws-ec2-metadata-token-ttl-seconds": "60"})
        self.assertEqual(status, 200)
        self.assertEqual(self.call("GET", creds_path, None, {"X-aws-ec2-metadata-token": "forged"})[0], 401)
        with_token = {"X-aws-ec2-metadata-token": token}
        self.assertEqual(self.call("GET", creds_path, None, with_token), (200, "agent-role"))
        first = json.loads(self.call("GET", creds_path + "agent-role", None, with_token)[1])
        second = json.loads(self.call("GET", creds_path + "agent-role", None, with_token)[1])
        self.assertEqual((first["AccessKeyId"], first["Token"]), ("ASIA1", "t1"))
        self.assertEqual(second["AccessKeyId"], "ASIA2")
        self.assertEqual(self.call("GET", "/latest/meta-data/placement/region", None, with_token),
                         (200, "eu-west-1"))
        self.assertEqual(awsapi.STATE.credentials["ASIA2"], {"secret": "s2", "token": "t2"})

    def test_web_identity_checks_token_and_role(self):
        form = {"Action": "AssumeRoleWithWebIdentity", "Version": "2011-06-15", "RoleSessionName": "s",
                "RoleArn": "arn:aws:iam::1:role/r"}
        hdr = {"Content-Type": "application/x-www-form-urlencoded"}
        cases = [("wrong token", dict(form, WebIdentityToken="other"), 400, "InvalidIdentityToken"),
                 ("wrong role", dict(form, WebIdentityToken="jwt-text", RoleArn="arn:x"), 403, "AccessDenied"),
                 ("good", dict(form, WebIdentityToken="jwt-text"), 200, "<AccessKeyId>ASIA1</AccessKeyId>")]
        for name, f, status, text in cases:
            with self.subTest(name):
                got = self.call("POST", "/", urllib.parse.urlencode(f).encode(), hdr)
                self.assertEqual(got[0], status)
                self.assertIn(text, got[1])

    def test_query_rules_are_signed_and_spent(self):
        awsapi.STATE.credentials = {}
        hdr = {"Content-Type": "application/x-www-form-urlencoded"}
        body = b"Action=DescribeDBInstances&Version=2014-10-31&DBInstanceIdentifier=db1"
        status, text = self.call("POST", "/", body, hdr)
        self.assertEqual(status, 403)
        self.assertIn("<Code>MissingAuthenticationToken</Code>", text)
        recorded = json.loads(self.call("GET", "/__fake/requests", None, {})[1])["requests"]
        self.assertEqual(recorded[-1]["action"], "DescribeDBInstances")
        self.assertEqual(recorded[-1]["input"]["DBInstanceIdentifier"], "db1")
        self.assertFalse(recorded[-1]["signature_ok"])
        self.assertIsNone(awsapi.take_rule("action", "DescribeDBInstances", {"DBInstanceIdentifier": "db2"}))
        self.assertIsNotNone(awsapi.take_rule("action", "DescribeDBInstances", {"DBInstanceIdentifier": "db1"}))
        self.assertIsNone(awsapi.take_rule("action", "DescribeDBInstances", {"DBInstanceIdentifier": "db1"}))


if __name__ == "__main__":
    unittest.main()
