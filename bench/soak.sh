#!/usr/bin/env bash
# Soak run: the release agent with every collector on against the busy
# scenario (tests/fakes/scenarios/busy.json) for an hour by default, with
# faults injected at random from a fixed seed:
#   tds_restart   the test SQL Server killed, restarted on the same port 5 s later
#   tds_stall     the test SQL Server replaced by one whose every answer stalls
#                 (never answered, ATTENTION ignored) for 20-40 s, then restored
#   api_500       the test service API answers 500 to everything for 20-40 s
#   api_hang      the test service API never answers for 20-40 s, then releases
#   sock_remove   the aggregator's Unix socket removed and its sink stopped for
#                 10-20 s, then a new sink on the same path
# Every INTERVAL seconds the agent's RSS, peak RSS, threads and CPU ticks go to
# rss.csv. At the end it prints the RSS curve (start, min, max, end, growth over
# the last quarter), FATAL lines, and what was lost: query samples the agent
# logged as sent or failed against those the service API received, and metrics
# the agent wrote against those the sinks decoded.
#
#   bash bench/soak.sh [SECONDS] [SEED] [INTERVAL]   (defaults 3600, 4, 10; seed 4 brings
#   every kind of fault within the first ten minutes)
#
# Not part of the test command. ZI_SOAK_AGENT runs an agent binary already
# built; the working directory (logs, CSV, sink counts, requests) is kept and
# its path printed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-3600}
seed=${2:-4}
interval=${3:-10}
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ && "$seed" =~ ^[0-9]+$ && "$interval" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS] [SEED] [INTERVAL] (whole numbers; SECONDS and INTERVAL at least 1)" >&2
  exit 2
fi

# shellcheck source=bench/release_agent.sh
source "$root/bench/release_agent.sh"
release_agent ZI_SOAK_AGENT "${ZI_SOAK_JOBS:-1}"

py=/usr/bin/python3
dir=$(mktemp -d /tmp/zi-soak-XXXXXX)
api_pid=
tds_pid=
sink_pid=
agent_pid=
cleanup() {
  local p
  for p in "$agent_pid" "$tds_pid" "$sink_pid" "$api_pid"; do
    if [[ -n "$p" ]]; then kill "$p" 2>/dev/null || true; fi
  done
  exec 7>&- 2>/dev/null || true
  wait 2>/dev/null || true
  echo "soak: kept $dir"
}
trap cleanup EXIT

# Waits up to 10 s for a line matching $2 in file $1 and prints it.
wait_line() {
  local _
  for _ in $(seq 100); do
    if grep -m1 -E "$2" "$1" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "soak: no '$2' in $1" >&2
  cat "$1" >&2
  return 1
}

host_id=31
base_rules='{"rules": [
  {"method": "GET", "path_prefix": "/api/v2/hosts/'$host_id'/agents/", "json": {}},
  {"method": "GET", "path": "/api/v2/hosts/'$host_id'/credentials", "json": {}},
  {"method": "GET", "path": "/api/v2/queries/waits/exclusions", "json": {"data": ["SOS_SCHEDULER_YIELD", "SLEEP_TASK"]},
   "headers": {"X-KX-Wait-Exclusion-Refresh": "max-age=3600"}}]}'
control() { curl -fsS -X POST "http://127.0.0.1:$control_port/$1" ${2:+-d "$2"} >/dev/null; }

mkfifo "$dir/api.in"
$py tests/fakes/serviceapi/serviceapi.py <"$dir/api.in" >"$dir/api.out" 2>"$dir/api.err" &
api_pid=$!
exec 7>"$dir/api.in"
ports=$(wait_line "$dir/api.out" '^\{')
api_port=$($py -c 'import json,sys; print(json.loads(sys.argv[1])["http_port"])' "$ports")
control_port=$($py -c 'import json,sys; print(json.loads(sys.argv[1])["control_port"])' "$ports")
control script "$base_rules"

# The stalling scenario: the busy one with every answer replaced by silence.
$py - tests/fakes/scenarios/busy.json "$dir/stall.json" <<'PY'
import json, sys
spec = json.load(open(sys.argv[1]))
for e in spec["queries"]:
    e["fault"] = "stall_no_ack"
json.dump(spec, open(sys.argv[2], "w"))
PY

tds_port=0
tds_n=0
# Starts the test SQL Server with scenario $1 (on the port of the first start).
start_tds() {
  local out
  tds_n=$((tds_n + 1))
  out="$dir/tds.$tds_n.out"
  for _ in $(seq 50); do
    $py tests/fakes/tdsserver --scenario "$1" --port "$tds_port" >"$out" 2>"$dir/tds.$tds_n.err" &
    tds_pid=$!
    if wait_line "$out" '^tds port' >/dev/null 2>&1; then break; fi
    kill "$tds_pid" 2>/dev/null || true
    wait "$tds_pid" 2>/dev/null || true
    sleep 0.2
  done
  tds_port=$(sed -n 's/^tds port //p' "$out")
}
stop_tds() {
  kill "$tds_pid" 2>/dev/null || true
  wait "$tds_pid" 2>/dev/null || true
}

