#!/usr/bin/env bash
# The demo: runs the agent's main job for about 15 seconds against the bundled
# test environment, all on loopback with ports chosen by the system:
#   - the test SQL Server (tests/fakes/tdsserver) with a scenario whose
#     performance counters and plan-cache statistics evolve
#     (tests/fakes/scenarios/demo.json; the agent polls the plan cache with
#     --enable-offhost=query-cache),
#   - the test service API (tests/fakes/serviceapi),
#   - the aggregator sink (tests/fakes/aggrsink), standing in for the local
#     metrics aggregator.
# The agent logs to stderr. After SIGTERM the script prints what the sink and
# the service API received and the agent's exit line.
#
# ZI_DEMO_SECONDS (default 15) sets how long the agent runs; ZI_DEMO_AGENT
# runs an agent binary already built instead of building the release one.
# ZI_DEMO_PROFILING=type/interval (for example cpu/1s) turns on the agent's
# profiling task; ZI_DEMO_PROFILE_OUT names a file for the last profile sent.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/install-deps.sh >/dev/null

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
agent=${ZI_DEMO_AGENT:-}
if [[ -z "$agent" ]]; then
  build="$root/build/release"
  echo "== building the release agent in $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZI_SANITIZE= >/dev/null
  cmake --build "$build" -j "${ZI_DEMO_JOBS:-2}" --target zi-zadez-ovurevo >/dev/null
  agent="$build/src/agent/zi-zadez-ovurevo"
fi

tmp=$(mktemp -d /tmp/zi-demo-XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  exec 7>&- 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Waits up to 10 s for a line matching $2 in file $1 and prints it.
wait_line() {
  local _
  for _ in $(seq 100); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "demo: no '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

py=/usr/bin/python3
host_id=17

# The service API runs until its standard input closes (fd 7 holds it open).
mkfifo "$tmp/api.in"
$py tests/fakes/serviceapi/serviceapi.py <"$tmp/api.in" >"$tmp/api.out" 2>"$tmp/api.err" &
pids+=($!)
exec 7>"$tmp/api.in"
api_ports=$(wait_line "$tmp/api.out" '^\{')
api_port=$($py -c 'import json,sys; print(json.loads(sys.argv[1])["http_port"])' "$api_ports")
control_port=$($py -c 'import json,sys; print(json.loads(sys.argv[1])["control_port"])' "$api_ports")
# The stored configuration and the credentials the service holds: none.
curl -fsS -X POST "http://127.0.0.1:$control_port/script" -d '{"rules": [
  {"method": "GET", "path_prefix": "/api/v2/hosts/'$host_id'/agents/", "json": {}},
  {"method": "GET", "path": "/api/v2/hosts/'$host_id'/credentials", "json": {}},
  {"method": "GET", "path": "/api/v2/queries/waits/exclusions", "json": {"data": ["SOS_SCHEDULER_YIELD", "SLEEP_TASK"]},
   "headers": {"X-KX-Wait-Exclusion-Refresh": "max-age=3600"}}]}' >/dev/null

$py tests/fakes/tdsserver --scenario tests/fakes/scenarios/demo.json --port 0 >"$tmp/tds.out" 2>"$tmp/tds.err" &
pids+=($!)
tds_port=$(wait_line "$tmp/tds.out" '^tds port' | awk '{print $3}')

$py tests/fakes/aggrsink --udp 127.0.0.1:0 --out "$tmp/sink.jsonl" 2>"$tmp/sink.err" &
pids+=($!)
sink_port=$(wait_line "$tmp/sink.err" '^udp port' | awk '{print $3}')

printf '{"host": "127.0.0.1", "port": "%s", "user": "kxmon", "pass": "Demo-Passw0rd!"}\n' "$tds_port" \
  >"$tmp/creds.json"
chmod 600 "$tmp/creds.json"

seconds=${ZI_DEMO_SECONDS:-15}
echo "== test SQL Server 127.0.0.1:$tds_port, service API 127.0.0.1:$api_port, aggregator sink 127.0.0.1:$sink_port"
echo "== running the agent for $seconds s"
"$agent" --config-file= --host-id=$host_id --api-token=demo-token --api-uri="http://127.0.0.1:$api_port/api" \
  --log-type=stderr --lock-dir="$tmp/lock" --run-dir="$tmp/run" --aggr-uri="127.0.0.1:$sink_port" \
  --credentials-file="$tmp/creds.json" --enable-offhost=query-cache --get-deadlocks-secs=2 \
  --profiling="${ZI_DEMO_PROFILING:-}" 2> >(tee "$tmp/agent.log" >&2) &
agent_pid=$!
sleep "$seconds"
# Resident memory before the shutdown (the sketches' pages count only where written).
memory=$(awk '/^VmRSS|^VmHWM/ {printf "%s%s %s kB", sep, $1, $2; sep = ", "}' "/proc/$agent_pid/status" 2>/dev/null || true)
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
sleep 0.5

curl -fsS "http://127.0.0.1:$control_port/requests?wait=0&timeout=1" >"$tmp/requests.json"
echo
echo "== summary"
$py - "$tmp/sink.jsonl" "$tmp/requests.json" <<'PY'
import collections, json, sys
names = collections.Counter()
last = {}
errors = 0
for line in open(sys.argv[1]):
    o = json.loads(line)
    if "error" in o:
        errors += 1
    else:
        names[o["name"]] += 1
        last[o["name"]] = o.get("value")
