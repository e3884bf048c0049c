#!/usr/bin/env bash
# CPU time of one tick of the plan-cache poller "GetQueryMetrics" at 1,000,
# 20,000 and 100,000 cached plans, and the memory of its previous-values
# table per plan, in one run over loopback against the test SQL Server
# streaming a generated plan cache (bench/query_metrics_tick.cpp).
#   bash bench/query_metrics_bench.sh [BUILD_DIR] [PACKET_SIZE]   (defaults: build/release, 32767)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
packet=${2:-32767}
cmake --build "$build" --target query_metrics_tick >/dev/null
tmp=$(mktemp -d)
server=
trap 'if [[ -n "$server" ]]; then kill "$server" 2>/dev/null || true; fi; rm -rf "$tmp"' EXIT
for rows in 1000 20000 100000; do
  cat > "$tmp/scenario.json" <<JSON
{"logins": [{"user": "sa", "password": "Passw0rd!"}],
 "queries": [
   {"text": "SELECT ISNULL(MAX(last_execution_time),GETDATE()) FROM sys.dm_exec_query_stats",
    "results": [{"columns": [{"name": "", "type": "datetime"}], "rows": [["2023-03-15T00:00:00"]]}]},
   {"regex": "^SELECT sql_handle, statement_start_offset",
    "results": [{"generate": {"shape": "plan_cache", "rows": $rows}}]}]}
JSON
  /usr/bin/python3 tests/fakes/tdsserver --scenario "$tmp/scenario.json" --port 0 > "$tmp/out" 2>"$tmp/err" &
  server=$!
  for _ in $(seq 100); do grep -q 'tds port' "$tmp/out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^tds port //p' "$tmp/out")
  "$build/bench/query_metrics_tick" \
    "sqlserver://sa:Passw0rd!@127.0.0.1:$port?encrypt=disable&packet%20size=$packet" "$rows"
  kill "$server" 2>/dev/null || true
  wait "$server" 2>/dev/null || true
  server=
done
