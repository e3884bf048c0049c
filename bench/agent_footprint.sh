#!/usr/bin/env bash
# The release agent's footprint with every collector on (the plan-cache
# poller through --enable-offhost=query-cache, deadlocks every second,
# sampling on by default), side by side against the idle demo scenario and the
# busy one (tests/fakes/scenarios/busy.json), each agent with its own test SQL
# Server, test service API and aggregator sink on a Unix socket. After the
# warm-up it measures for a fixed time and prints for each: CPU as a share of
# one core (user + system from /proc/<pid>/stat over the window; for the busy
# agent also by thread, task threads named after their task), peak
# (VmHWM) and steady (VmRSS at the end) resident memory, threads,
# observations per second at the sink and requests per second at the
# service API. The budget on the busy scenario: 0.5% of one core, 48 MiB.
#
#   bash bench/agent_footprint.sh [WARMUP_SECONDS] [MEASURE_SECONDS]   (defaults 30 and 60)
#
# The busy agent's first 20 seconds are its start-up (the statement texts of
# 20,000 new plans fetched, the tables filled), at 20-30% of a core; the
# default warm-up leaves them out of the steady figures.
#
# ZI_FOOTPRINT_AGENT runs an agent binary already built instead of building
# build/release; ZI_FOOTPRINT_KEEP=1 keeps the working directory (logs, sink
# counts, recorded requests) and prints its path; ZI_FOOTPRINT_PERF=1 records
# the busy agent with `perf record` over the measured window and prints the
# profile's top entries (the CPU figures then include the profiler's own cost);
# ZI_FOOTPRINT_PLAN_PERIOD=N makes each of the busy server's plans execute once
# every N seconds (1 to 60) instead of every second.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
warmup=${1:-30}
measure=${2:-60}
if ! [[ "$warmup" =~ ^[0-9]+$ && "$measure" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [WARMUP_SECONDS] [MEASURE_SECONDS] (whole numbers, MEASURE at least 1)" >&2
  exit 2
fi

# shellcheck source=bench/release_agent.sh
source "$root/bench/release_agent.sh"
release_agent ZI_FOOTPRINT_AGENT "${ZI_FOOTPRINT_JOBS:-1}"

py=/usr/bin/python3
tmp=$(mktemp -d /tmp/zi-footprint-XXXXXX)
pids=()
fds=()
cleanup() {
  local p f
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for f in "${fds[@]}"; do eval "exec $f>&-" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ "${ZI_FOOTPRINT_KEEP:-}" == 1 ]]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

# Waits up to 10 s for a line matching $2 in file $1 and prints it.
wait_line() {
  local _
  for _ in $(seq 100); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "footprint: no '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

# Starts the environment and the agent of one run: start_run NAME SCENARIO FD.
# Leaves the agent's pid in $dir/agent.pid and the control port in $dir/control.
start_run() {
  local name=$1 scenario=$2 fd=$3 dir="$tmp/$1" host_id ports api_port control tds_port
  host_id=$((17 + fd))
  mkdir -p "$dir"
  mkfifo "$dir/api.in"
  $py tests/fakes/serviceapi/serviceapi.py <"$dir/api.in" >"$dir/api.out" 2>"$dir/api.err" &
  pids+=($!)
  eval "exec $fd>\"$dir/api.in\""
  fds+=("$fd")
  ports=$(wait_line "$dir/api.out" '^\{')
  api_port=$($py -c 'import json,sys; print(json.loads(sys.argv[1])["http_port"])' "$ports")
  control=$($py -c 'import json,sys; print(json.loads(sys.argv[1])["control_port"])' "$ports")
  echo "$control" >"$dir/control"
  curl -fsS -X POST "http://127.0.0.1:$control/script" -d '{"rules": [
    {"method": "GET", "path_prefix": "/api/v2/hosts/'$host_id'/agents/", "json": {}},
    {"method": "GET", "path": "/api/v2/hosts/'$host_id'/credentials", "json": {}},
    {"method": "GET", "path": "/api/v2/queries/waits/exclusions", "json": {"data": ["SOS_SCHEDULER_YIELD", "SLEEP_TASK"]},
     "headers": {"X-KX-Wait-Exclusion-Refresh": "max-age=3600"}}]}' >/dev/null
  $py tests/fakes/tdsserver --scenario "$scenario" --port 0 >"$dir/tds.out" 2>"$dir/tds.err" &
  pids+=($!)
  tds_port=$(wait_line "$dir/tds.out" '^tds port' | awk '{print $3}')
  # Counted, not kept: the busy agent sends tens of thousands of observations a second.
  $py tests/fakes/aggrsink --unix "$dir/aggr.sock" 2>"$dir/sink.err" > >($py bench/count_obs.py "$dir/sink.count") &
  pids+=($!)
  wait_line "$dir/sink.err" '^unix path' >/dev/null
  printf '{"host": "127.0.0.1", "port": "%s", "user": "kxmon", "pass": "Demo-Passw0rd!"}\n' "$tds_port" \
    >"$dir/creds.json"
  chmod 600 "$dir/creds.json"
  "$agent" --config-file= --host-id=$host_id --api-token=bench-token --api-uri="http://127.0.0.1:$api_port/api" \
    --log-type=stderr --lock-dir="$dir/lock" --run-dir="$dir/run" --aggr-uri="$dir/aggr.sock" \
    --credentials-file="$dir/creds.json" --enable-offhost=query-cache --get-deadlocks-secs=1 2>"$dir/agent.log" &
  pids+=($!)
  echo $! >"$dir/agent.pid"
  echo "$name: agent $! against $scenario (test SQL Server port $tds_port)"
}

