"""The TDS 7.4 server: one thread per connection, answers from a Scenario."""

import datetime as dt
import os
import re
import select
import socket
import ssl
import struct
import sys
import threading
import time
import traceback

from . import busy
from . import hostile, ntlm
from . import tokens as tk
from .scenario import (plan_cache_chunks, plan_cache_metadata, query_stats_chunks, query_stats_metadata,
                       strip_agent_comment)
from .sqltypes import ProtocolError, Reader, ScenarioError, read_param_value

# Packet types (MS-TDS 2.2.3.1.1).
PT_SQLBATCH, PT_RPC, PT_REPLY, PT_ATTENTION, PT_LOGIN7, PT_SSPI, PT_PRELOGIN = 0x01, 0x03, 0x04, 0x06, 0x10, 0x11, 0x12
ST_EOM, ST_RESET, ST_RESET_SKIPTRAN = 0x01, 0x08, 0x10

ENC_OFF, ENC_ON, ENC_NOT_SUP, ENC_REQ = 0, 1, 2, 3
SERVER_ENC = {"off": ENC_OFF, "on": ENC_ON, "not_supported": ENC_NOT_SUP, "required": ENC_REQ}

SP_EXECUTESQL_ID = 10

# The session settings clients of the agent run once per connection; answered
# unless a scenario entry matches it first.
SESSION_SETUP = "SET DEADLOCK_PRIORITY LOW; SET LOCK_TIMEOUT 5000;"


class ConnectionClosed(Exception):
    pass


class Attention(Exception):
    pass


class Transport:
    """Raw socket bytes, optionally through TLS. TLS is fed whole records only,
    so that the switch back to plain bytes after a login-only encryption
    never loses bytes that followed the last record."""

    def __init__(self, sock):
        self.sock = sock
        self.raw = bytearray()      # bytes read from the socket, not yet consumed
        self.plain = bytearray()    # decrypted (or plain) bytes, not yet consumed
        self.tls = None             # (SSLObject, incoming BIO, outgoing BIO) once encrypted

    def _recv_raw(self, timeout=None):
        if timeout is not None:
            r, _, _ = select.select([self.sock], [], [], timeout)
            if not r:
                return False
        try:
            data = self.sock.recv(262144)
        except (ConnectionResetError, OSError) as e:
            raise ConnectionClosed(str(e))
        if not data:
            raise ConnectionClosed("peer closed the connection")
        self.raw += data
        return True

    def peek_raw(self, n):
        while len(self.raw) < n:
            self._recv_raw()
        return bytes(self.raw[:n])

    def raw_exact(self, n):
        while len(self.raw) < n:
            self._recv_raw()
        out = bytes(self.raw[:n])
        del self.raw[:n]
        return out

    def _fill(self, timeout=None):
        """Make more plain bytes available. Returns False on timeout."""
        if self.tls is None:
            if self.raw:
                self.plain += self.raw
                self.raw.clear()
                return True
            if not self._recv_raw(timeout):
                return False
            self.plain += self.raw
            self.raw.clear()
            return True
        obj, inc, _ = self.tls
        while True:
            if len(self.raw) >= 5:
                rec_len = struct.unpack(">H", self.raw[3:5])[0]
                if len(self.raw) >= 5 + rec_len:
                    inc.write(bytes(self.raw[:5 + rec_len]))
                    del self.raw[:5 + rec_len]
                    try:
                        data = obj.read(1 << 20)
                    except ssl.SSLWantReadError:
                        continue
                    except ssl.SSLError as e:
                        raise ConnectionClosed("TLS error: %s" % e)
                    if data:
                        self.plain += data
                        return True
                    continue
            if not self._recv_raw(timeout):
                return False
            timeout = None  # a record has begun: wait for the rest of it

    def read_exact(self, n):
        while len(self.plain) < n:
            self._fill()
        out = bytes(self.plain[:n])
        del self.plain[:n]
        return out

    def has_input(self, timeout=0.0):
        if self.plain:
            return True
        return self._fill(timeout)

    def send(self, data):
        if self.tls is not None:
            obj, _, out = self.tls
            obj.write(data)
            data = out.read()
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise ConnectionClosed(str(e))


