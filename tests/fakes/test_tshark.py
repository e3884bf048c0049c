"""Wireshark's TDS dissector (tshark, a decoder we did not write) reads a
conversation with the test server: pre-login, SQL and Windows log-in, batches,
RPCs, results, errors and an attention. The test writes the exchanged bytes
into a pcap file itself, so no capture privileges are needed."""

import datetime as dt
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import pcapwriter  # noqa: E402
import rawclient as rc  # noqa: E402
from tdsserver import Scenario, Server  # noqa: E402
from tdsserver.md4 import md4  # noqa: E402

EXAMPLE = os.path.join(HERE, "scenarios", "example.json")
TSHARK = shutil.which("tshark")


def sql_conversation(port):
    c = rc.Client(port)
    try:
        c.prelogin(2)
        c.login("sa", "Passw0rd!", database="shop")
        c.batch("select 1;")
        # Known dissector limits (sql_variant, NULL text/ntext/image) stay out of this capture.
        c.batch("select * from all_types")
        c.batch("select * from big_values")
        c.batch("select legacy_types")
        c.batch("select * from sys.dm_exec_query_stats")
        c.batch("select * from missing_table", raise_errors=False)
        c.batch("update t set x = 1")
        # tshark 4.0 cannot dissect a datetimeoffset RPC parameter (it reports a
        # malformed packet for a correct one), so this RPC carries the other kinds.
        c.rpc(10, [("", rc.p_nvarchar("SELECT @p1 AS a, @p2 AS b")),
                   ("", rc.p_nvarchar("@p1 bigint,@p2 nvarchar(5),@p3 varbinary(2),@p4 float,@p5 bit,"
                                      "@p6 datetime,@p7 nvarchar(max)")),
                   ("@p1", rc.p_bigint(42)), ("@p2", rc.p_nvarchar("hello")), ("@p3", rc.p_varbinary(b"\x01\x02")),
                   ("@p4", rc.p_float(0.5)), ("@p5", rc.p_bit(False)),
                   ("@p6", rc.p_datetime(dt.datetime(2024, 1, 2, 3, 4, 5))),
                   ("@p7", rc.p_nvarchar("long text " * 500))])
        c.rpc("sp_server_info", [("", rc.p_bigint(1))])
        c.send_message(0x01, c.all_headers() + rc.ucs2("waitfor delay '00:00:02'"))
        c.attention()
        c.read_result()
        c.batch("select 1;", reset=True)
    finally:
        c.close()
    return c.log


def ntlm_conversation(port):
    c = rc.Client(port)
    try:
        c.prelogin(2)
        res = c.login7(sspi=rc.ntlm_negotiate("CORP", "testhost"), option_flags2=0x82)
        c.send_message(0x11, rc.ntlm_authenticate(res.sspi, "CORP", "alice", "Al1ce!", md4))
        assert c.read_result().loginack is not None
        c.batch("select 1;")
    finally:
        c.close()
    return c.log


@unittest.skipIf(TSHARK is None, "tshark is not installed; run scripts/install-deps.sh")
class Dissector(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tds-tshark-")
        server = Server(Scenario.load(EXAMPLE)).start()
        try:
            logs = [sql_conversation(server.port), ntlm_conversation(server.port)]
        finally:
            server.stop()
        cls.pcap = os.path.join(cls.dir, "conversation.pcap")
        pcapwriter.write_pcap(cls.pcap, logs)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def tshark(self, *args):
        env = dict(os.environ, HOME=self.dir)  # keep tshark's profile away from the user's
        r = subprocess.run([TSHARK, "-n", "-r", self.pcap, "-d", "tcp.port==1433,tds"] + list(args),
                           capture_output=True, text=True, env=env, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_no_malformed_packet_or_expert_warning(self):
        frames = self.tshark("-V").split("\nFrame ")
        # tshark 4.0 reports any SSPI token (0xED, 2-byte length, buffer) in a
        # response as malformed, whatever the buffer holds; that one frame, the
        # NTLM CHALLENGE, is the only exception allowed.
        sspi = [f for f in frames if "Token - SSPI" in f]
        self.assertEqual(len(sspi), 1)
        others = [f for f in frames if "Token - SSPI" not in f]
        self.assertEqual([f.splitlines()[0] for f in others if "Malformed" in f], [])
        for severity in ("Error/", "Warning/"):
            bad = [line.strip() for f in others for line in f.splitlines() if "[Expert Info (" + severity in line]
            self.assertEqual(bad, [])
        self.assertGreater(sum("Tabular Data Stream" in f for f in frames), 40)

    def test_every_message_kind_is_recognised(self):
        types = set()
        for line in self.tshark("-T", "fields", "-e", "tds.type").split():
            types.update(int(t) for t in line.split(","))
        # pre-login, login, SSPI, batch, RPC, attention, replies
        self.assertEqual(types, {0x12, 0x10, 0x11, 0x01, 0x03, 0x06, 0x04})

    def test_decoded_fields(self):
        out = self.tshark("-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|", "-e", "tds.query",
                          "-e", "tds.rpc.proc_id", "-e", "tds.rpc.name", "-e", "tds.rpc.parameter.name",
                          "-e", "tds.login.username", "-e", "tds.done.donerowcount64")
        self.assertIn("select * from all_types", out)
        self.assertIn("@p1|@p2|@p3|@p4|@p5|@p6|@p7", out)
        self.assertIn("sp_server_info", out)
        rowcounts = [f for line in out.splitlines() for f in line.split("\t")[-1].split("|") if f]
        self.assertIn("1000", rowcounts)

    def test_login_fields_as_the_dissector_reads_them(self):
        verbose = self.tshark("-V", "-Y", "tds.type == 16 || tds.type == 17")
        # the dissector undoes the password obfuscation the way the server does
        for line in ("Username: sa", "Password: Passw0rd!", "Database name: shop", "NTLMSSP_NEGOTIATE",
                     "Domain name: CORP", "User name: alice",
                     # the target information of the server's CHALLENGE, echoed in the NTLMv2 response
                     "NetBIOS Domain Name: CORP", "DNS domain name: corp.test"):
            self.assertIn(line, verbose)


if __name__ == "__main__":
    unittest.main()
