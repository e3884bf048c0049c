"""Tests of the test SQL Server, through the independent raw client."""

import datetime as dt
import decimal
import hashlib
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import rawclient as rc  # noqa: E402
from testcerts import make_certs  # noqa: E402
from tdsserver import Browser, Scenario, ScenarioError, Server  # noqa: E402
from tdsserver.des import des_encrypt_block, desl  # noqa: E402
from tdsserver.md4 import md4  # noqa: E402
from tdsserver import ntlm  # noqa: E402
from tdsserver import busy  # noqa: E402

EXAMPLE = os.path.join(HERE, "scenarios", "example.json")
PYTHON = "/usr/bin/python3"


def load_example(**server_overrides):
    with open(EXAMPLE) as f:
        spec = json.load(f)
    spec["server"].update(server_overrides)
    return spec


class Certs:
    dir = None

    @classmethod
    def get(cls):
        if cls.dir is None:
            cls.dir = tempfile.mkdtemp(prefix="tdscerts-")
            cls.paths = make_certs(cls.dir)
        return cls.paths

    @classmethod
    def cleanup(cls):
        if cls.dir:
            shutil.rmtree(cls.dir, ignore_errors=True)
            cls.dir = None


def tearDownModule():
    Certs.cleanup()


class ServerCase(unittest.TestCase):
    spec = None
    tls = False

    def setUp(self):
        spec = self.spec if self.spec is not None else load_example()
        kw = {}
        if self.tls:
            ca, cert, key = Certs.get()
            kw = dict(certfile=cert, keyfile=key)
            self.ca = ca
        self.server = Server(Scenario(spec), **kw).start()
        self.addCleanup(self.server.stop)
        self.addCleanup(self.no_internal_errors)

    def no_internal_errors(self):
        self.assertEqual([e["error"] for e in self.server.find("internal_error")], [])

    def client(self, **kw):
        c = rc.Client(self.server.port, **kw)
        self.addCleanup(c.close)
        return c

    def logged_in(self, user="sa", password="Passw0rd!", **kw):
        c = self.client(packet_size=kw.pop("packet_size", 4096))
        c.prelogin(2)
        c.login(user, password, **kw)
        return c