class Connection:
    def __init__(self, server, sock, addr, conn_id):
        self.server = server
        self.scenario = server.scenario
        self.sock = sock
        self.addr = addr
        self.id = conn_id
        self.io = Transport(sock)
        self.packet_size = 4096
        self.login = None
        self.database = None
        self.login_database = None
        self.pending_attention = False
        self.tran_id = 0

    # -- packets ---------------------------------------------------------

    def read_packet(self, raw=False):
        get = self.io.raw_exact if raw else self.io.read_exact
        header = get(8)
        ptype, status, length = header[0], header[1], struct.unpack(">H", header[2:4])[0]
        if length < 8:
            raise ProtocolError("packet length %d is shorter than its header" % length)
        body = get(length - 8)
        return ptype, status, body

    def read_message(self):
        ptype, status, body = self.read_packet()
        parts = [body]
        first_status = status
        while not status & ST_EOM:
            t, status, body = self.read_packet()
            if t != ptype:
                raise ProtocolError("packet type changed from 0x%02X to 0x%02X inside a message" % (ptype, t))
            parts.append(body)
        return ptype, first_status, b"".join(parts)

    def send_message(self, ptype, payload, size=None):
        size = size or self.packet_size
        chunk = size - 8
        out = []
        n = max(1, (len(payload) + chunk - 1) // chunk)
        for i in range(n):
            part = payload[i * chunk:(i + 1) * chunk]
            status = ST_EOM if i == n - 1 else 0
            out.append(struct.pack(">BBHHBB", ptype, status, len(part) + 8, 0, (i + 1) % 256, 0) + part)
        self.io.send(b"".join(out))

    # -- main loop -------------------------------------------------------

    def run(self):
        try:
            if not self.prelogin():
                return
            if not self.do_login():
                return
            while True:
                ptype, status, payload = self.read_message()
                self.handle_request(ptype, status, payload)
        except ConnectionClosed:
            pass
        except ProtocolError as e:
            self.server.record("protocol_error", conn=self.id, error=str(e))
        except (ssl.SSLError, OSError) as e:
            self.server.record("connection_error", conn=self.id, error=str(e))
        except ScenarioError as e:
            # A dynamic value that does not fit its column: the answer cannot be completed.
            self.server.record("scenario_error", conn=self.id, error=str(e))
        except Exception:  # noqa: BLE001 - a bug of the test server must show in the test that met it
            self.server.record("internal_error", conn=self.id, error=traceback.format_exc())
            sys.stderr.write("tdsserver: internal error on connection %d:\n%s" % (self.id, traceback.format_exc()))
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    # -- PRELOGIN and TLS ------------------------------------------------

    def prelogin(self):
        ptype, status, body = self.read_message()
        if ptype != PT_PRELOGIN:
            raise ProtocolError("first message has type 0x%02X, expected PRELOGIN" % ptype)
        opts = {}
        r = Reader(body)
        while True:
            code = r.u8()
            if code == 0xFF:
                break
            off, ln = struct.unpack(">HH", r.take(4))
            if off + ln > len(body):
                raise ProtocolError("PRELOGIN option 0x%02X points outside the message" % code)
            opts[code] = body[off:off + ln]
        if self.scenario.hostile in hostile.PRELOGIN_MODES:
            hostile.prelogin(self, self.scenario.hostile)
            return False
        client_enc = opts.get(1, b"\x00")[:1] or b"\x00"
        client_enc = client_enc[0] & 0x0F  # the high bit asks for client certificates, unsupported here
        instance = opts.get(2, b"").split(b"\x00")[0].decode("latin-1")
        policy = self.scenario.encryption
        # MS-TDS 2.2.6.5: what the server answers for each client offer.
        if policy == "not_supported" or self.server.certfile is None:
            answer = ENC_NOT_SUP
        elif policy in ("on", "required"):
            answer = ENC_REQ if client_enc == ENC_NOT_SUP else SERVER_ENC[policy]
        else:
            answer = {ENC_OFF: ENC_OFF, ENC_ON: ENC_ON, ENC_NOT_SUP: ENC_NOT_SUP, ENC_REQ: ENC_ON}.get(client_enc, ENC_OFF)
        self.server.record("prelogin", conn=self.id, client_encryption=client_enc, answer=answer, instance=instance)
        major, minor, build = self.scenario.version
        options = [(0x00, struct.pack(">BBHH", major, minor, build, 0)), (0x01, bytes([answer])),
                   (0x02, b"\x00"), (0x03, b""), (0x04, b"\x00")]
        header = bytearray()
        data = bytearray()
        off = 5 * len(options) + 1
        for code, value in options:
            header += struct.pack(">BHH", code, off + len(data), len(value))
            data += value
        header += b"\xff"
        self.send_message(PT_REPLY, bytes(header + data), 4096)
        if answer == ENC_NOT_SUP and client_enc in (ENC_ON, ENC_REQ):
            return False  # the client cannot go on; it closes
        if answer == ENC_REQ and client_enc == ENC_NOT_SUP:
            return False  # encryption required but the client cannot do it
        if answer == ENC_NOT_SUP or client_enc == ENC_NOT_SUP:
            self.encryption = "none"
            return True
        self.encryption = "login" if answer == ENC_OFF else "full"
        self.tls_handshake()
        return True

    def tls_handshake(self):
        ctx = self.server.tls_context()
        if ctx is None:
            raise ProtocolError("encryption negotiated but the server has no certificate")
        inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ctx.wrap_bio(inc, out, server_side=True)
        while True:
            try:
                obj.do_handshake()
                done = True
            except ssl.SSLWantReadError:
                done = False
            data = out.read()
            if data:
                self.send_message(PT_PRELOGIN, data, 4096)
            if done:
                break
            ptype, _, body = self.read_packet(raw=True)
            if ptype != PT_PRELOGIN:
                raise ProtocolError("TLS handshake packet has type 0x%02X, expected PRELOGIN" % ptype)
            inc.write(body)
        self.io.tls = (obj, inc, out)
        self.server.record("tls", conn=self.id, mode=self.encryption, version=obj.version())

    # -- LOGIN7 ----------------------------------------------------------

    def do_login(self):
        ptype, status, body = self.read_packet()
        parts = [body]
        tls_packets = 1 if self.io.tls is not None else 0
        if self.encryption == "login":
            # The first LOGIN7 packet travels through TLS; clients may send the
            # rest of the message through TLS too (a TLS record starts with
            # 0x17, a TDS packet with its type) before both go back to plain.
            while not status & ST_EOM and self.io.peek_raw(1) == b"\x17":
                t, status, body = self.read_packet()
                parts.append(body)
                tls_packets += 1
            self.io.plain.clear()
            self.io.tls = None
        while not status & ST_EOM:
            t, status, body = self.read_packet()
            parts.append(body)
        if ptype != PT_LOGIN7:
            raise ProtocolError("expected LOGIN7, got packet type 0x%02X" % ptype)
        login = parse_login7(b"".join(parts))
        self.login = login
        requested = login["packet_size"] or 4096
        self.server.record("login7", conn=self.id, packets=len(parts), tls_packets=tls_packets,
                           **{k: v for k, v in login.items() if k != "password"})
        if self.scenario.hostile in hostile.LOGIN_MODES:
            hostile.after_login7(self, self.scenario.hostile)
            return False
        reply = []
        if login["option_flags2"] & 0x80:
            user = self.ntlm_login(login)
            if user is None:
                return False
            scen_login = self.scenario.find_login(user)
        else:
            scen_login = self.scenario.find_login(login["user"])
            if scen_login is None or scen_login.get("windows") or scen_login.get("password") != login["password"]:
                self.server.record("login_failed", conn=self.id, user=login["user"])
                self.refuse("Login failed for user '%s'." % login["user"], 18456, state=8)
                return False
            user = login["user"]
        database = login["database"] or scen_login.get("default_database") or self.scenario.default_database
        if self.scenario.databases is not None and database not in self.scenario.databases:
            self.refuse('Cannot open database "%s" requested by the login. The login failed.' % database, 4060,
                        state=1, klass=11)
            return False
        self.database = self.login_database = database
        if self.scenario.packet_size:
            size = self.scenario.packet_size
        else:
            size = min(max(requested, 512), 32767)
        srv = self.scenario.server_name
        reply += [tk.envchange_text(1, database, "master"),
                  tk.info(5701, "Changed database context to '%s'." % database, server=srv, state=2),
                  tk.envchange_bytes(7, self.scenario.collation.to_bytes(), b""),
                  tk.envchange_text(2, "us_english", ""),
                  tk.info(5703, "Changed language setting to us_english.", server=srv),
                  tk.loginack(self.scenario.prog_name, self.scenario.version),
                  tk.envchange_text(4, str(size), str(requested))]
        if login["option_flags3"] & 0x10:
            reply.append(tk.featureextack_empty())
        routing = self.scenario.routing
        routed = routing is not None and (not routing.get("read_only_only") or login["type_flags"] & 0x20)
        if routed:
            port = self.server.port if routing["port"] == "self" else int(routing["port"])
            reply.append(tk.envchange_routing(routing["host"], port))
        reply.append(tk.done())
        self.server.record("login_ok", conn=self.id, user=user, database=database, packet_size=size,
                           read_only=bool(login["type_flags"] & 0x20), routed=routed, encryption=self.encryption)
        self.send_message(PT_REPLY, b"".join(reply), min(requested, 4096))
        self.packet_size = size
        return not routed

    def refuse(self, text, number, state=1, klass=14):
        body = tk.error(number, text, state=state, klass=klass, server=self.scenario.server_name) + \
            tk.done(tk.DONE_ERROR)
        self.send_message(PT_REPLY, body, 4096)

    def ntlm_login(self, login):
        neg = login["sspi"]
        try:
            ntlm.parse_negotiate(neg)
        except ValueError as e:
            raise ProtocolError("bad NTLM NEGOTIATE: %s" % e)
        server_challenge = self.server.random_bytes(8)
        challenge = ntlm.build_challenge(server_challenge, self.scenario.ntlm_domain, self.scenario.server_name,
                                         self.scenario.ntlm_target_info, self.server.now(),
                                         self.scenario.ntlm_ess)
        self.send_message(PT_REPLY, tk.sspi(challenge), 4096)
        ptype, _, body = self.read_message()
        if ptype != PT_SSPI:
            raise ProtocolError("expected an SSPI message, got packet type 0x%02X" % ptype)
        try:
            auth = ntlm.parse_authenticate(body)
        except ValueError as e:
            raise ProtocolError("bad NTLM AUTHENTICATE: %s" % e)
        full_user = "%s\\%s" % (auth["domain"], auth["user"])
        scen_login = self.scenario.find_login(full_user)
        ok = scen_login is not None and ntlm.verify(auth, server_challenge, scen_login.get("password", ""))
        self.server.record("ntlm", conn=self.id, user=full_user, ok=ok, response=auth["kind"])
        if not ok:
            self.refuse("Login failed for user '%s'." % full_user, 18456, state=5)
            return None
        return full_user

    # -- requests --------------------------------------------------------

    def handle_request(self, ptype, status, payload):
        if ptype == PT_ATTENTION:
            # The answer was already complete when the client gave up on it.
            self.server.record("attention", conn=self.id, during=None)
            self.send_message(PT_REPLY, tk.done(tk.DONE_ATTN))
            return
        reset = bool(status & (ST_RESET | ST_RESET_SKIPTRAN))
        prefix = b""
        if reset:
            self.database = self.login_database
            if status & ST_RESET:
                self.tran_id = 0  # a full reset rolls an open transaction back
            prefix = tk.envchange_bytes(18, b"", b"")
        if ptype == PT_SQLBATCH:
            r = Reader(payload)
            headers = read_all_headers(r)
            text = payload[r.pos:]
            if len(text) % 2:
                raise ProtocolError("SQL batch text has an odd byte count")
            text = text.decode("utf-16-le")
            self.server.record("batch", conn=self.id, text=text, reset=reset, database=self.database,
                               headers=headers, tran_id=self.tran_id)
            self.answer("batch", text, None, {}, prefix)
        elif ptype == PT_RPC:
            r = Reader(payload)
            headers = read_all_headers(r)
            proc, params = parse_rpc(r)
            text = None
            if isinstance(proc, int) and proc == SP_EXECUTESQL_ID or \
                    isinstance(proc, str) and proc.lower() in ("sp_executesql", "sys.sp_executesql"):
                if len(params) < 1 or not isinstance(params[0][2], str):
                    raise ProtocolError("sp_executesql without a statement text")
                text = params[0][2]
                values = {(p[0] or "@p%d" % i): p[2] for i, p in enumerate(params[2:], 1)}
                kind = "sp_executesql"
            else:
                values = {(p[0] or "@p%d" % i): p[2] for i, p in enumerate(params, 1)}
                kind = "procedure"
            self.server.record("rpc", conn=self.id, proc=proc, text=text, reset=reset, database=self.database,
                               params=[(p[0], p[1], p[2]) for p in params], headers=headers)
            self.answer(kind, text, proc if isinstance(proc, str) else None, values, prefix)
        else:
            raise ProtocolError("unexpected packet type 0x%02X after login" % ptype)

    def answer(self, kind, text, proc, params, prefix):
        rpc = kind != "batch"
        entry = self.scenario.match("batch" if kind == "batch" else kind, text, proc)
        if entry is None and kind == "batch" and strip_agent_comment(text or "") == SESSION_SETUP:
            self.server.record("session_setup", conn=self.id, text=text)
            return self.send_message(PT_REPLY, prefix + tk.done(tk.DONE_MORE) + tk.done())
        if entry is None and kind == "batch":
            m = USE_RE.match(text or "")
            if m:
                return self.use_database(m.group(1) or m.group(2), prefix)
            m = TRAN_RE.match(text or "")
            if m:
                return self.transaction(m.group(1).lower(), prefix)
        w = ResponseWriter(self)
        w.write(prefix)
        try:
            if entry is None:
                msg = self.scenario.unmatched
                shown = text if text is not None else proc
                w.write(tk.error(msg.number, msg.text.replace("%s", shown or "") if "%s" in msg.text else msg.text,
                                 state=msg.state, klass=msg.klass, server=self.scenario.server_name))
                w.write(tk.done(tk.DONE_ERROR, 0, 0, tk.DONEPROC if rpc else tk.DONE))
                w.finish()
                return
            self.server.record("matched", conn=self.id, entry=entry.where)
            if entry.fault in hostile.FAULTS:
                return hostile.answer(self, entry.fault)
            if entry.fault == "drop":
                raise ConnectionClosed("scenario drops the connection")
            if entry.fault == "stall":
                if self.wait_attention(None):
                    w.write(tk.done(tk.DONE_ATTN))
                    w.finish()
                return
            if entry.fault == "header_only_packet":
                # A packet with no body before the answer; the answer's packets keep counting.
                self.io.send(struct.pack(">BBHHBB", PT_REPLY, 0, 8, 0, 1, 0))
                w.number = 2
            if entry.fault == "malformed":
                # A packet whose header announces fewer bytes than the header itself.
                self.io.send(struct.pack(">BBHHBB", PT_REPLY, ST_EOM, 4, 0, 1, 0))
                raise ConnectionClosed("scenario sent a malformed packet")
            picked = entry.pick(params)
            delay = picked.delay or entry.delay
            if delay and self.wait_attention(delay):
                w.write(tk.done(tk.DONE_ATTN))
                w.finish()
                return
            self.write_items(w, entry, params, rpc, picked, text)
            w.finish()
        except Attention:
            self.server.record("attention", conn=self.id, during=entry.where if entry else None)
            w.write_final(tk.done(tk.DONE_ATTN))

    def write_items(self, w, entry, params, rpc, picked=None, text=None):
        elapsed = self.server.elapsed()
        now = self.server.now()
        items = picked.items if picked is not None else entry.pick_items(params)
        failed = False
        in_proc = tk.DONEINPROC if rpc else tk.DONE
        for idx, (kind, item) in enumerate(items):
            last = idx == len(items) - 1
            more = 0 if (last and not rpc) else tk.DONE_MORE
            if kind == "rows":
                try:
                    rows = list(item.encode_rows(elapsed, now, params))
                except ScenarioError as e:
                    # A value computed at answer time (a parameter, a counter) does not fit its column.
                    self.server.record("scenario_error", conn=self.id, error=str(e))
                    failed = True
                    w.write(tk.error(50000, str(e)[:2000], klass=16, server=self.scenario.server_name))
                    if not rpc:
                        w.write(tk.done(more | tk.DONE_ERROR, 0, 0))
                    continue
                w.write(item.metadata())
                count = 0
                for i, row in enumerate(rows):
                    if entry.fault == "drop_mid_result" and i == 1:
                        w.flush_partial()
                        raise ConnectionClosed("scenario drops the connection inside a result")
                    w.write(row)
                    count += 1
                w.write(tk.done(more | tk.DONE_COUNT, tk.CMD_SELECT, count, in_proc))
            elif kind == "generated":
                w.write(query_stats_metadata())
                for chunk in self.server.query_stats(item):
                    w.write(chunk)
                w.write(tk.done(more | tk.DONE_COUNT, tk.CMD_SELECT, item, in_proc))
            elif kind == "generated_plan_cache":
                w.write(plan_cache_metadata())
                for chunk in self.server.plan_cache(item):
                    w.write(chunk)
                w.write(tk.done(more | tk.DONE_COUNT, tk.CMD_SELECT, item, in_proc))
            elif kind == "generated_busy":
                body, count = busy.answer(self.server, item, elapsed, text, params)
                w.write(body)
                w.write(tk.done(more | tk.DONE_COUNT, tk.CMD_SELECT, count, in_proc))
            elif kind == "error":
                failed = True
                w.write(tk.error(item.number, item.text, state=item.state, klass=item.klass,
                                 server=self.scenario.server_name, proc=item.proc, line=item.line))
                if not rpc:
                    w.write(tk.done(more | tk.DONE_ERROR, 0, 0))
            elif kind == "info":
                w.write(tk.info(item.number, item.text, state=item.state, klass=item.klass,
                                server=self.scenario.server_name, proc=item.proc, line=item.line))
            elif kind == "raw":
                w.write(item)
            elif kind == "done":
                status, cmd, count = item
                failed = failed or bool(status & tk.DONE_ERROR)
                w.write(tk.done(status, cmd, count, in_proc))
            elif kind == "count":
                w.write(tk.done(more | tk.DONE_COUNT, 0, item, in_proc))
            elif kind == "status":
                w.write(tk.returnstatus(item))
        if not items and not rpc:
            w.write(tk.done())
        if rpc:
            if not any(k == "status" for k, _ in items):
                w.write(tk.returnstatus(1 if failed else 0))
            w.write(tk.done(tk.DONE_ERROR if failed else 0, tk.CMD_EXECUTE, 0, tk.DONEPROC))

    def use_database(self, name, prefix):
        if self.scenario.databases is not None and name not in self.scenario.databases:
            body = tk.error(911, "Database '%s' does not exist. Make sure that the name is entered correctly." % name,
                            state=1, klass=16, server=self.scenario.server_name) + tk.done(tk.DONE_ERROR)
        else:
            old, self.database = self.database, name
            body = tk.envchange_text(1, name, old) + \
                tk.info(5701, "Changed database context to '%s'." % name, server=self.scenario.server_name) + \
                tk.done()
        self.send_message(PT_REPLY, prefix + body)

    def transaction(self, verb, prefix):
        """BEGIN/COMMIT/ROLLBACK TRANSACTION: the ENVCHANGE records that carry the transaction id."""
        if verb == "begin":
            if self.tran_id:
                body = tk.error(50000, "The test server supports no nested transactions.",
                                server=self.scenario.server_name) + tk.done(tk.DONE_ERROR)
            else:
                with self.server.lock:
                    self.server.tran_seq += 1
                    self.tran_id = self.server.tran_seq
                body = tk.envchange_bytes(8, struct.pack("<Q", self.tran_id), b"") + tk.done()
        elif not self.tran_id:
            body = tk.error(3902, "The %s TRANSACTION request has no corresponding BEGIN TRANSACTION." %
                            verb.upper(), server=self.scenario.server_name) + tk.done(tk.DONE_ERROR)
        else:
            old, self.tran_id = self.tran_id, 0
            body = tk.envchange_bytes(9 if verb == "commit" else 10, b"", struct.pack("<Q", old)) + tk.done()
        self.server.record("transaction", conn=self.id, verb=verb, tran_id=self.tran_id)
        self.send_message(PT_REPLY, prefix + body)

    def wait_attention(self, timeout):
        """Waits up to timeout seconds (None: forever) for an ATTENTION.
        Returns True when one arrived."""
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return False
            if self.io.has_input(left if left is not None else 1.0):
                ptype, _, _ = self.read_message()
                if ptype == PT_ATTENTION:
                    self.server.record("attention", conn=self.id, during="wait")
                    return True
                raise ProtocolError("request of type 0x%02X sent while an answer was pending" % ptype)

    def check_attention(self):
        if self.pending_attention:
            return True
        if self.io.has_input(0.0):
            ptype, _, _ = self.read_message()
            if ptype != PT_ATTENTION:
                raise ProtocolError("request of type 0x%02X sent while an answer was pending" % ptype)
            self.pending_attention = True
        return self.pending_attention


TRAN_RE = re.compile(r"^\s*(begin|commit|rollback)\s+tran(?:saction)?\s*;?\s*$", re.I)
USE_RE = re.compile(r"^\s*use\s+(?:\[([^\]]+)\]|(\w+))\s*;?\s*$", re.I)


class ResponseWriter:
    """Cuts one response into packets of the negotiated size. Between
    packets it looks for an ATTENTION; when one came, the response stops at
    the next token boundary."""

    FLUSH_BYTES = 65536

    def __init__(self, conn):
        self.conn = conn
        self.buf = bytearray()
        self.out = []
        self.out_len = 0
        self.number = 1
        self.chunk = conn.packet_size - 8

    def _packet(self, part, final):
        self.out.append(struct.pack(">BBHHBB", PT_REPLY, ST_EOM if final else 0, len(part) + 8, 0,
                                    self.number % 256, 0))
        self.out.append(part)
        self.out_len += len(part) + 8
        self.number += 1

    def _send(self):
        if self.out:
            self.conn.io.send(b"".join(self.out))
            self.out.clear()
            self.out_len = 0

    def write(self, data):
        self.buf += data
        attention = False
        if len(self.buf) > self.chunk:
            mv = memoryview(self.buf)
            off = 0
            while len(self.buf) - off > self.chunk:
                self._packet(bytes(mv[off:off + self.chunk]), False)
                off += self.chunk
                if self.out_len >= self.FLUSH_BYTES:
                    self._send()
                    attention = attention or self.conn.check_attention()
            mv.release()
            del self.buf[:off]
        if attention:
            raise Attention()

    def flush_partial(self):
        """Send what is buffered without ending the message (fault injection)."""
        if self.buf:
            self._packet(bytes(self.buf), False)
            self.buf.clear()
        self._send()

    def finish(self):
        while len(self.buf) > self.chunk:
            self._packet(bytes(self.buf[:self.chunk]), False)
            del self.buf[:self.chunk]
        self._packet(bytes(self.buf), True)
        self.buf.clear()
        self._send()
        if self.conn.pending_attention:
            # The ATTENTION arrived while the last packets were written.
            self.conn.pending_attention = False
            self.conn.send_message(PT_REPLY, tk.done(tk.DONE_ATTN))

    def write_final(self, data):
        self.conn.pending_attention = False
        self.buf += data
        while len(self.buf) > self.chunk:
            self._packet(bytes(self.buf[:self.chunk]), False)
            del self.buf[:self.chunk]
        self._packet(bytes(self.buf), True)
        self.buf.clear()
        self._send()


def read_all_headers(r):
    """ALL_HEADERS (MS-TDS 2.2.5.3): required on SQL batches and RPCs since TDS 7.2."""
    start = r.pos
    total = r.u32()
    if total < 4 or start + total > len(r.data):
        raise ProtocolError("ALL_HEADERS total length %d does not fit the message" % total)
    headers = []
    while r.pos < start + total:
        length = r.u32()
        htype = r.u16()
        if length < 6 or r.pos - 6 + length > start + total:
            raise ProtocolError("ALL_HEADERS header of length %d overruns its block" % length)
        data = r.take(length - 6)
        if htype == 2:
            if len(data) != 12:
                raise ProtocolError("transaction descriptor header of %d bytes, expected 12" % len(data))
            headers.append({"type": 2, "transaction": struct.unpack("<Q", data[:8])[0],
                            "outstanding": struct.unpack("<I", data[8:])[0]})
        else:
            headers.append({"type": htype, "data": data})
    if not any(h["type"] == 2 for h in headers):
        raise ProtocolError("ALL_HEADERS lacks the transaction descriptor header")
    return headers


def parse_rpc(r):
    n = r.u16()
    if n == 0xFFFF:
        proc = r.u16()
    else:
        proc = r.take(2 * n).decode("utf-16-le")
    r.u16()  # option flags
    params = []
    while not r.at_end():
        if r.data[r.pos] in (0x80, 0xFF):
            break  # batched RPCs are not used by the clients this server serves
        name = r.bvarchar()
        status = r.u8()
        tname, value = read_param_value(r)
        params.append((name, tname, value, status))
    return proc, params


LOGIN_FIELDS = ["host_name", "user", "password", "app_name", "server_name", "extension", "library", "language",
                "database"]


def parse_login7(body):
    if len(body) < 94:
        raise ProtocolError("LOGIN7 of %d bytes is shorter than its fixed part" % len(body))
    (length, version, packet_size, prog_ver, pid, conn_id, of1, of2, tf, of3, tz, lcid) = \
        struct.unpack("<IIIIIIBBBBiI", body[:36])
    if length != len(body):
        raise ProtocolError("LOGIN7 Length %d differs from the message size %d" % (length, len(body)))
    out = {"tds_version": version, "packet_size": packet_size, "option_flags1": of1, "option_flags2": of2,
           "type_flags": tf, "option_flags3": of3, "client_pid": pid}
    pos = 36
    for name in LOGIN_FIELDS:
        off, ln = struct.unpack("<HH", body[pos:pos + 4])
        pos += 4
        if name == "extension":
            continue
        if off + 2 * ln > len(body):
            raise ProtocolError("LOGIN7 field %s points outside the message" % name)
        raw = body[off:off + 2 * ln]
        if name == "password":
            raw = bytes((((b ^ 0xA5) << 4) & 0xF0) | ((b ^ 0xA5) >> 4) for b in raw)
            out["password_raw"] = body[off:off + 2 * ln]
        out[name] = raw.decode("utf-16-le", errors="replace")
    out["client_id"] = body[72:78].hex()
    sspi_off, sspi_len = struct.unpack("<HH", body[78:82])
    out["sspi"] = body[sspi_off:sspi_off + sspi_len]
    return out


class Server:
    """A scenario-driven TDS server on a loopback TCP port."""

    def __init__(self, scenario, host="127.0.0.1", port=0, certfile=None, keyfile=None, clock=time.time,
                 random_bytes=None):
        if scenario.encryption in ("on", "required") and certfile is None:
            raise ScenarioError("encryption %r needs a certificate and key" % scenario.encryption)
        self.scenario = scenario
        self.host = host
        self.requested_port = port
        self.certfile = certfile
        self.keyfile = keyfile
        self.clock = clock
        self.random_bytes = random_bytes or os.urandom
        self.events = []
        self.lock = threading.Lock()
        self.started = clock()
        self.listener = None
        self.threads = []
        self.conns = []
        self._ctx = None
        self._qs_cache = {}
        self.tran_seq = 0
        self._stop = threading.Event()

    def elapsed(self):
        return max(0.0, self.clock() - self.started)

    def now(self):
        return dt.datetime.fromtimestamp(self.clock(), dt.timezone.utc).replace(tzinfo=None)

    def record(self, kind, **fields):
        with self.lock:
            self.events.append(dict(kind=kind, **fields))

    def find(self, kind, **match):
        with self.lock:
            return [e for e in self.events if e["kind"] == kind and all(e.get(k) == v for k, v in match.items())]

    def tls_context(self):
        if self.certfile is None:
            return None
        if self._ctx is None:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            # TLS inside TDS 7.x is TLS 1.2 at most, as SQL Server speaks it.
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(self.certfile, self.keyfile)
            self._ctx = ctx
        return self._ctx

    def query_stats(self, rows):
        with self.lock:
            if rows not in self._qs_cache:
                self._qs_cache[rows] = query_stats_chunks(rows)
            return self._qs_cache[rows]

    def plan_cache(self, rows):
        with self.lock:
            cache = self.__dict__.setdefault("_pc_cache", {})
            if rows not in cache:
                cache[rows] = plan_cache_chunks(rows)
            return cache[rows]

    def start(self):
        self.listener = socket.create_server((self.host, self.requested_port), family=socket.AF_INET6
                                             if ":" in self.host else socket.AF_INET, backlog=64)
        self.port = self.listener.getsockname()[1]
        t = threading.Thread(target=self._accept_loop, name="tds-accept", daemon=True)
        t.start()
        self.threads.append(t)
        return self

    def _accept_loop(self):
        n = 0
        while not self._stop.is_set():
            try:
                sock, addr = self.listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            n += 1
            conn = Connection(self, sock, addr, n)
            with self.lock:
                self.conns.append(conn)
            t = threading.Thread(target=conn.run, name="tds-conn-%d" % n, daemon=True)
            t.start()

    def stop(self):
        self._stop.set()
        if self.listener is not None:
            try:
                self.listener.close()
            except OSError:
                pass
        with self.lock:
            conns = list(self.conns)
        for c in conns:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            try:
                c.sock.close()
            except OSError:
                pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


__all__ = ["Server", "ScenarioError", "ProtocolError"]
