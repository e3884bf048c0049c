"""Scenario files: which logins exist, how the server negotiates, and how each
query is answered. The format is documented in tests/fakes/README.md."""

import datetime as dt
import json
import re
import struct
import threading

from . import busy
from . import hostile
from . import tokens as tk
from .sqltypes import ScenarioError, parse_datetime, parse_type

# The comment the monitoring agent puts in front of every statement it sends.
AGENT_COMMENT = re.compile(r"^\s*/\*kxopts.*?\*/\s*", re.S)

ENCRYPTION_MODES = ("off", "on", "required", "not_supported")
FAULTS = ("drop", "drop_mid_result", "stall", "malformed", "header_only_packet") + hostile.FAULTS


def strip_agent_comment(text):
    return AGENT_COMMENT.sub("", text, count=1)


class Column:
    def __init__(self, spec, where):
        if not isinstance(spec, dict) or "name" not in spec or "type" not in spec:
            raise ScenarioError("%s: a column is {\"name\": ..., \"type\": ...}, not %r" % (where, spec))
        self.name = spec["name"]
        self.type = parse_type(spec["type"], nullable=spec.get("nullable", True), collation=spec.get("collation"),
                               chunk=int(spec.get("plp_chunk", 4000)))


class ResultSet:
    def __init__(self, spec, where):
        self.columns = [Column(c, "%s column %d" % (where, i)) for i, c in enumerate(spec.get("columns", []))]
        if not self.columns:
            raise ScenarioError("%s: a result set needs at least one column" % where)
        self.rows = spec.get("rows", [])
        self.row_token = spec.get("row_token", "auto")
        if self.row_token not in ("auto", "row", "nbcrow"):
            raise ScenarioError("%s: row_token must be auto, row or nbcrow, not %r" % (where, self.row_token))
        self.where = where
        self.after_param = _after_param_rule(spec, self.columns, where)
        for i, r in enumerate(self.rows):
            values = r["values"] if isinstance(r, dict) else r
            if not isinstance(values, list) or len(values) != len(self.columns):
                raise ScenarioError("%s row %d: expected %d values, got %r" % (where, i, len(self.columns), values))
        # Catch bad static values at load time rather than in the middle of an answer.
        for i, r in enumerate(self.rows):
            values = r["values"] if isinstance(r, dict) else r
            for c, v in zip(self.columns, values):
                if not _is_dynamic(v):
                    c.type.encode(_static(v), "%s row %d column %s" % (where, i, c.name))

    def metadata(self):
        return tk.colmetadata([(c.name, c.type) for c in self.columns])

    def live_rows(self, elapsed):
        for r in self.rows:
            if isinstance(r, dict):
                period = float(r.get("period", 0))
                start, end = r.get("between", [0, float("inf")])
                t = elapsed % period if period > 0 else elapsed
                if not start <= t < end:
                    continue
                yield r["values"]
            else:
                yield r

    def encode_rows(self, elapsed, now, params):
        """Yields (encoded row token, ) for the rows present at this time."""
        rows = self.live_rows(elapsed)
        if self.after_param is not None:
            rows = _rows_after_param(rows, self.after_param, elapsed, now, params)
        for i, values in enumerate(rows):
            enc = []
            for c, v in zip(self.columns, values):
                value = evaluate(v, elapsed, now, params)
                enc.append(None if value is None else c.type.encode(value, "%s row %d column %s"
                                                                     % (self.where, i, c.name)))
            use_nbc = self.row_token == "nbcrow" or (self.row_token == "auto" and any(e is None for e in enc))
            if use_nbc:
                yield tk.nbcrow(enc)
            else:
                yield tk.row([e if e is not None else c.type.null_bytes() for e, c in zip(enc, self.columns)])


def _is_dynamic(v):
    return isinstance(v, dict) and any(k in v for k in ("counter", "now", "param", "now_text", "compress"))


def _now_text(v, now):
    """The text of a "now_text" value: every "{now}" becomes the UTC time in
    ISO 8601 with milliseconds and "Z" (as extended-events timestamps read)."""
    t = now + dt.timedelta(seconds=v.get("offset_seconds", 0))
    stamp = t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)
    return v["now_text"].replace("{now}", stamp)


def _compress(v, elapsed, now, params):
    """The server's COMPRESS of an nvarchar text: gzip of its UTF-16LE bytes."""
    import gzip
    text = evaluate(v["compress"], elapsed, now, params)
    if text is None:
        return None
    return gzip.compress(str(text).encode("utf-16-le"), mtime=0)