sink_n=0
start_sink() {
  sink_n=$((sink_n + 1))
  # Counted, not kept: an hour of a busy agent's observations would fill tens of gigabytes.
  $py tests/fakes/aggrsink --unix "$dir/aggr.sock" 2>"$dir/sink.$sink_n.err" \
    > >($py bench/count_obs.py "$dir/sink.$sink_n.count") &
  sink_pid=$!
  wait_line "$dir/sink.$sink_n.err" '^unix path' >/dev/null
}
stop_sink() {
  rm -f "$dir/aggr.sock"
  kill "$sink_pid" 2>/dev/null || true
  wait "$sink_pid" 2>/dev/null || true
}

start_tds tests/fakes/scenarios/busy.json
start_sink
printf '{"host": "127.0.0.1", "port": "%s", "user": "kxmon", "pass": "Demo-Passw0rd!"}\n' "$tds_port" >"$dir/creds.json"
chmod 600 "$dir/creds.json"
"$agent" --config-file= --host-id=$host_id --api-token=soak-token --api-uri="http://127.0.0.1:$api_port/api" \
  --log-type=stderr --lock-dir="$dir/lock" --run-dir="$dir/run" --aggr-uri="$dir/aggr.sock" \
  --credentials-file="$dir/creds.json" --enable-offhost=query-cache --get-deadlocks-secs=1 2>"$dir/agent.log" &
agent_pid=$!
echo "soak: agent $agent_pid for $seconds s, seed $seed, sampling every $interval s; working directory $dir"

RANDOM=$seed
faults=(tds_restart tds_stall api_500 api_hang sock_remove)
echo "t,rss_kib,hwm_kib,threads,cpu_ticks,fault" >"$dir/rss.csv"
: >"$dir/faults.log"
start=$SECONDS
next_sample=0
# The first fault after a minute of steady running, then one every 45-105 s.
next_fault=60
fault=
fault_end=0
while ((SECONDS - start < seconds)); do
  now=$((SECONDS - start))
  if ! kill -0 "$agent_pid" 2>/dev/null; then
    echo "soak: the agent exited at ${now}s" | tee -a "$dir/faults.log"
    break
  fi
  if [[ -n "$fault" ]] && ((now >= fault_end)); then
    case $fault in
      tds_restart | tds_stall)
        stop_tds
        start_tds tests/fakes/scenarios/busy.json
        ;;
      api_500 | api_hang)
        control script "$base_rules"
        control release
        ;;
      sock_remove) start_sink ;;
    esac
    echo "$now end $fault" >>"$dir/faults.log"
    fault=
    next_fault=$((now + 45 + RANDOM % 61))
  elif [[ -z "$fault" ]] && ((now >= next_fault)); then
    fault=${faults[RANDOM % ${#faults[@]}]}
    fault_end=$((now + 20 + RANDOM % 21))
    case $fault in
      tds_restart)
        stop_tds
        fault_end=$((now + 5))
        ;;
      tds_stall)
        stop_tds
        start_tds "$dir/stall.json"
        ;;
      api_500) control script '{"rules": [{"path_prefix": "/", "status": 500}]}' ;;
      api_hang) control script '{"rules": [{"path_prefix": "/", "hang": true}]}' ;;
      sock_remove)
        stop_sink
        fault_end=$((now + 10 + RANDOM % 11))
        ;;
    esac
    echo "$now start $fault" >>"$dir/faults.log"
  fi
  if ((now >= next_sample)); then
    {
      printf '%d,' "$now"
      awk '/^VmRSS:/ {r=$2} /^VmHWM:/ {h=$2} /^Threads:/ {t=$2} END {printf "%d,%d,%d,", r, h, t}' "/proc/$agent_pid/status"
      awk '{sub(/.*\) /, ""); printf "%d,", $12 + $13}' "/proc/$agent_pid/stat"
      echo "$fault"
    } >>"$dir/rss.csv" 2>/dev/null || true
    next_sample=$((next_sample + interval))
  fi
  sleep 1
done

# Everything back to normal, a quiet minute's tail for held data to drain.
case $fault in
  tds_restart | tds_stall) stop_tds && start_tds tests/fakes/scenarios/busy.json ;;
  api_500 | api_hang) control script "$base_rules" && control release ;;
  sock_remove) start_sink ;;
esac
sleep "${ZI_SOAK_DRAIN:-15}"
status=0
if kill -0 "$agent_pid" 2>/dev/null; then
  kill -TERM "$agent_pid"
  wait "$agent_pid" || status=$?