# Prints "cpu_ticks observations requests" for a run; the requests so far
# are kept in $dir/requests.json.
snapshot() {
  local dir="$tmp/$1" pid ticks obs reqs
  pid=$(cat "$dir/agent.pid")
  if ! ticks=$(awk '{sub(/.*\) /, ""); print $12 + $13}' "/proc/$pid/stat" 2>/dev/null); then
    # Kept, with the agent's last words: a run that loses its agent must say why.
    ZI_FOOTPRINT_KEEP=1
    {
      echo "$1: the agent (pid $pid) is gone"
      wait "$pid" 2>/dev/null && echo "exit status 0" || echo "exit status $?"
      tail -n 20 "$dir/agent.log"
    } >&2
    return 1
  fi
  obs=$(awk '{print $1}' "$dir/sink.count")
  curl -fsS "http://127.0.0.1:$(cat "$dir/control")/requests?wait=0&timeout=1" >"$dir/requests.json"
  reqs=$($py -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["requests"]))' "$dir/requests.json")
  echo "$ticks $obs $reqs"
  # Per thread: "tid name ticks"; task threads carry their task's name.
  local t
  for t in /proc/"$pid"/task/*/stat; do
    awk '{n = $0; sub(/^[0-9]+ \(/, "", n); sub(/\) .*/, "", n); gsub(/ /, "_", n);
          r = $0; sub(/.*\) /, "", r); split(r, f, " "); print $1, n, f[12] + f[13]}' "$t" 2>/dev/null || true
  done >"$dir/threads.$2"
}

busy=tests/fakes/scenarios/busy.json
if [[ -n "${ZI_FOOTPRINT_PLAN_PERIOD:-}" ]]; then
  # The same server with each plan executing once every N seconds.
  $py - "$busy" "$ZI_FOOTPRINT_PLAN_PERIOD" "$tmp/busy.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
for q in s["queries"]:
    for r in q.get("results", []):
        g = r.get("generate", {})
        if g.get("view") == "plan_cache":
            g["plan_period"] = int(sys.argv[2])
json.dump(s, open(sys.argv[3], "w"))
PY
  busy=$tmp/busy.json
  echo "busy: each plan executes once every $ZI_FOOTPRINT_PLAN_PERIOD s"