print("aggregator sink: %d observations of %d metrics (%d undecodable)" % (sum(names.values()), len(names), errors))
for name, n in sorted(names.items()):
    print("  %-70s %d" % (name, n))
# Which task sent a metric: the first rule that matches.
collectors = [("getOsPerformanceCounters", ("mssql.perf_counters.",)), ("getOsSysInfo", ("mssql.status.",)),
              ("getWaitCategories", ("mssql.waiting_tasks.",)), ("getIoPending", ("mssql.io_pending.",)),
              ("getBufferDescriptors", ("mssql.buffer_descriptors.",)), ("getDatabaseMetrics", ("host.dbs.",)),
              ("getProcesslist", ("mssql.processlist.", "mssql.totals.processlist.")),
              ("getProcesslist (waits per query)", lambda n: n.startswith("host.queries.q.") and ".waits." in n),
              ("GetQueryMetrics", ("host.queries.",)), ("GetQueryMetrics (totals, verbs)", ("host.totals.", "host.verbs.")),
              ("GetQueryMetrics (rows)", ("agents.kx_mssql_metrics.qc.",))]
def owner(name):
    for task, rule in collectors:
        if (rule(name) if callable(rule) else name.startswith(rule)):
            return task
    return "agent self-metrics"
print("by collector (metrics / observations):")
for task in [t for t, _ in collectors] + ["agent self-metrics"]:
    got = {n: c for n, c in names.items() if owner(n) == task}
    print("  %-32s %3d / %d" % (task, len(got), sum(got.values())))
reqs = json.load(open(sys.argv[2]))["requests"]
by = collections.Counter("%s %s" % (r["method"], r["path"]) for r in reqs)
print("service API: %d requests" % len(reqs))
for k, n in sorted(by.items()):
    print("  %-70s %d" % (k, n))
samples = []
profiles = {}
for r in reqs:
    try:
        body = json.loads(r["body"]) if r["body"] else None
    except ValueError:
        continue
    if r["path"] == "/api/v2/events":
        print("  event: %s: %s" % (body.get("type"), body.get("message")))
    elif r["method"] == "PUT" and r["path"].endswith("/variables") and isinstance(body, dict):
        shown = ", ".join("%s=%s" % (k, body[k]) for k in ("ProductVersion", "Edition", "max degree of parallelism") if k in body)
        print("  variables: %d sent (%s)" % (len(body), shown))
    elif r["path"] == "/api/v2/queries/waits/exclusions":
        print("  wait-type exclusions asked for: %s" % r.get("query"))
    elif r["method"] == "PUT" and r["path"] == "/api/v2/queries/deadlocks" and isinstance(body, list):
        import base64, gzip, re
        for d in body:
            graph = gzip.decompress(base64.b64decode(d["details"])).decode()
            frames = re.findall(r"<frame [^>]*>([^<]*)</frame>", graph)
            print("  deadlock %d (%s %s): %d bytes of graph, query ids %s" % (
                d["id"], d.get("databaseName"), d.get("databaseVersion"), len(graph), d.get("queries")))
            for f in frames:
                print("    frame: %s" % f)
    elif r["method"] == "POST" and r["path"] == "/api/v2/queries/samples" and isinstance(body, list):
        samples += body
    elif r["method"] == "POST" and "/profiles/" in r["path"] and isinstance(body, str):
        import base64, os
        profile = base64.b64decode(body)
        profiles.setdefault(r["path"].rsplit("/", 1)[1], []).append(len(profile))
        if os.environ.get("ZI_DEMO_PROFILE_OUT"):
            open(os.environ["ZI_DEMO_PROFILE_OUT"], "wb").write(profile)
for kind, sizes in sorted(profiles.items()):
    print("  %s profiles: %d sent, %d bytes in all" % (kind, len(sizes), sum(sizes)))
if samples:
    print("  query samples: %d posted (%d with text, %d with a plan, %d queries)" % (
        len(samples), sum(1 for s in samples if s.get("text")), sum(1 for s in samples if "plan" in s),
        len({s.get("query") for s in samples})))
# Per-query metrics from the plan cache, by the digests published for them.
digests = {}
for r in reqs:
    if r["method"] == "PUT" and r["path"] == "/api/v2/queries":
        for q in json.loads(r["body"]) or []:
            digests["%016x" % int(q["id"])] = q["digest"]
print("per-query metrics (last tick: executions, worker time us; digest published with PUT /queries):")
for name in sorted(n for n in names if n.startswith("host.queries.q.") and n.endswith(".tput")):
    qid = name[len("host.queries.q."):-len(".tput")]
    print("  q.%s  %6s  %9s  %s" % (qid, last[name], last.get(name[:-len(".tput")] + ".time_us"),
                                     digests.get(qid, "(digest not published)")))
for name in sorted(n for n in names if n.startswith(("host.totals.queries.", "host.verbs."))):
    print("  %-40s %s" % (name, last[name]))
PY
echo "agent memory before SIGTERM: ${memory:-unknown}"
echo "agent exit status: $status"
echo "agent exit line: $(grep -E 'exiting on' "$tmp/agent.log" | tail -n1)"