def _static(v):
    if isinstance(v, dict) and "repeat" in v:
        return v["repeat"] * int(v.get("times", 1))
    return v


def evaluate(v, elapsed, now, params):
    if isinstance(v, dict):
        if "counter" in v:
            value = v["counter"] + v.get("per_second", 0) * elapsed
            if isinstance(v["counter"], int) and isinstance(v.get("per_second", 0), int):
                return int(value)
            return value
        if "now" in v:
            t = now + dt.timedelta(seconds=v.get("offset_seconds", 0))
            return t.strftime("%Y-%m-%dT%H:%M:%S.%f")
        if "now_text" in v:
            return _now_text(v, now)
        if "compress" in v:
            return _compress(v, elapsed, now, params)
        if "param" in v:
            value = params.get(v["param"])
            if isinstance(value, (dt.datetime, dt.date, dt.time)):
                return value.isoformat()
            return value
        if "repeat" in v:
            return _static(v)
    return v


class Message:
    def __init__(self, spec, where, default_class):
        if not isinstance(spec, dict) or "number" not in spec:
            raise ScenarioError("%s: an error or info needs a number, got %r" % (where, spec))
        self.number = int(spec["number"])
        self.text = spec.get("message", "Error %d raised by the scenario." % self.number)
        self.klass = int(spec.get("class", default_class))
        self.state = int(spec.get("state", 1))
        self.line = int(spec.get("line", 1))
        self.proc = spec.get("procedure", "")


class Entry:
    """One scenario entry: how to recognise a request and what to answer."""

    def __init__(self, spec, index):
        where = "queries[%d]" % index
        self.where = where
        self.text = spec.get("text")
        self.regex = re.compile(spec["regex"], re.S | (re.I if spec.get("ignore_case") else 0)) \
            if "regex" in spec else None
        self.procedure = spec.get("procedure")
        if sum(x is not None for x in (self.text, self.regex, self.procedure)) != 1:
            raise ScenarioError("%s: give exactly one of text, regex or procedure" % where)
        self.delay = float(spec.get("delay", 0))
        self.fault = spec.get("fault")
        if self.fault is not None and self.fault not in FAULTS:
            raise ScenarioError("%s: unknown fault %r (known: %s)" % (where, self.fault, ", ".join(FAULTS)))
        self.items = []
        items = spec.get("results", [])
        if "error" in spec:
            items = list(items) + [{"error": spec["error"]}]
        for i, item in enumerate(items):
            iw = "%s results[%d]" % (where, i)
            if "columns" in item:
                self.items.append(("rows", ResultSet(item, iw)))
            elif "error" in item:
                self.items.append(("error", Message(item["error"], iw, 16)))
            elif "info" in item:
                self.items.append(("info", Message(item["info"], iw, 0)))
            elif "rows_affected" in item:
                self.items.append(("count", int(item["rows_affected"])))
            elif "raw" in item:
                # token bytes sent as they are, for clients' edge cases
                try:
                    self.items.append(("raw", bytes.fromhex(item["raw"])))
                except (TypeError, ValueError):
                    raise ScenarioError("%s: raw must be hexadecimal text, not %r" % (iw, item["raw"]))
            elif "done" in item:
                d = item["done"]
                self.items.append(("done", (int(d.get("status", 0)), int(d.get("command", 0)),
                                            int(d.get("count", 0)))))
            elif "return_status" in item:
                self.items.append(("status", int(item["return_status"])))
            elif "generate" in item:
                gen = item["generate"]
                if gen.get("shape") == "busy":
                    self.items.append(("generated_busy", busy.check_item(gen, iw)))
                    continue
                if gen.get("shape") == "plan_cache":
                    self.items.append(("generated_plan_cache", int(gen.get("rows", 1000000))))
                    continue
                if gen.get("shape") != "query_stats":
                    raise ScenarioError("%s: only the query_stats, plan_cache and busy shapes can be generated" % iw)
                self.items.append(("generated", int(gen.get("rows", 1000000))))
            else:
                raise ScenarioError("%s: unknown result item %r" % (iw, item))
        self.sequence, self.by_param = _answer_variants(spec, where, index)
        self.calls = 0
        self.calls_lock = threading.Lock()

    def pick(self, params):
        """The answer of this request: the entry itself, or the variant that
        the call count (`sequence`) or a parameter (`by_param`) selects."""
        if self.sequence:
            with self.calls_lock:
                n = self.calls
                self.calls += 1
            return self.sequence[min(n, len(self.sequence) - 1)]
        if self.by_param is not None:
            name, cases, default = self.by_param
            key = _param_key(params.get(name))
            chosen = cases.get(key, default)
            return chosen if chosen is not None else self
        return self

    def pick_items(self, params):
        return self.pick(params).items

    def matches(self, kind, text, proc):
        if self.procedure is not None:
            return kind == "procedure" and proc is not None and proc.lower() == self.procedure.lower()
        if text is None:
            return False
        stripped = strip_agent_comment(text)
        if self.text is not None:
            # Surrounding white space is noise that command-line clients add.
            return text == self.text or stripped == self.text or stripped.strip() == self.text
        return self.regex.search(stripped) is not None