else
  wait "$agent_pid" || status=$?
fi
agent_pid=
# The sink's counter writes its final figures when the sink's output ends.
stop_sink
sink_pid=
sleep 1
curl -fsS "http://127.0.0.1:$control_port/requests?wait=0&timeout=2" >"$dir/requests.json"

$py - "$dir" "$status" <<'PY'
import base64, csv, glob, gzip, json, os, re, sys
d, status = sys.argv[1], int(sys.argv[2])
rows = list(csv.DictReader(open(os.path.join(d, "rss.csv"))))
if rows:
    rss = [(int(r["t"]), int(r["rss_kib"]) / 1024) for r in rows]
    vals = [v for _, v in rss]
    q = max(1, len(rss) * 3 // 4)
    tail = rss[q - 1:]
    growth = tail[-1][1] - tail[0][1]
    per_hour = growth / max(1, tail[-1][0] - tail[0][0]) * 3600
    ticks = int(rows[-1]["cpu_ticks"]) - int(rows[0]["cpu_ticks"])
    span = max(1, int(rows[-1]["t"]) - int(rows[0]["t"]))
    print("RSS MiB: start %.1f, min %.1f, max %.1f, end %.1f; peak (VmHWM) %.1f" % (
        vals[0], min(vals), max(vals), vals[-1], int(rows[-1]["hwm_kib"]) / 1024))
    print("last quarter (%d s .. %d s): %+.1f MiB (%+.1f MiB/hour): %s" % (
        tail[0][0], tail[-1][0], growth, per_hour,
        "levelled off" if abs(growth) <= 2.0 else "STILL GROWING" if growth > 0 else "shrinking"))
    print("CPU: %.2f%% of one core on average; threads at the end: %s" % (
        100.0 * ticks / os.sysconf("SC_CLK_TCK") / span, rows[-1]["threads"]))
    # A coarse curve: ten points.
    step = max(1, len(rss) // 10)
    points = rss[::step] + ([rss[-1]] if (len(rss) - 1) % step else [])
    print("curve (s: MiB): " + ", ".join("%d: %.1f" % p for p in points))
faults = [l.split() for l in open(os.path.join(d, "faults.log"))]
starts = [f for f in faults if len(f) == 3 and f[1] == "start"]
print("faults injected: %d (%s)" % (len(starts), ", ".join(sorted({f[2] for f in starts}))))
log = open(os.path.join(d, "agent.log"), errors="replace").read().splitlines()
fatal = [l for l in log if "FATAL" in l]
print("FATAL lines: %d%s" % (len(fatal), "".join("\n  " + l[:200] for l in fatal[:5])))
print("agent exit status %d; exit line: %s" % (status, next((l for l in reversed(log) if "exiting on" in l), "(none)")))
sent = sum(int(m.group(1)) for l in log for m in [re.search(r"sent (\d+) query samples", l)] if m)
failed = sum(int(m.group(1)) for l in log for m in [re.search(r"error sending (\d+) samples to API", l)] if m)
reqs = json.load(open(os.path.join(d, "requests.json")))["requests"]
received, distinct = 0, set()
for r in reqs:
    if r["method"] == "POST" and r["path"] == "/api/v2/queries/samples":
        try:
            batch = json.loads(r["body"])
        except ValueError:
            continue
        received += len(batch)
        distinct.update(json.dumps(x, sort_keys=True) for x in batch)
# A post answered 500 and sent again arrives twice: distinct samples are what counts.
print("query samples: agent logged %d sent and %d failed to send; the service API received %d (%d distinct); "
      "sent but not received: %d" % (sent, failed, received, len(distinct), max(0, sent - len(distinct))))
# The stream sender logs its totals every report period and at exit; each line counts since the last.
totals = [tuple(int(x) for x in m.groups()) for l in log for m in [re.search(
    r"cntMetrics=(\d+)\s+cntBytes=\d+\s+cntWrites=(\d+)\s+cntWriteErrors=(\d+)", l)] if m]
got = errors = 0
for path in glob.glob(os.path.join(d, "sink.*.count")):
    n, e = (int(x) for x in open(path).read().split())
    got, errors = got + n, errors + e
if totals:
    wrote, writes, werr = (sum(t[i] for t in totals) for i in range(3))
    print("metrics: agent counted %d observations in %d writes (%d writes failed); the sinks decoded %d "
          "(%d undecodable); not delivered: %d" % (wrote, writes, werr, got, errors, wrote - got))
else:
    print("metrics: the sinks decoded %d (%d undecodable); the agent logged no stream totals" % (got, errors))
deadlocks = sum(1 for r in reqs if r["method"] == "PUT" and r["path"] == "/api/v2/queries/deadlocks")
print("deadlock uploads received: %d; check-ins: %d" % (
    deadlocks, sum(1 for r in reqs if r["path"].endswith("/checkin"))))
PY
