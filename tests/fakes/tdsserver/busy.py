"""The views of a busy production server, generated for footprint benchmarks
and soak runs: hundreds of running requests, tens of thousands of recently
executed plans, hundreds of databases, a thousand wait types, a deadlock now
and then. Counters grow with the server's clock; each view is encoded once per
second of that clock and the bytes are reused by every request in the same
second, so a Python server keeps up with an agent polling every view once a
second. The result item is {"generate": {"shape": "busy", "view": ..., ...}};
tests/fakes/README.md lists the views and their size keys."""

import datetime as dt
import gzip
import re
import struct
import threading

from . import tokens as tk
from .sqltypes import ScenarioError, parse_type

# Default sizes: a busy production server.
DEFAULTS = {"requests": 500, "plans": 20000, "databases": 200, "wait_types": 1000, "counters": 300,
            "deadlock_period": 30, "plan_period": 1}

_EPOCH = dt.datetime(1900, 1, 1)


def _cols(*spec):
    return [(n, parse_type(t)) for n, t in spec]


def _dt_bytes(t):
    """A DATETIMN value: days since 1900 and 1/300 seconds of the day."""
    delta = t - _EPOCH
    ticks = (delta.seconds * 1000 + delta.microseconds // 1000) * 3 // 10
    return struct.pack("<BiI", 8, delta.days, ticks)


def _nvarchar(s):
    b = s.encode("utf-16-le")
    return struct.pack("<H", len(b)) + b


def _bigint(v):
    return struct.pack("<Bq", 8, v)


def _int(v):
    return struct.pack("<Bi", 4, v)


def handle_of(i):
    """The sql_handle of plan i: the statement text is found from it again."""
    return b"\x03\x00\x05\x00" + struct.pack(">I", i) + b"\xb5\x51\x00\x00"


def _word(i):
    """i in letters (digits in names are folded by digests, letters are not)."""
    out = ""
    while True:
        out = chr(ord("a") + i % 26) + out
        i //= 26
        if i == 0:
            return out


def text_of(i):
    """Statement texts of distinct shapes (so distinct digests, as distinct
    query hashes are): table and column names vary, literals are parameters."""
    verbs = ("SELECT c_{w}, total FROM dbo.orders_{w} WHERE customer_id = @P1",
             "UPDATE dbo.stock_{w} SET qty_{w} = qty_{w} - 1 WHERE sku = @P1",
             "INSERT INTO dbo.audit_{w} (k, v_{w}) VALUES (@P1, @P2)",
             "DELETE FROM dbo.sessions_{w} WHERE expires_{w} < @P1")
    return "(@P1 int, @P2 int)" + verbs[i % len(verbs)].format(w=_word(i))


WAIT_NAMES = ("PAGEIOLATCH_SH", "PAGEIOLATCH_EX", "WRITELOG", "LCK_M_X", "LCK_M_S", "LCK_M_U", "CXPACKET",
              "SOS_SCHEDULER_YIELD", "ASYNC_NETWORK_IO", "PAGELATCH_EX", "PAGELATCH_SH", "THREADPOOL",
              "RESOURCE_SEMAPHORE", "SLEEP_TASK", "LATCH_EX", "IO_COMPLETION", "BACKUPIO", "HADR_SYNC_COMMIT")

PERF_OBJECTS = ("Databases", "General Statistics", "Memory Broker Clerks", "Memory Node", "Transactions",
                "Wait Statistics")


class View:
    """One generated view: its columns and its rows at second `sec`."""

    def __init__(self, name, columns, rows, per_second=True):
        self.name = name
        self.columns = columns
        self.rows = rows
        self.per_second = per_second


def _perf_rows(size, sec, now):
    rows = []
    for i in range(size["counters"]):
        obj = "SQLServer:" + PERF_OBJECTS[i % len(PERF_OBJECTS)]
        if i % 3 == 0:
            rows.append((obj, "Busy Counter %03d/sec" % i, 1000 * i + (i % 50 + 1) * sec, 272696576))
        else:
            rows.append((obj, "Busy Gauge %03d (KB)" % i, 4096 + (i * 37 + sec) % 9000, 65792))
    rows.append(("SQLServer:General Statistics", "User Connections", size["requests"] + 40, 65792))
    rows.append(("SQLServer:General Statistics", "Processes blocked", sec % 7, 65792))
    return [tuple(_enc(c, v) for c, v in zip(PERF_COLS, r)) for r in rows]


def _wait_rows(size, sec, now):
    rows = []
    for i in range(size["wait_types"]):
        name = WAIT_NAMES[i] if i < len(WAIT_NAMES) else "BUSY_WAIT_%04d" % i
        rows.append((_nvarchar(name), _bigint(100 * i + (i % 20 + 1) * sec), _bigint(3000 * i + (i % 90 + 1) * sec)))
    return rows


def _file_rows(size, sec, now):
    rows = []
    for d in range(size["databases"]):
        name = ("master", "tempdb", "model", "msdb")[d] if d < 4 else "db_%03d" % d
        rate = d % 40 + 1
        rows.append((_nvarchar(name),) + tuple(_bigint(base * (d + 1) + rate * k * sec)
                                               for k, base in enumerate((900, 400, 3276800, 500, 120, 983040, 400),
                                                                        1)))
    return rows


def _buffer_rows(size, sec, now):
    kinds = ("DATA_PAGE", "INDEX_PAGE", "IAM_PAGE", "TEXT_MIX_PAGE", "TEXT_TREE_PAGE", "PFS_PAGE", "GAM_PAGE",
             "SGAM_PAGE", "BOOT_PAGE", "FILEHEADER_PAGE")
    return [(_nvarchar(k), _int(500000 // (i + 1) + (sec * (i + 3)) % 1000)) for i, k in enumerate(kinds)]


def _sysinfo_rows(size, sec, now):
    return [tuple(_bigint(v) for v in (16777216, 16777216, 1024, 1400000 + 1000 * sec, 52000 + 300 * sec,
                                       310000 + 1500 * sec, 16, 21, 1364312))]


def _io_pending_rows(size, sec, now):
    return [(_nvarchar("disk"), _int(sec % 9)), (_nvarchar("network"), _int(sec % 3))]


def _plan_rows(size, sec, now):
    """Each plan executes once every plan_period seconds, the plans spread
    evenly over the period: with the default of 1 every plan executed in the
    last second, the worst case for the poller. Every plan stays within the
    poller's one-minute window, so all are read every second either way.
    One in fifty rows is a stored procedure's (the poller's second shape)."""
    rows = []
    # Plans were compiled before the server's clock started: a plan's identity
    # (hash and creation time) stays the same from second to second.
    created = _dt_bytes(now - dt.timedelta(seconds=sec, hours=2))
    k = size["plan_period"]
    lasts = [_dt_bytes(now - dt.timedelta(seconds=ago)) for ago in range(k)]
    for i in range(size["plans"]):
        n = (sec + i % k) // k  # executions so far
        last = lasts[(sec + i % k) % k]
        execs = 1000 + i + (i % 25 + 1) * n
        work = 50000 + 37 * i + (i % 25 + 1) * 900 * n
        if i % 50 == 49:
            name = b"%d|%d|usp_busy_%d" % (1000000 + i, i % size["databases"] + 5, i)
            rows.append(b"".join((b"\x00\x00", _int(0), _int(0), struct.pack("<H", len(name)), name, created, last,
                                  _bigint(execs), _bigint(work))))
            continue
        h = handle_of(i)
        qh = b"%016X" % (0x9E3779B97F4A7C15 * (i + 1) % (1 << 64))
        rows.append(b"".join((struct.pack("<H", len(h)), h, _int(0), _int(-1), struct.pack("<H", 16), qh,
                              created, last, _bigint(execs), _bigint(work))))
    return rows


def _process_rows(size, sec, now, with_db):
    rows = []
    for i in range(size["requests"]):
        plan = i * 7 % max(1, size["plans"])
        if plan % 50 == 49:
            plan -= 1
        waiting = ("LCK_M_X", "PAGEIOLATCH_SH", "WRITELOG", None, "CXPACKET")[i % 5]
        started = now - dt.timedelta(milliseconds=(i * 37 + sec * 100) % 4000)
        values = [now, 51 + i, "10.1.%d.%d" % (i // 250, i % 250 + 1), "app_%d" % (i % 10),
                  "service-%d" % (i % 20), "running" if i % 4 else "sleeping", started, b"\x06" + handle_of(plan)[1:],
                  0, -1, started, text_of(plan), "suspended" if waiting else "running", waiting,
                  (i * 13 + sec) % 3000 if waiting else 0]
        if with_db:
            values.append("db_%03d" % (4 + i % (size["databases"] - 4)) if size["databases"] > 4 else "master")
        rows.append(tuple(_enc(c, v) for c, v in zip(PROCESS_COLS, values)))
    return rows


def _enc(col, v):
    name, t = col
    return None if v is None else t.encode(v.isoformat() if isinstance(v, dt.datetime) else v, "busy " + name)


PERF_COLS = _cols(("object_name", "nchar(128)"), ("counter_name", "nchar(128)"), ("v", "bigint"),
                  ("cntr_type", "int"))
PROCESS_COLS = _cols(("", "datetime"), ("session_id", "smallint"), ("client_net_address", "varchar(48)"),
                     ("login_name", "nvarchar(128)"), ("program_name", "nvarchar(128)"), ("status", "nvarchar(30)"),
                     ("start_time", "datetime"), ("plan_handle", "varbinary(64)"), ("statement_start_offset", "int"),
                     ("statement_end_offset", "int"), ("status_start_time", "datetime"),
                     ("query_text", "nvarchar(max)"), ("request_status", "nvarchar(30)"),
                     ("wait_type", "nvarchar(60)"), ("wait_time", "int"), ("name", "nvarchar(128)"))
DEADLOCK_COLS = _cols(("event_session_id", "int"), ("max_memory", "int"), ("address", "varchar(18)"),
                      ("total_buffer_size", "bigint"), ("create_time", "datetime"), ("dropped_event_count", "int"),
                      ("dropped_buffer_count", "int"), ("buffer_processed_count", "bigint"),
                      ("total_bytes_generated", "bigint"), ("execution_count", "bigint"),
                      ("execution_duration_ms", "bigint"), ("target_data_len", "int"),
                      ("target_data", "varbinary(max)"))

VIEWS = {
    "perf_counters": (PERF_COLS, _perf_rows),
    "wait_stats": (_cols(("wait_type", "nvarchar(60)"), ("waiting_tasks_count", "bigint"),
                         ("wait_time_ms", "bigint")), _wait_rows),
    "file_stats": (_cols(*[("", "nvarchar(128)")] + [("", "bigint")] * 7), _file_rows),
    "buffer_descriptors": (_cols(("page_type", "nvarchar(60)"), ("", "int")), _buffer_rows),
    "sysinfo": (_cols(*[(n, "bigint") for n in ("committed_kb", "committed_target_kb", "max_workers_count",
                                                 "ms_ticks", "process_kernel_time_ms", "process_user_time_ms",
                                                 "scheduler_count", "scheduler_total_count",
                                                 "sqlserver_start_time_ms_ticks")]), _sysinfo_rows),
    "io_pending": (_cols(("io_type", "nvarchar(60)"), ("", "int")), _io_pending_rows),
    "plan_cache": (_cols(("sql_handle", "varbinary(64)"), ("statement_start_offset", "int"),
                         ("statement_end_offset", "int"), ("", "varchar(160)"), ("creation_time", "datetime"),
                         ("last_execution_time", "datetime"), ("execution_count", "bigint"),
                         ("total_worker_time", "bigint")), _plan_rows),
    "processlist": (PROCESS_COLS, lambda size, sec, now: _process_rows(size, sec, now, True)),
    "processlist_nodb": (PROCESS_COLS[:-1], lambda size, sec, now: _process_rows(size, sec, now, False)),
    # Answered from the request itself, not cached: see answer().
    "sql_text": (_cols(("text", "nvarchar(max)")), None),
    "deadlocks": (DEADLOCK_COLS, None),
}


def check_item(gen, where):
    """Validates a {"shape": "busy", ...} item at load time; returns it with
    the defaults filled in."""
    view = gen.get("view")
    if view not in VIEWS:
        raise ScenarioError("%s: busy view must be one of %s, not %r" % (where, ", ".join(sorted(VIEWS)), view))
    size = dict(DEFAULTS)
    for k, v in gen.items():
        if k in ("shape", "view"):
            continue
        if k not in DEFAULTS or not isinstance(v, int) or v < 0:
            raise ScenarioError("%s: busy size %r must be one of %s with a whole number >= 0, not %r"
                                % (where, k, ", ".join(DEFAULTS), v))
        size[k] = v
    if size["deadlock_period"] < 1:
        raise ScenarioError("%s: deadlock_period must be at least 1 second" % where)
    if not 1 <= size["plan_period"] <= 60:
        raise ScenarioError("%s: plan_period must be 1 to 60 seconds (the poller reads the last minute)" % where)
    return view, size


def _row_token(columns, enc):
    if isinstance(enc, bytes):
        return bytes([tk.ROW]) + enc
    if any(e is None for e in enc):
        return tk.nbcrow(list(enc))
    return tk.row(list(enc))


class Cache:
    """The encoded views of one server, by view, sizes and second."""

    def __init__(self):
        self.lock = threading.Lock()
        self.entries = {}
        self.builds = 0

    def get(self, key, build):
        with self.lock:
            hit = self.entries.get(key)
            if hit is None:
                # Only the current second of each view is kept.
                for k in [k for k in self.entries if k[:2] == key[:2]]:
                    del self.entries[k]
                hit = self.entries[key] = build()
                self.builds += 1
            return hit


def cache_of(server):
    with server.lock:
        c = server.__dict__.get("_busy_cache")
        if c is None:
            c = server.__dict__["_busy_cache"] = Cache()
        return c


def answer(server, item, elapsed, text, params):
    """The result set of a busy view: (COLMETADATA + rows as bytes, row count)."""
    view, size = item
    sec = int(elapsed)
    # Values are those of the start of the current second, so a second's answers agree.
    now = dt.datetime.fromtimestamp(server.started + sec, dt.timezone.utc).replace(tzinfo=None)
    columns, rows_of = VIEWS[view]
    if view == "sql_text":
        return _sql_text(columns, size, params)
    if view == "deadlocks":
        return _deadlocks(server, columns, size, sec, now, text)

    def build():
        rows = rows_of(size, sec, now)
        return tk.colmetadata(columns) + b"".join(_row_token(columns, r) for r in rows), len(rows)
    return cache_of(server).get((view, tuple(sorted(size.items())), sec), build)


def _sql_text(columns, size, params):
    h = params.get("@p1")
    rows = []
    if isinstance(h, (bytes, bytearray)) and len(h) == 12 and bytes(h[:4]) == b"\x03\x00\x05\x00":
        i = struct.unpack(">I", bytes(h[4:8]))[0]
        if i < size["plans"]:
            rows.append(tk.row([columns[0][1].encode(text_of(i), "busy sql_text")]))
    return tk.colmetadata(columns) + b"".join(rows), len(rows)


DEADLOCK_XML = (
    '<event name="xml_deadlock_report" package="sqlserver" timestamp="{ts}"><data name="xml_report">'
    '<type name="xml" package="package0"/><value><deadlock><victim-list><victimProcess id="process{a}"/>'
    '</victim-list><process-list><process id="process{a}" taskpriority="0" logused="268" '
    'waitresource="KEY: 7:72057594045333504 (8194443284a0)" waittime="2812" spid="{s1}" loginname="app" '
    'isolationlevel="read committed (2)" currentdb="7" clientapp="orders-api"><executionStack>'
    '<frame procname="adhoc" line="1" stmtstart="36" stmtend="140" sqlhandle="0x{h1}">unknown    </frame>'
    '</executionStack><inputbuf>{t1}   </inputbuf></process><process id="process{b}" taskpriority="0" '
    'logused="312" waitresource="KEY: 7:72057594045399040 (61a06abd401c)" waittime="2790" spid="{s2}" '
    'loginname="app" isolationlevel="read committed (2)" currentdb="7" clientapp="billing"><executionStack>'
    '<frame procname="adhoc" line="1" stmtstart="40" stmtend="150" sqlhandle="0x{h2}">unknown    </frame>'
    '</executionStack><inputbuf>{t2}   </inputbuf></process></process-list><resource-list>'
    '<keylock hobtid="72057594045333504" dbid="7" objectname="shop.dbo.orders" indexname="PK_orders" '
    'id="lock27c1b0e100" mode="X" associatedObjectId="72057594045333504"><owner-list>'
    '<owner id="process{b}" mode="X"/></owner-list><waiter-list><waiter id="process{a}" mode="U" '
    'requestType="wait"/></waiter-list></keylock><keylock hobtid="72057594045399040" dbid="7" '
    'objectname="shop.dbo.invoices" indexname="PK_invoices" id="lock27c1b0f200" mode="X" '
    'associatedObjectId="72057594045399040"><owner-list><owner id="process{a}" mode="X"/></owner-list>'
    '<waiter-list><waiter id="process{b}" mode="U" requestType="wait"/></waiter-list></keylock>'
    '</resource-list></deadlock></value></data><action name="event_sequence" package="package0">'
    '<type name="uint64" package="package0"/><value>{seq}</value></action></event>')

SEEN_COUNT = re.compile(r"s\.buffer_processed_count = (-?\d+) THEN")


def _escape(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def deadlock_ring(size, sec, now):
    """The ring buffer's XML at second `sec`: one deadlock every
    deadlock_period seconds (the first at second 0), the last five kept."""
    period = size["deadlock_period"]
    count = sec // period + 1
    events = []
    for n in range(max(0, count - 5), count):
        t = now - dt.timedelta(seconds=sec - n * period)
        ts = t.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (t.microsecond // 1000)
        p1, p2 = 2 * n % max(1, size["plans"]), (2 * n + 1) % max(1, size["plans"])
        events.append(DEADLOCK_XML.format(ts=ts, a="%010x" % (2 * n + 1), b="%010x" % (2 * n + 2),
                                          s1=51 + 2 * n % 500, s2=52 + 2 * n % 500,
                                          h1=(b"\x02" + handle_of(p1)[1:]).hex() + "00" * 28,
                                          h2=(b"\x02" + handle_of(p2)[1:]).hex() + "00" * 28,
                                          t1=_escape(text_of(p1)), t2=_escape(text_of(p2)), seq=n + 1))
    xml = ('<RingBufferTarget truncated="0" processingTime="0" totalEventsProcessed="%d" eventCount="%d" '
           'droppedCount="0" memoryUsed="%d">' % (count, len(events), 4620 * len(events))
           + "".join(events) + "</RingBufferTarget>")
    return count, xml


def session_address(server):
    """The event session's address: fixed for one run of the server."""
    return "0x%016X" % (0x000001F4A7B8C000 + (int(server.started * 1000) % 0x1000000) * 0x1000)


def _deadlocks(server, columns, size, sec, now, text):
    count, xml = deadlock_ring(size, sec, now)
    m = SEEN_COUNT.search(text or "")
    # A restarted server has a new event session at a new address.
    address = session_address(server)
    unchanged = m is not None and int(m.group(1)) == count and "s.address = %s " % address in (text or "")
    data = "" if unchanged else xml
    started = dt.datetime.fromtimestamp(server.started, dt.timezone.utc).replace(tzinfo=None)
    values = [65536, 4096, address, 4194304, started.isoformat(), 0, 0, count, 9216 * count,
              count, count, len(xml), gzip.compress(data.encode("utf-16-le"), mtime=0)]
    row = tk.row([t.encode(v, "busy deadlocks " + n) for (n, t), v in zip(columns, values)])
    return tk.colmetadata(columns) + row, 1
