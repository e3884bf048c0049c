#!/usr/bin/env bash
# Compares, in one run on the ANSI corpus, the throughput of our digest
# normaliser (mssql::Digest plus the query identifier) with PostgreSQL's
# pg_query_normalize and Percona's pt-fingerprint, and with a plain byte-wise
# lower-casing loop (the practical ceiling of a one-pass scanner).
#
#   bash bench/compare_digest.sh [BUILD_DIR]    (default build/release)
#
# Needs the Debian packages libpg-query-dev and percona-toolkit
# (scripts/install-deps.sh installs them). Single thread throughout; every
# figure is per second of CPU time, so a busy machine skews them less.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
corpus=${ZI_DIGEST_CORPUS:-$build/digest-corpus}

python3 bench/gen_digest_corpus.py "$corpus"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZI_SANITIZE= -DZI_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j 2 --target digest_bench pg_normalize_bench >/dev/null

ansi="$corpus/ansi.sql"
mb=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1])/1e6)" "$ansi")
stmts=$(wc -l < "$ansi")

ours_json=$(ZI_DIGEST_CORPUS="$corpus" "$build/bench/digest_bench" \
  --benchmark_filter='BM_DigestCorpus/(ansi|tsql)|BM_LowerCaseCeiling' \
  --benchmark_min_time=2 --benchmark_format=json 2>/dev/null)

read -r pg_mbs pg_sps pg_err < <("$build/bench/pg_normalize_bench" "$ansi" 2)

# CPU seconds (user + system) of one pt-fingerprint pass, start-up included.
pt_cpu=$( { TIMEFORMAT='%U %S'; time pt-fingerprint "$ansi" > /dev/null; } 2>&1 | tail -1)

python3 - "$ours_json" "$pg_mbs" "$pg_sps" "$pg_err" "$pt_cpu" "$mb" "$stmts" <<'PY'
import json, sys
ours = {b["name"]: b for b in json.loads(sys.argv[1])["benchmarks"]}
pg_mbs, pg_sps, pg_err = float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
secs = sum(float(x) for x in sys.argv[5].split())
mb, stmts = float(sys.argv[6]), int(sys.argv[7])
pt_mbs, pt_sps = mb / secs, stmts / secs
o = ours["BM_DigestCorpus/ansi"]
t = ours["BM_DigestCorpus/tsql"]
low = ours["BM_LowerCaseCeiling"]
o_mbs, o_sps = o["bytes_per_second"] / 1e6, o["items_per_second"]
low_mbs = low["bytes_per_second"] / 1e6
print(f"ANSI corpus: {mb:.1f} MB, {stmts} statements (throughput per CPU second)")
print(f"{'':28}{'MB/s':>10}{'stmts/s':>12}")
print(f"{'mssql::Digest + QueryId':28}{o_mbs:10.1f}{o_sps:12.0f}   allocs/stmt {o['allocs_per_stmt']:.3f}")
print(f"{'  (T-SQL corpus)':28}{t['bytes_per_second']/1e6:10.1f}{t['items_per_second']:12.0f}   allocs/stmt {t['allocs_per_stmt']:.3f}")
print(f"{'pg_query_normalize':28}{pg_mbs:10.1f}{pg_sps:12.0f}   parse errors {pg_err}")
print(f"{'pt-fingerprint':28}{pt_mbs:10.1f}{pt_sps:12.0f}   (one pass, process included)")
print(f"{'lower-casing loop':28}{low_mbs:10.1f}")
print(f"ours / pg_query_normalize: {o_mbs/pg_mbs:.1f}x")
print(f"ours / pt-fingerprint:     {o_mbs/pt_mbs:.1f}x")
print(f"ours / faster peer:        {o_mbs/max(pg_mbs, pt_mbs):.1f}x   (goal >= 10x)")
print(f"ours / lower-casing:       {100*o_mbs/low_mbs:.0f}%   (goal >= 25%)")
PY
