"""FreeTDS's tsql (a client we did not write) against the test server:
log-in plain, encrypted and refused, and the rows of every column type."""

import datetime as dt
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from testcerts import make_certs  # noqa: E402
from tdsserver import Scenario, Server  # noqa: E402

EXAMPLE = os.path.join(HERE, "scenarios", "example.json")
TSQL = shutil.which("tsql")


def tsql_date(t):
    """tsql's default rendering of a date/time value: month day year hour:minute AM/PM."""
    return t.strftime("%b %e %Y %I:%M%p")


@unittest.skipIf(TSQL is None, "tsql (Debian freetds-bin) is not installed; run scripts/install-deps.sh")
class FreeTDS(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tds-freetds-")
        cls.ca, cls.cert, cls.key = make_certs(cls.dir)
        cls.server = Server(Scenario.load(EXAMPLE), certfile=cls.cert, keyfile=cls.key).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def tsql(self, user, password, sql, encryption="off", ca=None, extra=""):
        conf = os.path.join(self.dir, "freetds-%s.conf" % self.id().split(".")[-1])
        with open(conf, "w") as f:
            f.write("[global]\n\ttds version = 7.4\n[fake]\n\thost = 127.0.0.1\n\tport = %d\n\tencryption = %s\n"
                    % (self.server.port, encryption))
            if ca:
                f.write("\tca file = %s\n" % ca)
            f.write(extra)
        env = dict(os.environ, FREETDSCONF=conf, LC_ALL="C.UTF-8")
        script = "".join("%s\ngo\n" % q for q in sql) + "exit\n"
        return subprocess.run([TSQL, "-S", "fake", "-U", user, "-P", password, "-o", "q"], input=script,
                              capture_output=True, text=True, env=env, timeout=30)

    def rows(self, out):
        """The tab-separated lines of tsql's quiet output, header included."""
        return [line.split("\t") for line in out.splitlines() if line.strip()]

    def last_login(self):
        return self.server.find("login_ok")[-1]

    def test_plain_login_and_query(self):
        r = self.tsql("sa", "Passw0rd!", ["select 1;"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.rows(r.stdout), [["1"]])  # the empty column name leaves an empty header line
        self.assertEqual(self.last_login()["encryption"], "none")

    def test_encrypted_logins(self):
        # FreeTDS "request" offers encryption off (the login alone is encrypted),
        # "require" offers it on (the whole session is).
        for setting, mode in (("request", "login"), ("require", "full")):
            with self.subTest(setting=setting):
                r = self.tsql("sa", "Passw0rd!", ["select 1;"], encryption=setting, ca=self.ca)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertIn("1", [x[0] for x in self.rows(r.stdout)])
                self.assertEqual(self.last_login()["encryption"], mode)

    def test_certificate_of_another_ca_is_refused(self):
        other = tempfile.mkdtemp(prefix="tds-otherca-", dir=self.dir)
        other_ca, _, _ = make_certs(other)
        before = len(self.server.find("login_ok"))
        r = self.tsql("sa", "Passw0rd!", ["select 1;"], encryption="require", ca=other_ca)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(len(self.server.find("login_ok")), before)

    def test_wrong_password(self):
        r = self.tsql("sa", "not-the-password", ["select 1;"])
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("Msg 18456", r.stdout + r.stderr)
        self.assertIn("Login failed for user 'sa'.", r.stdout + r.stderr)

    def test_windows_logins(self):
        for extra, response in (("", "NTLMv2"), ("\tuse ntlmv2 = no\n", "NTLM2 session")):
            with self.subTest(response=response):
                r = self.tsql("CORP\\alice", "Al1ce!", ["select 1;"], extra=extra)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                ev = self.server.find("ntlm")[-1]
                self.assertEqual((ev["ok"], ev["response"]), (True, response))
        r = self.tsql("CORP\\alice", "wrong", ["select 1;"])
        self.assertIn("Msg 18456", r.stdout + r.stderr)

    def test_every_column_type_prints(self):
        r = self.tsql("sa", "Passw0rd!", ["select * from all_types"])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = self.rows(r.stdout)
        header, values, nulls = rows[0], rows[1], rows[2]
        want = {
            "i1": "255", "i2": "-32768", "i4": "2147483647", "i8": "-9223372036854775808", "b": "1", "r": "1.5",
            "f": "3.25", "m": "922337203685477.5807", "sm": "-214748.3648", "d": "12345.6789",
            "n": "9" * 38, "dt": tsql_date(dt.datetime(2024, 2, 29, 23, 59, 59)),
            "sdt": tsql_date(dt.datetime(2024, 2, 29, 12, 34)), "da": tsql_date(dt.datetime(1, 1, 1)),
            # tsql shows a time of day on the date 1900-01-01
            "t": tsql_date(dt.datetime(1900, 1, 1, 13, 14, 15)),
            "dt2": tsql_date(dt.datetime(9999, 12, 31, 23, 59, 59)),
            "dto": tsql_date(dt.datetime(2024, 1, 2, 3, 4, 5)),
            "g": "6F9619FF-8B86-D011-B42D-00C04FC964FF", "vc": "caf\u00e9",
            "vc1251": "\u041f\u0440\u0438\u0432\u0435\u0442", "vc932": "\u65e5\u672c\u8a9e",
            "nvc": "\u00fcn\u00efc\u00f6d\u00e9 \u2713", "c": "ab   ", "nc": "xy   ", "vb": "deadbeef",
            "bn": "01020000",
        }
        self.assertEqual(header, list(want))
        for name, got in zip(header, values):
            with self.subTest(column=name):
                self.assertEqual(got, want[name])
        self.assertEqual(nulls, ["NULL"] * len(want))

    def test_large_and_legacy_types_print(self):
        r = self.tsql("sa", "Passw0rd!", ["select * from big_values", "select variant_values"])
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = self.rows(r.stdout)
        self.assertEqual(rows[0], ["nv", "vb", "vc", "x", "tx", "ntx", "img"])
        self.assertEqual(rows[1], ["abc\u00e9" * 1000, "00ff" * 5, "x" * 9000, "<a b=\"1\">text</a>", "old text",
                                   "old ntext \u00e9", "89504e47"])
        self.assertEqual(rows[2:], [["v"], ["42"], ["hi"], ["3.14"],
                                    [tsql_date(dt.datetime(2024, 5, 6, 7, 8, 9))], ["NULL"]])

    def test_server_error_is_shown(self):
        r = self.tsql("sa", "Passw0rd!", ["select * from missing_table"])
        self.assertIn("Msg 208", r.stdout + r.stderr)
        self.assertIn("Invalid object name 'missing_table'.", r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main()