class HashVectors(unittest.TestCase):
    def test_md4_rfc1320(self):
        cases = [(b"", "31d6cfe0d16ae931b73c59d7e0c089c0"), (b"a", "bde52cb31de33e46245e05fbdbd6fb24"),
                 (b"abc", "a448017aaf21d8525fc10ae87aa6729d"),
                 (b"message digest", "d9130a8164549fe818874806e1c7014b"),
                 (b"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"),
                 (b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                  "043f8582f241db351ce627e153e7f0e4"),
                 (b"1234567890" * 8, "e33b4ddc9c38f2199c3e7b164fcc0536")]
        for msg, want in cases:
            with self.subTest(msg=msg):
                self.assertEqual(md4(msg).hex(), want)

    def test_des_fips_vector(self):
        self.assertEqual(des_encrypt_block(bytes.fromhex("133457799BBCDFF1"), bytes.fromhex("0123456789ABCDEF")).hex(),
                         "85e813540f0ab405")

    def test_ntlm_vectors_of_ms_nlmp(self):
        sc, cc = bytes.fromhex("0123456789abcdef"), bytes.fromhex("aaaaaaaaaaaaaaaa")
        self.assertEqual(desl(ntlm.nt_hash("Password"), sc).hex(), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94")
        self.assertEqual(desl(ntlm.nt_hash("Password"), hashlib.md5(sc + cc).digest()[:8]).hex(),
                         "7537f803ae367128ca458204bde7caf81e97ed2683267232")
        self.assertEqual(ntlm.ntowf_v2("Password", "User", "Domain").hex(), "0c868a403bfd7a93a3001ef22ef02e3f")


class ScenarioValidation(unittest.TestCase):
    def test_bad_scenarios_name_the_bad_value(self):
        cases = [
            ({"server": {"encryption": "sometimes"}}, "sometimes"),
            ({"queries": [{"text": "x", "regex": "y"}]}, "exactly one of"),
            ({"queries": [{"text": "x", "fault": "explode"}]}, "explode"),
            ({"queries": [{"text": "x", "results": [{"columns": [{"name": "a", "type": "int"}], "rows": [[1, 2]]}]}]},
             "expected 1 values"),
            ({"queries": [{"text": "x", "results": [{"columns": [{"name": "a", "type": "blob"}], "rows": []}]}]},
             "blob"),
            ({"queries": [{"text": "x", "results": [{"columns": [{"name": "a", "type": "tinyint"}],
                                                      "rows": [[300]]}]}]}, "300"),
            ({"queries": [{"text": "x", "results": [{"columns": [{"name": "a", "type": "varchar(2)"}],
                                                      "rows": [["abc"]]}]}]}, "varchar(2)"),
            ({"queries": [{"text": "x", "results": [{"columns": [{"name": "a", "type": "decimal(3,1)"}],
                                                      "rows": [["123.4"]]}]}]}, "123.4"),
            ({"queries": [{"text": "x", "results": [{"columns": [{"name": "a", "type": "datetime"}],
                                                      "rows": [["yesterday"]]}]}]}, "yesterday"),
            ({"queries": [{"text": "x", "results": [{"columns": [{"name": "a", "type": "varchar(5)",
                                                                  "collation": "Klingon"}], "rows": []}]}]},
             "Klingon"),
            ({"queries": [{"text": "x", "results": [{"columns": [{"name": "a", "type": "varchar(5)",
                                                                  "collation": "cp1251"}], "rows": [["\u65e5"]]}]}]},
             "1251"),
        ]
        for spec, needle in cases:
            with self.subTest(needle=needle):
                with self.assertRaises(ScenarioError) as cm:
                    Scenario(spec)
                self.assertIn(needle, str(cm.exception))

    def test_encryption_on_without_certificate_is_refused(self):
        with self.assertRaises(ScenarioError):
            Server(Scenario({"server": {"encryption": "on"}}))

    def test_example_scenario_loads(self):
        self.assertGreater(len(Scenario.load(EXAMPLE).entries), 10)


class PreloginAndEncryption(ServerCase):
    tls = True

    def test_negotiation_matrix(self):
        # (server policy, client offer) -> (answer byte, connection usable)
        cases = [("off", 0, 0, True), ("off", 1, 1, True), ("off", 2, 2, True),
                 ("on", 0, 1, True), ("on", 1, 1, True), ("on", 2, 3, False),
                 ("required", 0, 3, True), ("required", 1, 3, True), ("required", 2, 3, False),
                 ("not_supported", 0, 2, True), ("not_supported", 2, 2, True), ("not_supported", 1, 2, False),
                 ("off", 3, 1, True), ("not_supported", 3, 2, False)]
        ca, cert, key = Certs.get()
        for policy, offer, answer, usable in cases:
            with self.subTest(policy=policy, offer=offer):
                srv = Server(Scenario(load_example(encryption=policy)), certfile=cert, keyfile=key).start()
                try:
                    c = rc.Client(srv.port)
                    opts = c.prelogin(offer)
                    self.assertEqual(opts[1], bytes([answer]))
                    if usable:
                        if answer != 2:
                            c.start_tls(cafile=ca, login_only=answer == 0)
                        res = c.login("sa", "Passw0rd!")
                        self.assertEqual(res.loginack[1], 0x74000004)
                        self.assertEqual(c.batch("select 1;").sets[0][1], [[1]])
                        mode = {0: "login", 1: "full", 3: "full", 2: "none"}[answer]
                        self.assertEqual(srv.find("login_ok")[0]["encryption"], mode)
                    else:
                        with self.assertRaises(rc.Closed):
                            c.read_packet()
                    c.close()
                finally:
                    srv.stop()

    def test_login_only_mode_encrypts_only_the_first_login_packet(self):
        c = self.client(packet_size=512)
        self.assertEqual(c.prelogin(0)[1], b"\x00")
        tls = c.start_tls(cafile=self.ca, login_only=True)
        self.assertEqual(tls.version(), "TLSv1.2")
        # A long application name makes LOGIN7 span several 512-byte packets;
        # only the first goes through TLS.
        c.packet_size = 512
        c.login("sa", "Passw0rd!", app="a" * 400)
        self.assertIsNone(c.tls)
        self.assertEqual(c.batch("select 1;").sets[0][1], [[1]])
        self.assertEqual([(e["packets"], e["tls_packets"]) for e in self.server.find("login7")], [(2, 1)])

    def test_login_only_mode_accepts_the_whole_login_message_through_tls(self):
        c = self.client(packet_size=512)
        c.prelogin(0)
        c.start_tls(cafile=self.ca, login_only=True, whole_login=True)
        c.packet_size = 512
        c.login("sa", "Passw0rd!", app="a" * 400)
        self.assertIsNone(c.tls)
        self.assertEqual(c.batch("select 1;").sets[0][1], [[1]])
        self.assertEqual([(e["packets"], e["tls_packets"]) for e in self.server.find("login7")], [(2, 2)])

    def test_large_answers_and_attention_through_tls(self):
        c = self.client(packet_size=8192)
        self.assertEqual(c.prelogin(1)[1], b"\x01")
        c.start_tls(cafile=self.ca)
        c.login("sa", "Passw0rd!")
        rows = c.batch("select * from sys.dm_exec_query_stats").sets[0][1]
        self.assertEqual(len(rows), 1000)
        self.assertEqual(rows[999][3], "gen-000999")
        c.send_message(0x01, c.all_headers() + rc.ucs2("waitfor delay '00:00:02'"))
        c.attention()
        self.assertEqual(c.read_result().dones[-1][1] & 0x20, 0x20)
        self.assertEqual(c.batch("select 1;").sets[0][1], [[1]])

    def test_prelogin_answer_carries_version_and_instance_options(self):
        c = self.client()
        opts = c.prelogin(2)
        self.assertEqual(opts[0], bytes([16, 0]) + struct.pack(">HH", 4095, 0))
        self.assertEqual(opts[2], b"\x00")
        self.assertEqual(opts[4], b"\x00")


class Login(ServerCase):
    def test_login_answers(self):
        c = self.client()
        c.prelogin(2)
        res = c.login("sa", "Passw0rd!", database="shop", app="monitor-test")
        self.assertEqual(res.loginack, (1, 0x74000004, "Microsoft SQL Server", (16, 0, 4095 >> 8, 4095 & 0xFF)))
        kinds = {k: (n, o) for k, n, o in res.envchanges}
        self.assertEqual(kinds[1], ("shop", "master"))
        self.assertEqual(kinds[7][0], bytes([0x09, 0x04, 0xD0, 0x00, 0x34]))
        self.assertEqual(kinds[4], ("4096", "4096"))
        self.assertIn(5701, [i[0] for i in res.infos])
        self.assertEqual(res.dones[-1][1], 0)
        ev = self.server.find("login7")[0]
        self.assertEqual((ev["user"], ev["database"], ev["app_name"]), ("sa", "shop", "monitor-test"))
        self.assertNotIn("Passw0rd!".encode("utf-16-le"), ev["password_raw"])

    def test_wrong_password_and_unknown_user_get_18456_and_a_closed_connection(self):
        for user, password in (("sa", "nope"), ("nobody", "Passw0rd!"), ("CORP\\alice", "Al1ce!")):
            with self.subTest(user=user):
                c = self.client()
                c.prelogin(2)
                res = c.login7(user, password)
                self.assertEqual(res.errors[0][:3], (18456, "Login failed for user '%s'." % user, 14))
                self.assertEqual(res.dones[-1][1] & 0x02, 0x02)
                self.assertIsNone(res.loginack)
                with self.assertRaises(rc.Closed):
                    c.read_packet()

    def test_default_database_read_only_intent_and_unknown_database(self):
        c = self.client()
        c.prelogin(2)
        c.login("monitor", "m0nitor!", type_flags=0x20)
        self.assertEqual(self.server.find("login_ok")[0]["database"], "shop")
        self.assertTrue(self.server.find("login_ok")[0]["read_only"])
        c2 = self.client()
        c2.prelogin(2)
        res = c2.login7("sa", "Passw0rd!", database="nosuchdb")
        self.assertEqual(res.errors[0][0], 4060)

    def test_packet_size_negotiation_and_multi_packet_answers(self):
        for size in (512, 8192, 32767):
            with self.subTest(size=size):
                c = self.logged_in(packet_size=size)
                self.assertEqual(c.packet_size, size)
                res = c.batch("select * from sys.dm_exec_query_stats")
                self.assertEqual(len(res.sets[0][1]), 1000)
                big = [p for p in c.packets_in if p[0] == 4]
                self.assertTrue(all(p[2] <= size for p in big))
                self.assertEqual([p for p in big if p[2] == size][:1], [(4, 0, size)])

    def test_routing_sends_the_client_to_another_server(self):
        target = Server(Scenario(load_example())).start()
        self.addCleanup(target.stop)
        spec = load_example(routing={"host": "127.0.0.1", "port": target.port})
        router = Server(Scenario(spec)).start()
        self.addCleanup(router.stop)
        c = rc.Client(router.port)
        self.addCleanup(c.close)
        c.prelogin(2)
        res = c.login("sa", "Passw0rd!")
        routing = [e for e in res.envchanges if e[0] == 20]
        self.assertEqual(routing, [(20, (0, target.port, "127.0.0.1"), 0)])
        with self.assertRaises(rc.Closed):
            c.read_packet()
        c2 = rc.Client(target.port)
        self.addCleanup(c2.close)
        c2.prelogin(2)
        c2.login("sa", "Passw0rd!")
        self.assertEqual(c2.batch("select 1;").sets[0][1], [[1]])

    def test_routing_only_for_read_only_intent(self):
        spec = load_example(routing={"host": "127.0.0.1", "port": 1, "read_only_only": True})
        srv = Server(Scenario(spec)).start()
        self.addCleanup(srv.stop)
        for flags, routed in ((0, False), (0x20, True)):
            c = rc.Client(srv.port)
            self.addCleanup(c.close)
            c.prelogin(2)
            res = c.login("sa", "Passw0rd!", type_flags=flags, database="master")
            self.assertEqual(any(e[0] == 20 for e in res.envchanges), routed)


def des_by_openssl(key8, block8):
    """DES from the openssl command, so the test does not check the server's
    DES with itself."""
    out = subprocess.run(["openssl", "enc", "-des-ecb", "-K", key8.hex(), "-nopad", "-provider", "legacy",
                          "-provider", "default"], input=block8, stdout=subprocess.PIPE, check=True).stdout
    return out[:8]


def key7to8(k7):
    v = int.from_bytes(k7, "big")
    return bytes(((v >> (49 - 7 * i)) & 0x7F) << 1 for i in range(8))


class WindowsLogin(ServerCase):
    def ntlm_login(self, password, target_info=True, ess=True):
        self.server.scenario.ntlm_target_info = target_info
        self.server.scenario.ntlm_ess = ess
        c = self.client()
        c.prelogin(2)
        res = c.login7(sspi=rc.ntlm_negotiate("CORP", "testhost"), option_flags2=0x82)
        self.assertIsNotNone(res.sspi)
        challenge = res.sspi
        flags = struct.unpack("<I", challenge[20:24])[0]
        self.assertEqual(bool(flags & 0x00800000), target_info)
        if target_info:
            auth = rc.ntlm_authenticate(challenge, "CORP", "alice", password, md4)
        else:
            # NTLM2 session response (or NTLMv1 without extended session
            # security), computed with openssl's DES
            cc = os.urandom(8)
            sc = challenge[24:32]
            key = md4(password.encode("utf-16-le")) + b"\x00" * 5
            data = hashlib.md5(sc + cc).digest()[:8] if ess else sc
            nt = b"".join(des_by_openssl(key7to8(key[i:i + 7]), data) for i in (0, 7, 14))
            lm = cc + b"\x00" * 16 if ess else nt
            payload = [lm, nt, rc.ucs2("CORP"), rc.ucs2("alice"), rc.ucs2("testhost")]
            head = b"NTLMSSP\x00" + struct.pack("<I", 3)
            off = 88
            for p in payload:
                head += struct.pack("<HHI", len(p), len(p), off)
                off += len(p)
            auth = head + struct.pack("<HHI", 0, 0, off) + struct.pack("<I", flags) + b"\x00" * 24 + b"".join(payload)
        c.send_message(0x11, auth)
        return c, c.read_result()

    CASES = [(True, True, "NTLMv2"), (False, True, "NTLM2 session"), (False, False, "NTLMv1")]

    def test_ntlmv2_ntlm2_session_and_ntlmv1_logins(self):
        for target_info, ess, kind in self.CASES:
            with self.subTest(kind=kind):
                c, res = self.ntlm_login("Al1ce!", target_info, ess)
                self.assertIsNotNone(res.loginack)
                self.assertEqual(c.batch("select 1;").sets[0][1], [[1]])
                ev = self.server.find("ntlm")[-1]
                self.assertEqual((ev["user"], ev["ok"], ev["response"]), ("CORP\\alice", True, kind))

    def test_wrong_windows_password_is_refused(self):
        for target_info, ess, kind in self.CASES:
            with self.subTest(kind=kind):
                _, res = self.ntlm_login("wrong", target_info, ess)
                self.assertEqual(res.errors[0][0], 18456)
                self.assertIsNone(res.loginack)
                self.assertEqual(self.server.find("ntlm")[-1]["response"], kind)


class Results(ServerCase):
    def test_every_column_type_decodes(self):
        c = self.logged_in()
        res = c.batch("select * from all_types")
        cols, rows = res.sets[0]
        want = [255, -32768, 2147483647, -9223372036854775808, True, 1.5, 3.25,
                decimal.Decimal("922337203685477.5807"), decimal.Decimal("-214748.3648"),
                decimal.Decimal("12345.6789"), decimal.Decimal("99999999999999999999999999999999999999"),
                dt.datetime(2024, 2, 29, 23, 59, 59, 997000), dt.datetime(2024, 2, 29, 12, 34),
                dt.date(1, 1, 1), dt.time(13, 14, 15, 123000), dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
                dt.datetime(2024, 1, 2, 3, 4, 5, 120000, tzinfo=dt.timezone(dt.timedelta(hours=5, minutes=30))),
                "6f9619ff-8b86-d011-b42d-00c04fc964ff", "caf\u00e9", "\u041f\u0440\u0438\u0432\u0435\u0442",
                "\u65e5\u672c\u8a9e", "\u00fcn\u00efc\u00f6d\u00e9 \u2713", "ab   ", "xy   ",
                bytes.fromhex("DEADBEEF"), bytes.fromhex("01020000")]
        self.assertEqual(len(rows[0]), len(want))
        for col, got, exp in zip(cols, rows[0], want):
            with self.subTest(column=col.name):
                self.assertEqual(got, exp)
        self.assertEqual(rows[1], [None] * len(want))
        self.assertEqual(res.row_tokens, [0xD1, 0xD2])
        self.assertEqual(res.dones[-1], (0xFD, 0x10, 0xC1, 2))
        # the Cyrillic and Japanese columns really use their code pages on the wire
        self.assertEqual([c.codec for c in cols[18:21]], ["cp1252", "cp1251", "cp932"])

    def test_not_null_columns_use_fixed_length_types(self):
        spec = {"queries": [{"text": "q", "results": [{"columns": [
            {"name": n, "type": t, "nullable": False} for n, t in
            [("a", "tinyint"), ("b", "smallint"), ("c", "int"), ("d", "bigint"), ("e", "bit"), ("f", "real"),
             ("g", "float"), ("h", "money"), ("i", "smallmoney"), ("j", "datetime"), ("k", "smalldatetime")]],
            "rows": [[1, 2, 3, 4, False, 0.5, 0.25, "-1.2345", "0.0001", "1900-01-01T00:00:00.997",
                      "1900-01-01T00:01"]]}]}]}
        srv = Server(Scenario(spec)).start()
        self.addCleanup(srv.stop)
        c = rc.Client(srv.port)
        self.addCleanup(c.close)
        c.prelogin(2)
        c.login("sa", "Passw0rd!")
        cols, rows = c.batch("q").sets[0]
        self.assertEqual([x.code for x in cols], [0x30, 0x34, 0x38, 0x7F, 0x32, 0x3B, 0x3E, 0x3C, 0x7A, 0x3D, 0x3A])
        self.assertEqual(rows[0], [1, 2, 3, 4, False, 0.5, 0.25, decimal.Decimal("-1.2345"),
                                   decimal.Decimal("0.0001"), dt.datetime(1900, 1, 1, 0, 0, 0, 997000),
                                   dt.datetime(1900, 1, 1, 0, 1)])

    def test_short_length_legacy_types_and_udt(self):
        spec = {"queries": [{"text": "q", "results": [{"columns": [
            {"name": n, "type": t} for n, t in
            [("c", "legacy_char(4)"), ("vc", "legacy_varchar(10)"), ("b", "legacy_binary(3)"),
             ("vb", "legacy_varbinary(5)"), ("d", "legacy_decimal(9,2)"), ("n", "legacy_numeric(20,0)"),
             ("h", "hierarchyid")]],
            "rows": [["ab", "caf\u00e9", "0x01", "0x0203", "-12.34", "12345678901234567890", "0x5AC0"],
                     [None] * 7]}]}]}
        srv = Server(Scenario(spec)).start()
        self.addCleanup(srv.stop)
        c = rc.Client(srv.port)
        self.addCleanup(c.close)
        c.prelogin(2)
        c.login("sa", "Passw0rd!")
        cols, rows = c.batch("q").sets[0]
        self.assertEqual([x.code for x in cols], [0x2F, 0x27, 0x2D, 0x25, 0x37, 0x3F, 0xF0])
        self.assertEqual(cols[6].udt[2], "hierarchyid")
        self.assertEqual(rows, [["ab  ", "caf\u00e9", b"\x01\x00\x00", b"\x02\x03", decimal.Decimal("-12.34"),
                                 decimal.Decimal("12345678901234567890"), b"\x5a\xc0"], [None] * 7])
        with self.assertRaises(ScenarioError):
            Scenario({"queries": [{"text": "q", "results": [{"columns": [{"name": "v", "type": "legacy_varchar(3)"}],
                                                              "rows": [[""]]}]}]})

    def test_max_types_arrive_as_plp_in_several_chunks(self):
        c = self.logged_in()
        cols, rows = c.batch("select * from big_values").sets[0]
        nv, vb, vc, x, tx, ntx, img = rows[0]
        self.assertEqual(nv, "abc\u00e9" * 1000)
        self.assertEqual(cols[0].last_chunks, 8)  # 8000 bytes in 1000-byte chunks
        self.assertEqual(vb, bytes.fromhex("00ff") * 5)
        self.assertEqual(vc, "x" * 9000)
        self.assertEqual(cols[2].last_chunks, 3)
        self.assertEqual((x, tx, ntx, img), ("<a b=\"1\">text</a>", "old text", "old ntext \u00e9",
                                             bytes.fromhex("89504E47")))

    def test_sql_variant_values(self):
        c = self.logged_in()
        rows = c.batch("select variant_values").sets[0][1]
        self.assertEqual([r[0] for r in rows], [
            {"base": 0x38, "value": 42}, {"base": 0xE7, "value": "hi"},
            {"base": 0x6A, "value": decimal.Decimal("3.14")},
            {"base": 0x2A, "value": dt.datetime(2024, 5, 6, 7, 8, 9, 123000)}, None])

    def test_server_error_and_info(self):
        c = self.logged_in()
        with self.assertRaises(rc.ServerError) as cm:
            c.batch("select * from missing_table")
        self.assertEqual((cm.exception.number, cm.exception.message), (208, "Invalid object name 'missing_table'."))
        res = c.batch("update t set x = 1")
        self.assertEqual(res.infos[0][1], "updating")
        self.assertEqual(res.dones[-1], (0xFD, 0x10, 0, 3))
        res = c.batch("select nothing we know", raise_errors=False)
        self.assertEqual(res.errors[0][0], 50000)
        self.assertIn("select nothing we know", res.errors[0][1])
        self.assertEqual(res.dones[-1][1] & 2, 2)

    def test_regex_matches_without_the_agent_comment(self):
        c = self.logged_in()
        res = c.batch("/*kxopts,sampleexplain*/ select @@version")
        self.assertIn("16.0.4095", res.sets[0][1][0][0])
        self.assertEqual(self.server.find("batch")[-1]["text"], "/*kxopts,sampleexplain*/ select @@version")

    def test_evolving_counters_and_rows_that_come_and_go(self):
        now = [1000.0]
        srv = Server(Scenario(load_example()), clock=lambda: now[0]).start()
        self.addCleanup(srv.stop)
        c = rc.Client(srv.port)
        self.addCleanup(c.close)
        c.prelogin(2)
        c.login("sa", "Passw0rd!")
        q = "SELECT counter_name, cntr_value FROM sys.dm_os_performance_counters"
        seen = []
        for elapsed in (0, 10, 40):
            now[0] = 1000.0 + elapsed
            rows = c.batch(q).sets[0][1]
            seen.append({r[0].strip(): r[1] for r in rows})
        self.assertEqual([s["Batch Requests/sec"] for s in seen], [1000, 1250, 2000])
        self.assertEqual([s.get("Deadlocks/sec") for s in seen], [0, 10, None])

    def test_now_values_follow_the_clock(self):
        now = [1700000000.25]
        spec = {"queries": [{"text": "q", "results": [{"columns": [{"name": "t", "type": "datetime2(3)"},
                                                                    {"name": "ago", "type": "datetime"}],
                                                       "rows": [[{"now": True}, {"now": True, "offset_seconds": -60}]]}]}]}
        srv = Server(Scenario(spec), clock=lambda: now[0]).start()
        self.addCleanup(srv.stop)
        c = rc.Client(srv.port)
        self.addCleanup(c.close)
        c.prelogin(2)
        c.login("sa", "Passw0rd!")
        t0 = dt.datetime(2023, 11, 14, 22, 13, 20, 250000)
        self.assertEqual(c.batch("q").sets[0][1], [[t0, t0 - dt.timedelta(seconds=60)]])
        now[0] += 3600
        self.assertEqual(c.batch("q").sets[0][1][0][0], t0 + dt.timedelta(hours=1))

    def test_now_text_and_compress_values(self):
        import gzip
        now = [1700000000.25]
        template = "<event timestamp=\"{now}\"/>"
        spec = {"queries": [{"text": "q", "results": [{"columns": [{"name": "x", "type": "nvarchar(max)"},
                                                                    {"name": "z", "type": "varbinary(max)"}],
                                                       "rows": [[{"now_text": template, "offset_seconds": -5},
                                                                 {"compress": {"now_text": template}}]]}]}]}
        srv = Server(Scenario(spec), clock=lambda: now[0]).start()
        self.addCleanup(srv.stop)
        c = rc.Client(srv.port)
        self.addCleanup(c.close)
        c.prelogin(2)
        c.login("sa", "Passw0rd!")
        text, packed = c.batch("q").sets[0][1][0]
        self.assertEqual(text, "<event timestamp=\"2023-11-14T22:13:15.250Z\"/>")
        self.assertEqual(gzip.decompress(packed).decode("utf-16-le"),
                         "<event timestamp=\"2023-11-14T22:13:20.250Z\"/>")

    def test_generated_query_stats(self):
        c = self.logged_in()
        cols, rows = c.batch("select * from sys.dm_exec_query_stats").sets[0]
        self.assertEqual([x.name for x in cols], ["sql_handle", "statement_start_offset", "statement_end_offset",
                                                   "plan_generation", "creation_time", "last_execution_time",
                                                   "execution_count", "total_elapsed_time"])
        self.assertEqual(len(rows), 1000)
        self.assertEqual(rows[7][0], struct.pack("<Q", 7) * 8)
        self.assertEqual(rows[7][3], "gen-000007")
        self.assertEqual(rows[7][6:], [22, 7017])

    def test_use_changes_database_and_reset_restores_it(self):
        c = self.logged_in()
        res = c.batch("use tempdb")
        self.assertIn((1, "tempdb", "master"), res.envchanges)
        c.batch("select 1;")
        self.assertEqual(self.server.find("batch")[-1]["database"], "tempdb")
        res = c.batch("select 1;", reset=True)
        self.assertIn((18, b"", b""), res.envchanges)
        ev = self.server.find("batch")[-1]
        self.assertEqual((ev["database"], ev["reset"]), ("master", True))


class EdgeCases(ServerCase):
    spec = {"queries": [
        {"text": "bare error done", "results": [{"done": {"status": 2}}]},
        {"text": "unknown envchange", "results": [{"raw": "e304006301" "0000"}, {"rows_affected": 1}]},
        {"text": "empty packet first", "fault": "header_only_packet", "results": [{"rows_affected": 7}]},
        {"text": "more then final", "results": [{"done": {"status": 1, "count": 0}}, {"rows_affected": 2}]}]}

    def test_scenario_edge_answers(self):
        c = self.logged_in(password="Passw0rd!")
        res = c.batch("bare error done", raise_errors=False)
        self.assertEqual((res.errors, res.dones), ([], [(0xFD, 2, 0, 0)]))
        with self.assertRaises(AssertionError) as cm:  # the raw client knows no ENVCHANGE 99
            c.batch("unknown envchange")
        self.assertIn("ENVCHANGE type 99", str(cm.exception))

    def test_header_only_packet_and_more_bit(self):
        c = self.logged_in()
        res = c.batch("empty packet first")
        self.assertEqual(c.packets_in[-2:], [(4, 0, 8), (4, 1, 21)])
        self.assertEqual(res.dones, [(0xFD, 0x10, 0, 7)])
        res = c.batch("more then final")
        self.assertEqual(res.dones, [(0xFD, 1, 0, 0), (0xFD, 0x10, 0, 2)])

    def test_transactions(self):
        c = self.logged_in()
        res = c.batch("begin tran")
        tran = [e for e in res.envchanges if e[0] == 8][0][1]
        self.assertEqual(len(tran), 8)
        res = c.batch("commit transaction;")
        self.assertEqual([e for e in res.envchanges if e[0] == 9], [(9, b"", tran)])
        with self.assertRaises(rc.ServerError) as cm:
            c.batch("rollback tran")
        self.assertEqual(cm.exception.number, 3902)
        res = c.batch("BEGIN TRANSACTION")
        second = [e for e in res.envchanges if e[0] == 8][0][1]
        self.assertNotEqual(second, tran)
        res = c.batch("rollback transaction")
        self.assertEqual([e for e in res.envchanges if e[0] == 10], [(10, b"", second)])


class Rpc(ServerCase):
    def test_sp_executesql_by_id_and_name_decodes_parameters(self):
        t = dt.datetime(2024, 3, 4, 5, 6, 7, 120000)  # a whole number of 1/300 s
        tz = dt.datetime(2024, 3, 4, 5, 6, 7, 1234, tzinfo=dt.timezone(dt.timedelta(hours=-3)))
        long_text = "\u00e9" * 4001
        params = [("@p1", rc.p_bigint(-5)), ("@p2", rc.p_nvarchar("short")), ("@p3", rc.p_nvarchar(long_text)),
                  ("@p4", rc.p_nvarchar("", plp=True)), ("@p5", rc.p_varbinary(b"\x00\x01\xff")),
                  ("@p6", rc.p_float(2.5)), ("@p7", rc.p_bit(True)), ("@p8", rc.p_datetime(t)),
                  ("@p9", rc.p_datetimeoffset(tz)), ("@p10", rc.p_null())]
        decl = "@p1 bigint,@p2 nvarchar(5),@p3 nvarchar(max),@p4 nvarchar(max),@p5 varbinary(3),@p6 float," \
               "@p7 bit,@p8 datetime,@p9 datetimeoffset(7),@p10 nvarchar(1)"
        want = [-5, "short", long_text, "", b"\x00\x01\xff", 2.5, True, t, tz, None]
        for proc in (10, "sp_executesql"):
            with self.subTest(proc=proc):
                c = self.logged_in()
                res = c.rpc(proc, [("", rc.p_nvarchar("SELECT @p1 AS a, @p2 AS b")), ("", rc.p_nvarchar(decl))]
                            + params)
                self.assertEqual(res.sets[0][1], [[-5, "short"]])
                self.assertEqual(res.return_status, [0])
                self.assertEqual([d[0] for d in res.dones], [0xFF, 0xFE])
                self.assertEqual(res.dones[0], (0xFF, 0x11, 0xC1, 1))
                ev = self.server.find("rpc")[-1]
                self.assertEqual(ev["proc"], proc)
                self.assertEqual([p[2] for p in ev["params"][2:]], want)
                self.assertEqual([p[1] for p in ev["params"][2:]][:5],
                                 ["intn(8)", "nvarchar(5)", "nvarchar(max)", "nvarchar(max)", "varbinary(3)"])

    def test_procedure_by_name_and_rpc_errors(self):
        c = self.logged_in()
        res = c.rpc("sp_server_info", [("", rc.p_bigint(1))])
        self.assertEqual(res.sets[0][1], [[1], [2]])
        self.assertEqual(res.return_status, [0])
        with self.assertRaises(rc.ServerError) as cm:
            c.rpc(10, [("", rc.p_nvarchar("select * from missing_table"))])
        self.assertEqual(cm.exception.number, 208)

    def test_missing_all_headers_closes_the_connection(self):
        c = self.logged_in()
        c.send_message(0x01, rc.ucs2("select 1;"))
        with self.assertRaises(rc.Closed):
            c.read_packet()
        self.assertTrue(any("ALL_HEADERS" in e["error"] for e in self.server.find("protocol_error")))


class AttentionAndFaults(ServerCase):
    def setUp(self):
        spec = load_example()
        spec["queries"].append({"text": "select lots", "results": [{"generate": {"shape": "query_stats",
                                                                                 "rows": 200000}}]})
        self.spec = spec
        super().setUp()

    def test_attention_during_delay(self):
        c = self.logged_in()
        c.send_message(0x01, c.all_headers() + rc.ucs2("waitfor delay '00:00:02'"))
        c.attention()
        res = c.read_result()
        self.assertEqual(res.dones[-1][1] & 0x20, 0x20)
        self.assertEqual(c.batch("select 1;").sets[0][1], [[1]])

    def test_attention_stops_a_long_result(self):
        c = self.logged_in()
        c.send_message(0x01, c.all_headers() + rc.ucs2("select lots"))
        _, status, first = c.read_packet()
        self.assertEqual(status, 0)
        c.attention()
        res = c.read_result(prefix=first)
        self.assertTrue(res.dones[-1][1] & 0x20)
        self.assertLess(len(res.sets[0][1]), 200000)
        self.assertEqual(c.batch("select 1;").sets[0][1], [[1]])

    def test_attention_after_a_complete_answer_is_acknowledged(self):
        c = self.logged_in()
        c.batch("select 1;")
        c.attention()
        self.assertEqual(c.read_result().dones, [(0xFD, 0x20, 0, 0)])

    def test_stall_until_attention(self):
        c = self.logged_in()
        c.send_message(0x01, c.all_headers() + rc.ucs2("select 'stall'"))
        c.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            c.read_packet()
        c.sock.settimeout(10)
        c.attention()
        self.assertEqual(c.read_result().dones[-1][1] & 0x20, 0x20)

    def test_faults_end_the_connection(self):
        cases = [("select 'drop'", rc.Closed), ("select 'cut'", rc.Closed), ("select 'malformed'", AssertionError)]
        for query, exc in cases:
            with self.subTest(query=query):
                c = self.logged_in()
                c.send_message(0x01, c.all_headers() + rc.ucs2(query))
                with self.assertRaises(exc):
                    c.read_result()
                if query == "select 'cut'":
                    self.assertEqual(c.packets_in[-1][:2], (4, 0))  # the last packet read was not final

    def test_concurrent_connections(self):
        errors = []

        def worker(i):
            try:
                c = rc.Client(self.server.port)
                c.prelogin(2)
                c.login("sa", "Passw0rd!")
                for _ in range(5):
                    assert c.batch("select 1;").sets[0][1] == [[1]]
                c.close()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(errors, [])
        self.assertEqual(len(self.server.find("login_ok")), 16)


class PlanCacheAnswers(ServerCase):
    """Answers by call count, by parameter value, and rows later than a
    timestamp parameter."""

    spec = {
        "queries": [
            {"text": "SELECT n", "sequence": [
                {"results": [{"columns": [{"name": "n", "type": "int"}], "rows": [[1]]}]},
                {"error": {"number": 1205, "message": "deadlock victim"}},
                {"results": [{"columns": [{"name": "n", "type": "int"}], "rows": [[3]]}]}]},
            {"text": "SELECT slow", "sequence": [
                {"results": [{"columns": [{"name": "n", "type": "int"}], "rows": [[1]]}]},
                {"delay": 600, "results": [{"columns": [{"name": "n", "type": "int"}], "rows": [[2]]}]},
                {"results": [{"columns": [{"name": "n", "type": "int"}], "rows": [[3]]}]}]},
            {"text": "SELECT text FROM t(@p1)", "by_param": {
                "name": "@p1",
                "cases": {"0x0A0B": {"results": [{"columns": [{"name": "text", "type": "nvarchar(max)"}],
                                                  "rows": [["SELECT 1"]]}]}},
                "default": {"results": [{"columns": [{"name": "text", "type": "nvarchar(max)"}],
                                         "rows": []}]}}},
            {"text": "SELECT since", "results": [{
                "columns": [{"name": "id", "type": "int"}, {"name": "last", "type": "datetime"}],
                "after_param": {"column": "last", "param": "@p1"},
                "rows": [[1, "2024-05-01T10:00:00"], [2, "2024-05-01T10:00:30"], [3, None],
                         {"values": [4, {"now": True}]}]}]},
        ]
    }

    def test_sequence_by_call_count_last_repeats(self):
        c = self.logged_in()
        self.assertEqual(c.batch("SELECT n").sets[0][1], [[1]])
        with self.assertRaises(rc.ServerError) as cm:
            c.batch("SELECT n")
        self.assertIn("1205", str(cm.exception))
        self.assertEqual(c.batch("SELECT n").sets[0][1], [[3]])
        self.assertEqual(self.logged_in().batch("SELECT n").sets[0][1], [[3]])

    def test_sequence_answer_with_a_delay_stalls_that_call_only(self):
        c = self.logged_in()
        self.assertEqual(c.batch("SELECT slow").sets[0][1], [[1]])
        c.send_message(0x01, c.all_headers() + rc.ucs2("SELECT slow"))
        c.sock.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            c.read_packet()
        c.sock.settimeout(10)
        c.attention()
        res = c.read_result()
        self.assertEqual(res.dones[-1][1] & 0x20, 0x20)
        self.assertEqual(res.sets, [])
        self.assertEqual(c.batch("SELECT slow").sets[0][1], [[3]])

    def test_by_param_value(self):
        c = self.logged_in()
        def ask(handle):
            return c.rpc(10, [("", rc.p_nvarchar("SELECT text FROM t(@p1)")),
                              ("", rc.p_nvarchar("@p1 varbinary(64)")),
                              ("", rc.p_varbinary(handle))]).sets[0][1]
        self.assertEqual(ask(b"\x0a\x0b"), [["SELECT 1"]])
        self.assertEqual(ask(b"\x0c"), [])

    def test_rows_after_a_timestamp_parameter(self):
        c = self.logged_in()
        def since(t):
            return [r[0] for r in c.rpc(10, [("", rc.p_nvarchar("SELECT since")),
                                              ("", rc.p_nvarchar("@p1 datetimeoffset(7)")),
                                              ("", rc.p_datetimeoffset(t))]).sets[0][1]]
        utc = dt.timezone.utc
        self.assertEqual(since(dt.datetime(2024, 5, 1, 9, 59, 59, tzinfo=utc)), [1, 2, 4])
        self.assertEqual(since(dt.datetime(2024, 5, 1, 10, 0, 0, tzinfo=utc)), [2, 4])
        # The same instant written with an offset.
        plus2 = dt.timezone(dt.timedelta(hours=2))
        self.assertEqual(since(dt.datetime(2024, 5, 1, 12, 0, 10, tzinfo=plus2)), [2, 4])
        # Without the parameter every row is kept.
        self.assertEqual([r[0] for r in c.batch("SELECT since").sets[0][1]], [1, 2, 3, 4])

    def test_generated_plan_cache(self):
        scenario = {"queries": [{"text": "PLANS", "results": [{"generate": {"shape": "plan_cache", "rows": 3}}]}]}
        server = Server(Scenario(scenario)).start()
        self.addCleanup(server.stop)
        c = rc.Client(server.port, packet_size=4096)
        self.addCleanup(c.close)
        c.prelogin(2)
        c.login("sa", "Passw0rd!")
        cols, rows = c.batch("PLANS").sets[0]
        self.assertEqual([r[3] for r in rows], ["0000000000000001", "0000000000000002", "0000000000000003"])
        self.assertEqual([r[6] for r in rows], [1, 4, 7])
        self.assertEqual(rows[2][0], struct.pack("<Q", 2) * 8)
        self.assertTrue(all(r[5] > r[4] for r in rows))

    def test_bad_variants_are_scenario_errors(self):
        for bad in ({"text": "x", "sequence": []},
                    {"text": "x", "by_param": {"cases": {}}},
                    {"text": "x", "results": [{"columns": [{"name": "a", "type": "int"}],
                                               "after_param": {"column": "b", "param": "@p1"}}]}):
            with self.subTest(bad=bad), self.assertRaises(ScenarioError):
                Scenario({"queries": [bad]})


class Hostile(ServerCase):
    """The hostile modes: what the client sees on the wire for each."""

    def hostile_server(self, mode=None, faults=()):
        scen = load_example()
        if mode:
            scen["hostile"] = mode
            scen["hostile_drip_interval"] = 0.01
        scen["queries"] += [{"text": f, "fault": f} for f in faults]
        self.server.stop()
        self.server = Server(Scenario(scen)).start()
        self.addCleanup(self.server.stop)

    def read_bytes(self, c, n):
        out = b""
        while len(out) < n:
            out += c._raw_recv(1)
        return out

    def test_prelogin_modes(self):
        for mode in ("stall_prelogin", "drip_prelogin", "endless_prelogin"):
            with self.subTest(mode=mode):
                self.hostile_server(mode)
                c = self.client()
                c.send_message(0x12, b"\xff")
                if mode == "stall_prelogin":
                    c.sock.settimeout(0.3)
                    with self.assertRaises(socket.timeout):
                        c.read_packet()
                elif mode == "drip_prelogin":
                    # A non-final header announcing a full packet, then padding one byte at a time.
                    self.assertEqual(self.read_bytes(c, 12), bytes([4, 0, 0x10, 0, 0, 0, 1, 0]) + bytes(4))
                else:
                    for _ in range(50):
                        self.assertEqual(c.read_packet()[:2], (4, 0))
                self.assertEqual(len(self.server.find("hostile", mode=mode)), 1)

    def test_login_modes(self):
        for mode in ("stall_login", "endless_featureextack", "endless_fedauthinfo"):
            with self.subTest(mode=mode):
                self.hostile_server(mode)
                c = self.client()
                c.prelogin(2)
                c.read_result = lambda prefix=b"": None  # the answer is read packet by packet below
                c.login7(user="sa", password="Passw0rd!")
                if mode == "stall_login":
                    c.sock.settimeout(0.3)
                    with self.assertRaises(socket.timeout):
                        c.read_packet()
                    continue
                ptype, status, body = c.read_packet()
                self.assertEqual((ptype, status), (4, 0))
                marker = bytes([0xAE, 0x02]) if mode == "endless_featureextack" else bytes([0xEE])
                self.assertIn(marker + b"\xff\xff\xff\xff", body)
                for _ in range(50):
                    self.assertEqual(c.read_packet()[:2], (4, 0))

    def test_routing_loop_routes_to_itself(self):
        scen = load_example()
        scen["server"]["routing"] = {"host": "127.0.0.1", "port": "self"}
        self.server.stop()
        self.server = Server(Scenario(scen)).start()
        self.addCleanup(self.server.stop)
        for _ in range(3):
            c = self.client()
            c.prelogin(2)
            res = c.login7(user="sa", password="Passw0rd!")
            routes = [e[1] for e in res.envchanges if e[0] == 20]
            self.assertEqual(routes, [(0, self.server.port, "127.0.0.1")])
        self.assertEqual(len(self.server.find("login_ok", routed=True)), 3)

    def test_answer_faults(self):
        faults = ("stall_no_ack", "stall_mid_packet", "drip", "endless_plp", "endless_errors",
                  "endless_empty_packets", "unknown_token", "internal_error_done", "wrong_packet_type",
                  "oversized_packet", "attention_without_ack")
        self.hostile_server(faults=faults)
        for fault in faults:
            with self.subTest(fault=fault):
                c = self.logged_in()
                c.send_message(0x01, c.all_headers() + rc.ucs2(fault))
                if fault == "stall_no_ack":
                    c.attention()
                    c.sock.settimeout(0.3)
                    with self.assertRaises(socket.timeout):
                        c.read_packet()
                elif fault == "stall_mid_packet":
                    h = self.read_bytes(c, 8)
                    self.assertEqual(struct.unpack(">H", h[2:4])[0], 8 + 13 + 100)
                    self.read_bytes(c, 13)
                    c.sock.settimeout(0.3)
                    with self.assertRaises(socket.timeout):
                        c._raw_recv(1)
                elif fault == "drip":
                    self.assertEqual(self.read_bytes(c, 9), bytes([4, 0, 0x10, 0, 0, 0, 1, 0, 0xFF]))
                elif fault in ("endless_plp", "endless_errors", "endless_empty_packets"):
                    first = c.read_packet()
                    self.assertEqual(first[:2], (4, 0))
                    if fault == "endless_plp":
                        self.assertIn(bytes([0xD1]) + b"\xfe" + b"\xff" * 7, first[2])
                    if fault == "endless_errors":
                        self.assertEqual(first[2][0], 0xAA)
                    for _ in range(50):
                        self.assertEqual(c.read_packet()[:2], (4, 0))
                elif fault == "attention_without_ack":
                    self.assertEqual(len(c.read_result().sets[0][1]), 2)
                    c.attention()
                    self.assertEqual(c.read_result().dones, [(0xFD, 0, 0, 0)])
                elif fault == "oversized_packet":
                    with self.assertRaisesRegex(AssertionError, "exceeds packet size"):
                        c.read_packet()
                else:
                    ptype, status, body = c.read_packet()
                    want = {"unknown_token": (4, 0x01), "internal_error_done": (4, 0xFD),
                            "wrong_packet_type": (1, 0xFD)}[fault]
                    self.assertEqual((ptype, body[0]), want)
                    if fault == "internal_error_done":
                        self.assertEqual(struct.unpack("<H", body[1:3])[0], 0x100)
                self.assertEqual(len(self.server.find("hostile", mode=fault)), 1)

    def test_session_setup_is_answered_by_default_and_recorded(self):
        c = self.logged_in()
        res = c.batch("/*kxopts=sampleexplain*/ SET DEADLOCK_PRIORITY LOW; SET LOCK_TIMEOUT 5000;")
        self.assertEqual([d[1] for d in res.dones], [1, 0])
        self.assertEqual(res.errors, [])
        self.assertEqual([e["text"] for e in self.server.find("session_setup")],
                         ["/*kxopts=sampleexplain*/ SET DEADLOCK_PRIORITY LOW; SET LOCK_TIMEOUT 5000;"])

    def test_unknown_mode_is_rejected(self):
        with self.assertRaisesRegex(ScenarioError, "hostile mode 'explode'"):
            Scenario({"hostile": "explode"})


class BrowserTests(unittest.TestCase):
    def test_instances_and_ports(self):
        scen = Scenario({"server": {"name": "HOST1"},
                         "instances": [{"name": "MSSQLSERVER"}, {"name": "SQLEXPRESS", "port": 1533}]})
        b = Browser(scen, tds_port=4321).start()
        self.addCleanup(b.stop)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.settimeout(5)

        def ask(msg):
            s.sendto(msg, ("127.0.0.1", b.port))
            data = s.recv(16383)
            self.assertEqual(data[0], 0x05)
            self.assertEqual(struct.unpack("<H", data[1:3])[0], len(data) - 3)
            records = {}
            for rec in data[3:].decode().split(";;"):
                if rec:
                    parts = rec.split(";")
                    d = dict(zip(parts[::2], parts[1::2]))
                    records[d["InstanceName"]] = d
            return records

        all_ = ask(b"\x03")
        self.assertEqual({k: v["tcp"] for k, v in all_.items()}, {"MSSQLSERVER": "4321", "SQLEXPRESS": "1533"})
        self.assertEqual(all_["SQLEXPRESS"]["ServerName"], "HOST1")
        self.assertEqual(list(ask(b"\x04sqlexpress\x00")), ["SQLEXPRESS"])
        s.sendto(b"\x04NOPE\x00", ("127.0.0.1", b.port))
        s.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            s.recv(100)


class CommandLine(unittest.TestCase):
    def test_cli_prints_ports_and_serves(self):
        proc = subprocess.Popen([PYTHON, os.path.join(HERE, "tdsserver"), "--scenario", EXAMPLE, "--port", "0",
                                 "--browser-port", "0"], stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.wait, 10)
        self.addCleanup(proc.terminate)
        port = int(proc.stdout.readline().split()[-1])
        browser_port = int(proc.stdout.readline().split()[-1])
        c = rc.Client(port)
        self.addCleanup(c.close)
        c.prelogin(2)
        c.login("sa", "Passw0rd!")
        self.assertEqual(c.batch("select 1;").sets[0][1], [[1]])
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(s.close)
        s.settimeout(5)
        s.sendto(b"\x03", ("127.0.0.1", browser_port))
        self.assertIn(b"tcp;%d;" % port, s.recv(16383))

    def test_cli_rejects_a_bad_scenario(self):
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            f.write('{"server": {"encryption": "maybe"}}')
        self.addCleanup(os.unlink, f.name)
        r = subprocess.run([PYTHON, os.path.join(HERE, "tdsserver"), "--scenario", f.name], capture_output=True,
                           text=True, timeout=20)
        self.assertEqual(r.returncode, 2)
        self.assertIn("maybe", r.stderr)


class Throughput(unittest.TestCase):
    def test_measuring_command_counts_every_row(self):
        r = subprocess.run([PYTHON, os.path.join(HERE, "measure_throughput.py"), "--rows", "20000"],
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("rows=20000 ", r.stdout)


if __name__ == "__main__":
    unittest.main()


class Busy(unittest.TestCase):
    """The busy scenario (scenarios/busy.json): every polled view at the size
    of a busy production server, its counters moving with the clock, each
    view encoded once per second of that clock."""

    def setUp(self):
        self.now = [1700000000.0]
        self.server = Server(Scenario.load(os.path.join(HERE, "scenarios", "busy.json")),
                             clock=lambda: self.now[0]).start()
        self.addCleanup(self.server.stop)
        self.c = rc.Client(self.server.port, packet_size=32767)
        self.addCleanup(self.c.close)
        self.c.prelogin(2)
        self.c.login("kxmon", "Demo-Passw0rd!")

    def rows(self, text):
        return self.c.batch(text).sets[0][1]

    def plans(self):
        q = ("SELECT sql_handle, statement_start_offset, statement_end_offset, CONVERT(varchar(16), query_hash, 2), "
             "creation_time, last_execution_time, execution_count, total_worker_time FROM sys.dm_exec_query_stats "
             "WHERE last_execution_time > @p1 AND query_hash <> 0 UNION ALL SELECT 0x")
        return self.c.rpc(10, [("", rc.p_nvarchar(q)), ("", rc.p_nvarchar("@p1 datetime")),
                               ("", rc.p_nvarchar("2020-01-01"))]).sets[0][1]

    def sql_text(self, handle):
        return self.c.rpc(10, [("", rc.p_nvarchar("SELECT text FROM sys.dm_exec_sql_text(@p1) WHERE text IS NOT NULL")),
                               ("", rc.p_nvarchar("@p1 varbinary(64)")), ("", rc.p_varbinary(handle))]).sets[0][1]

    def test_views_have_a_busy_servers_sizes(self):
        plist = "SELECT dmer.wait_time, d.name FROM sys.dm_exec_connections AS dmec JOIN sys.dm_exec_requests"
        cases = [("SELECT 1 FROM sys.dm_os_wait_stats", 1000),
                 ("SELECT 1 FROM sys.dm_io_virtual_file_stats", 200),
                 (plist, 500),
                 ("SELECT dmer.wait_time FROM sys.dm_exec_connections AS dmec JOIN sys.dm_exec_requests", 500)]
        for text, n in cases:
            with self.subTest(text=text):
                self.assertEqual(len(self.rows(text)), n)
        self.assertGreaterEqual(len(self.rows("SELECT 1 FROM sys.dm_os_performance_counters")), 300)
        plans = self.plans()
        self.assertEqual(len(plans), 20000)
        hashes = {r[3] for r in plans if r[0]}
        procs = [r[3] for r in plans if not r[0]]
        self.assertEqual((len(hashes), len(procs)), (20000 - 400, 400))
        self.assertRegex(procs[0], r"^\d+\|\d+\|usp_busy_\d+$")
        # A running request's statement is one of the plans, its text found by the plan's handle.
        running = self.rows(plist)[3]
        handle = b"\x03" + running[7][1:]
        self.assertIn(handle, {r[0] for r in plans})
        self.assertEqual(self.sql_text(handle), [[running[11]]])
        self.assertEqual(self.sql_text(b"\x03\x00\x05\x00\xff\xff\xff\xff\xb5\x51\x00\x00"), [])
        self.assertEqual(self.sql_text(b"\x0a\x0b"), [])
        # Digests fold digits in names, so the shapes differ in letters only.
        texts = {busy.text_of(i) for i in range(20000)}
        self.assertEqual(len(texts), 20000)
        self.assertEqual([t for t in texts if re.search(r"[A-Za-z_]\w*\d", re.sub(r"@P\d", "", t))], [])

    def test_values_evolve_with_the_clock_and_a_second_is_encoded_once(self):
        waits = "SELECT 1 FROM sys.dm_os_wait_stats"
        first, again = self.rows(waits), self.rows(waits)
        self.assertEqual(first, again)
        plans0 = self.plans()
        self.now[0] += 0.9
        self.assertEqual(self.rows(waits), first)
        builds = self.server._busy_cache.builds
        self.now[0] += 0.1
        later = self.rows(waits)
        self.assertEqual(self.server._busy_cache.builds, builds + 1)
        self.assertEqual([r[0] for r in later], [r[0] for r in first])
        self.assertTrue(all(b[1] > a[1] and b[2] > a[2] for a, b in zip(first, later)))
        self.now[0] += 59
        plans1 = self.plans()
        self.assertTrue(all(b[6] > a[6] and b[7] > a[7] for a, b in zip(plans0, plans1)))
        self.assertEqual(plans1[0][5] - plans0[0][5], dt.timedelta(seconds=60))
        self.assertEqual([r[:5] for r in plans1], [r[:5] for r in plans0])  # the same plans, compiled once

    def test_plan_period_spreads_executions_over_the_period(self):
        slow = Server(Scenario({"logins": [{"user": "sa", "password": "p"}], "queries": [
            {"regex": "^SELECT sql_handle", "results": [{"generate": {
                "shape": "busy", "view": "plan_cache", "plans": 1000, "plan_period": 10}}]}]}),
            clock=lambda: self.now[0]).start()
        self.addCleanup(slow.stop)
        c = rc.Client(slow.port, packet_size=32767)
        self.addCleanup(c.close)
        c.prelogin(2)
        c.login("sa", "p")
        q = [("", rc.p_nvarchar("SELECT sql_handle, statement_start_offset FROM x WHERE last_execution_time > @p1")),
             ("", rc.p_nvarchar("@p1 datetime")), ("", rc.p_nvarchar("2020-01-01"))]
        before = c.rpc(10, q).sets[0][1]
        self.now[0] += 1
        after = c.rpc(10, q).sets[0][1]
        ran = [i for i, (a, b) in enumerate(zip(before, after)) if b[6] > a[6]]
        self.assertEqual(len(ran), 100)  # one plan in ten each second
        self.assertTrue(all(after[i][5] == max(r[5] for r in after) for i in ran))
        self.assertTrue(all(b[6:] == a[6:] and b[5] == a[5] for i, (a, b) in enumerate(zip(before, after))
                            if i not in ran))
        self.assertLessEqual(max(r[5] for r in after) - min(r[5] for r in after), dt.timedelta(seconds=9))

    def deadlock_answer(self, seen_count, address=None):
        import gzip
        text = ("SELECT d.event_session_id, COMPRESS(CASE WHEN s.address = %s AND "
                "s.buffer_processed_count = %d THEN N'' ELSE COALESCE(t.target_data, N'') END) "
                "FROM sys.server_event_sessions d" % (address or self.address(), seen_count))
        row = self.rows(text)[0]
        return row[7], gzip.decompress(row[12]).decode("utf-16-le")

    def address(self):
        return self.rows("SELECT 0x0 FROM sys.server_event_sessions d")[0][2]

    def test_a_deadlock_now_and_then(self):
        count, xml = self.deadlock_answer(0)
        self.assertEqual((count, xml.count("<deadlock>")), (1, 1))
        self.assertEqual(self.deadlock_answer(1), (1, ""))  # nothing new: the agent's count is current
        self.now[0] += 29
        self.assertEqual(self.deadlock_answer(1), (1, ""))
        self.now[0] += 1
        count, xml = self.deadlock_answer(1)
        self.assertEqual((count, xml.count("<deadlock>")), (2, 2))
        self.assertIn('timestamp="2023-11-14T22:13:50.000Z"', xml)
        self.now[0] += 30 * 10
        count, xml = self.deadlock_answer(2)
        self.assertEqual((count, xml.count("<deadlock>")), (12, 5))  # the ring keeps the last five
        # Another run of the server has another session: a count the agent saw before is no match there.
        self.assertRegex(self.address(), r"^0x[0-9A-F]{16}$")
        self.assertEqual(self.deadlock_answer(12, address="0x000001F4A7B8C000")[0], 12)
        self.assertNotEqual(self.deadlock_answer(12, address="0x000001F4A7B8C000")[1], "")
        later = Server(Scenario.load(os.path.join(HERE, "scenarios", "busy.json")),
                       clock=lambda: self.now[0] + 0.5).start()
        self.addCleanup(later.stop)
        self.assertNotEqual(busy.session_address(later), self.address())

    def test_bad_busy_items_are_scenario_errors(self):
        for gen in ({"view": "nope"}, {"view": "plan_cache", "plans": -1}, {"view": "plan_cache", "rows": 5},
                    {"view": "deadlocks", "deadlock_period": 0}, {"view": "plan_cache", "plan_period": 0},
                    {"view": "plan_cache", "plan_period": 61}):
            with self.subTest(gen=gen), self.assertRaises(ScenarioError):
                Scenario({"queries": [{"text": "x", "results": [{"generate": dict(gen, shape="busy")}]}]})