class Scenario:
    def __init__(self, spec, base_dir="."):
        if not isinstance(spec, dict):
            raise ScenarioError("a scenario is a JSON object")
        server = spec.get("server", {})
        self.server_name = server.get("name", "FAKESQL")
        self.prog_name = server.get("product", "Microsoft SQL Server")
        version = server.get("version", "16.0.4095")
        try:
            major, minor, build = (int(x) for x in version.split(".")[:3])
        except ValueError:
            raise ScenarioError("server.version must be major.minor.build, not %r" % version)
        self.version = (major, minor, build)
        self.version_text = version
        self.encryption = server.get("encryption", "off")
        if self.encryption not in ENCRYPTION_MODES:
            raise ScenarioError("server.encryption must be one of %s, not %r"
                                % (", ".join(ENCRYPTION_MODES), self.encryption))
        self.packet_size = int(server.get("packet_size", 0))
        self.default_database = server.get("default_database", "master")
        self.databases = server.get("databases")
        self.collation = parse_type("varchar(1)", collation=server.get("collation")).collation
        self.routing = server.get("routing")
        self.hostile = spec.get("hostile")
        if self.hostile is not None and self.hostile not in hostile.MODES:
            raise ScenarioError("unknown hostile mode %r (known: %s)" % (self.hostile, ", ".join(hostile.MODES)))
        self.hostile_drip_interval = float(spec.get("hostile_drip_interval", 0.1))
        self.logins = spec.get("logins", [{"user": "sa", "password": "Passw0rd!"}])
        ntlm = spec.get("ntlm", {})
        self.ntlm_target_info = bool(ntlm.get("target_info", True))
        self.ntlm_ess = bool(ntlm.get("extended_session_security", True))
        self.ntlm_domain = ntlm.get("domain", "CORP")
        self.instances = spec.get("instances", [{"name": "MSSQLSERVER"}])
        self.entries = [Entry(e, i) for i, e in enumerate(spec.get("queries", []))]
        unmatched = spec.get("unmatched", {"number": 50000, "message": "The test server has no answer for: %s",
                                           "class": 16})
        self.unmatched = Message(unmatched, "unmatched", 16)

    @classmethod
    def load(cls, path):
        with open(path, encoding="utf-8") as f:
            try:
                spec = json.load(f)
            except json.JSONDecodeError as e:
                raise ScenarioError("%s: not valid JSON: %s" % (path, e))
        return cls(spec)

    def find_login(self, user):
        for login in self.logins:
            if login["user"].lower() == user.lower():
                return login
        return None

    def match(self, kind, text=None, proc=None):
        for e in self.entries:
            if e.matches(kind, text, proc):
                return e
        return None


# ---------------------------------------------------------------------------
# Answers that change from call to call or with a parameter, and rows kept
# only when they are later than a parameter (a plan cache read with a
# watermark).

def _answer_variants(entry, where, index):
    sequence = []
    seq = entry.get("sequence")
    if seq is not None:
        if not isinstance(seq, list) or not seq:
            raise ScenarioError("%s: sequence must be a non-empty list of answers" % where)
        for i, item in enumerate(seq):
            sequence.append(_variant(item, "%s sequence[%d]" % (where, i), index))
    by_param = None
    bp = entry.get("by_param")
    if bp is not None:
        if sequence:
            raise ScenarioError("%s: give at most one of sequence and by_param" % where)
        if not isinstance(bp, dict) or not isinstance(bp.get("name"), str):
            raise ScenarioError("%s: by_param needs a parameter name" % where)
        cases = {str(k): _variant(v, "%s by_param[%s]" % (where, k), index)
                 for k, v in bp.get("cases", {}).items()}
        default = _variant(bp["default"], "%s by_param default" % where, index) if "default" in bp else None
        by_param = (bp["name"], cases, default)
    return sequence, by_param


