#!/usr/bin/env bash
# Rows/s of the wire client's database handle and of FreeTDS db-lib, in the
# same run, over loopback against the test SQL Server streaming rows of the
# query-statistics shape, at each packet size asked for.
#   bash bench/compare_tds.sh [ROWS] [BUILD_DIR] [PACKET_SIZES]
#   (defaults: 1000000, build/release, "4096 32767")
set -euo pipefail
cd "$(dirname "$0")/.."
rows=${1:-1000000}
build=${2:-build/release}
packets=${3:-4096 32767}
cmake --build "$build" --target tds_db_rows freetds_rows >/dev/null
tmp=$(mktemp -d)
trap 'kill $server 2>/dev/null || true; rm -rf "$tmp"' EXIT
cat > "$tmp/scenario.json" <<JSON
{"logins": [{"user": "sa", "password": "Passw0rd!"}],
 "queries": [{"text": "select 1;", "results": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]},
             {"text": "select stats", "results": [{"generate": {"shape": "query_stats", "rows": $rows}}]}]}
JSON
/usr/bin/python3 tests/fakes/tdsserver --scenario "$tmp/scenario.json" --port 0 > "$tmp/out" 2>"$tmp/err" &
server=$!
for _ in $(seq 100); do grep -q 'tds port' "$tmp/out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^tds port //p' "$tmp/out")
# The first request makes the server build and cache the encoded rows.
"$build/bench/tds_db_rows" "sqlserver://sa:Passw0rd!@127.0.0.1:$port?encrypt=disable" "select stats" >/dev/null
for packet in $packets; do
  dsn="sqlserver://sa:Passw0rd!@127.0.0.1:$port?encrypt=disable&packet%20size=$packet"
  for round in 1 2 3; do
    echo "packet size $packet, round $round"
    "$build/bench/tds_db_rows" "$dsn" "select stats"
    TDSVER=7.4 "$build/bench/freetds_rows" "127.0.0.1:$port" sa 'Passw0rd!' "select stats" "$packet"
  done
done