fi
start_run idle tests/fakes/scenarios/demo.json 7
start_run busy "$busy" 8
echo "warm-up ${warmup} s, then measuring ${measure} s"
sleep "$warmup"
for run in idle busy; do
  kill -0 "$(cat "$tmp/$run/agent.pid")" || { echo "$run: the agent died during the warm-up" >&2; tail "$tmp/$run/agent.log" >&2; exit 1; }
  snapshot "$run" start >"$tmp/$run/start"
done
start=$(date +%s.%N)
perf_pid=
if [[ "${ZI_FOOTPRINT_PERF:-}" == 1 ]]; then
  perf record -F 499 -g -p "$(cat "$tmp/busy/agent.pid")" -o "$tmp/busy/perf.data" -- sleep "$measure" \
    >"$tmp/busy/perf.err" 2>&1 &
  perf_pid=$!
fi
sleep "$measure"
for run in idle busy; do snapshot "$run" end >"$tmp/$run/end"; done
end=$(date +%s.%N)
for run in idle busy; do
  pid=$(cat "$tmp/$run/agent.pid")
  grep -E '^(VmHWM|VmRSS|Threads):' "/proc/$pid/status" | tr -s ' \t' ' ' >"$tmp/$run/status"
  grep -c -E 'FATAL|ERROR' "$tmp/$run/agent.log" >"$tmp/$run/errors" || true
done

$py - "$tmp" "$start" "$end" "$(getconf CLK_TCK)" <<'PY'
import os, sys
tmp, start, end, tck = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
secs = end - start
rows = []
for run in ("idle", "busy"):
    d = os.path.join(tmp, run)
    a = [int(x) for x in open(os.path.join(d, "start")).read().split()]
    b = [int(x) for x in open(os.path.join(d, "end")).read().split()]
    st = {l.split(":")[0]: l.split(":")[1].split() for l in open(os.path.join(d, "status"))}
    rows.append((run, 100.0 * (b[0] - a[0]) / tck / secs, int(st["VmHWM"][0]) / 1024, int(st["VmRSS"][0]) / 1024,
                 int(st["Threads"][0]), (b[1] - a[1]) / secs, (b[2] - a[2]) / secs,
                 int(open(os.path.join(d, "errors")).read() or 0)))
print("measured %.0f s" % secs)
print("%-5s %10s %10s %10s %8s %10s %10s %12s" % ("", "CPU %core", "peak MiB", "RSS MiB", "threads", "obs/s",
                                                "API req/s", "ERROR lines"))
for r in rows:
    print("%-5s %10.2f %10.1f %10.1f %8d %10.1f %10.2f %12d" % r)
for run in ("idle", "busy"):
    import collections, json
    reqs = json.load(open(os.path.join(tmp, run, "requests.json")))["requests"]
    by = collections.Counter("%s %s" % (r["method"], r["path"].split("/storage/")[0]) for r in reqs)
    print("%s: API requests since the start: %s" % (run, ", ".join("%s %d" % kv for kv in sorted(by.items()))))
def threads(run, which):
    out = {}
    for line in open(os.path.join(tmp, run, "threads." + which)):
        tid, name, ticks = line.split()
        out[tid] = (name, int(ticks))
    return out
a, b = threads("busy", "start"), threads("busy", "end")
per = sorted(((100.0 * (b[t][1] - a.get(t, (0, 0))[1]) / tck / secs, b[t][0]) for t in b), reverse=True)
print("busy: CPU by thread, %%core: %s" % ", ".join("%s %.2f" % (n, c) for c, n in per[:8] if c > 0))
busy = rows[1]
print("budget on busy: CPU <= 0.5%% of one core: %s; resident <= 48 MiB: %s" % (
    "met" if busy[1] <= 0.5 else "NOT met", "met" if busy[2] <= 48 else "NOT met"))
PY
if [[ -n "$perf_pid" ]]; then
  wait "$perf_pid" || true
  echo "busy agent profile (perf, self time, top 15):"
  perf report -i "$tmp/busy/perf.data" --no-children --sort dso,sym --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9]' | head -n 15 | cut -c1-150
fi