def _variant(item, where, index):
    if not isinstance(item, dict):
        raise ScenarioError("%s: an answer is an object with results, error and/or delay" % where)
    answer = {"text": where}
    answer.update({k: v for k, v in item.items() if k in ("results", "error", "delay")})
    e = Entry(answer, index)
    e.where = where
    return e


def _param_key(value):
    if isinstance(value, (bytes, bytearray)):
        return "0x" + bytes(value).hex().upper()
    return str(value)


def _after_param_rule(result_set, columns, where):
    ap = result_set.get("after_param")
    if ap is None:
        return None
    names = [c.name for c in columns]
    if not isinstance(ap, dict) or ap.get("column") not in names or not isinstance(ap.get("param"), str):
        raise ScenarioError("%s: after_param is {\"column\": <a column>, \"param\": \"@p1\"}" % where)
    return names.index(ap["column"]), ap["param"]


def _naive_utc(t):
    if isinstance(t, dt.datetime) and t.tzinfo is not None:
        return t.astimezone(dt.timezone.utc).replace(tzinfo=None)
    return t


def _rows_after_param(rows, after, elapsed, now, params):
    col, name = after
    bound = params.get(name)
    if bound is None:
        yield from rows
        return
    bound = _naive_utc(parse_datetime(bound, "parameter %s" % name)[0])
    for values in rows:
        v = evaluate(values[col], elapsed, now, params)
        if v is None:
            continue
        if _naive_utc(parse_datetime(v, "row")[0]) > bound:
            yield values


# ---------------------------------------------------------------------------
# The pre-encoded query-statistics result used by throughput benchmarks.

QUERY_STATS_COLUMNS = [
    ("sql_handle", "varbinary(64)"), ("statement_start_offset", "int"), ("statement_end_offset", "int"),
    ("plan_generation", "varchar(16)"), ("creation_time", "datetime"), ("last_execution_time", "datetime"),
    ("execution_count", "bigint"), ("total_elapsed_time", "bigint"),
]


def query_stats_metadata():
    return tk.colmetadata([(n, parse_type(t)) for n, t in QUERY_STATS_COLUMNS])


def query_stats_chunks(rows, rows_per_chunk=2000):
    """The rows as a list of byte chunks, each holding whole ROW tokens."""
    chunks = []
    pack = struct.Struct("<B H 64s B i B i H 10s B iI B iI B q B q").pack
    base_days = 45000  # about 2023
    for start in range(0, rows, rows_per_chunk):
        parts = []
        for i in range(start, min(rows, start + rows_per_chunk)):
            handle = struct.pack("<Q", i) * 8
            parts.append(pack(tk.ROW, 64, handle, 4, i % 5000, 4, -1, 10, b"gen-%06d" % (i % 1000000),
                              8, base_days, i % 25920000, 8, base_days + 1, (i * 7) % 25920000,
                              8, i * 3 + 1, 8, i * 1000 + 17))
        chunks.append(b"".join(parts))
    return chunks


# The plan-cache statistics as the agent's poller reads them: like the
# query-statistics shape, but the fourth column is a distinct query hash in 16
# upper-case hexadecimal digits, so every row is a valid statement row.

PLAN_CACHE_COLUMNS = [
    ("sql_handle", "varbinary(64)"), ("statement_start_offset", "int"), ("statement_end_offset", "int"),
    ("query_hash", "varchar(16)"), ("creation_time", "datetime"), ("last_execution_time", "datetime"),
    ("execution_count", "bigint"), ("total_worker_time", "bigint"),
]


def plan_cache_metadata():
    return tk.colmetadata([(n, parse_type(t)) for n, t in PLAN_CACHE_COLUMNS])


def plan_cache_chunks(rows, rows_per_chunk=2000):
    """The rows as a list of byte chunks, each holding whole ROW tokens; row i
    has the handle of i, query hash i + 1, and counters of i."""
    chunks = []
    pack = struct.Struct("<B H 64s B i B i H 16s B iI B iI B q B q").pack
    base_days = 45000
    for start in range(0, rows, rows_per_chunk):
        parts = []
        for i in range(start, min(rows, start + rows_per_chunk)):
            handle = struct.pack("<Q", i) * 8
            parts.append(pack(tk.ROW, 64, handle, 4, 2 * (i % 5000), 4, -1, 16, b"%016X" % (i + 1),
                              8, base_days, i % 25920000, 8, base_days + 1, (i * 7) % 25920000,
                              8, i * 3 + 1, 8, i * 1000 + 17))
        chunks.append(b"".join(parts))
    return chunks
